// The receiving end of the command-line hand-off: a message-only window
// "OstwickRightClickReaderHelperWindow" that takes a second start's command
// line out of WM_COPYDATA (dwData 0x8001, UTF-16 text), recognises a call
// ("-placecall") or meeting ("-schedualmeeting") request with "Contacts=",
// and queues the matching callback with the contact list on the user
// interface thread. One window per process; everything runs on that thread.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>

using CommandLineCallback = std::function<void(std::wstring)>;

inline constexpr wchar_t kCommandLineWindowName[] = L"OstwickRightClickReaderHelperWindow";
inline constexpr ULONG_PTR kCommandLineTag = 0x8001;
inline constexpr wchar_t kPlaceCallSwitch[] = L"-placecall";
inline constexpr wchar_t kScheduleMeetingSwitch[] = L"-schedualmeeting";
// Requests waiting for the user interface thread at most. They come from
// the user's clicks, so this many waiting means the thread is stuck; a
// request beyond them is dropped (still answered 0), with one log line until
// the waiting ones have all run.
inline constexpr size_t kMaxWaitingCommandLineRequests = 256;

// Creates the window (when there is none) and keeps the callback for the
// switch; a later registration replaces an earlier one, other switches are
// ignored.
void registerCommandLineCallback(CommandLineCallback callback, const std::wstring& switchName);
// Forgets both callbacks; requests queued before and not yet run are
// dropped, also when callbacks are registered again meanwhile. The owner of
// the callbacks calls it before it goes.
void unregisterCommandLineCallbacks();
// Registers the class (an existing one is no harm) and creates the window,
// unless it exists.
void createCommandLineWindow();
// Destroys the window; the callbacks stay registered.
void destroyCommandLineWindow();
// The window, or null.
HWND commandLineWindow();
// Requests queued for the user interface thread that have not run yet.
size_t waitingCommandLineRequests();

LRESULT CALLBACK commandLineWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// "-placecall" when the text holds it anywhere, else "-schedualmeeting" when
// it holds that, else the empty text.
std::wstring findCommandSwitch(const std::wstring& text);
// From the first "Contacts=" on: for each ':' followed later by a '>', the
// text between them, joined with ','. Empty without a switch.
std::wstring extractContactList(const std::wstring& text, const std::wstring& switchName);
