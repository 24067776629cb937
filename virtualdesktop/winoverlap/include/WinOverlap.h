// WinOverlap.h - shares this process's window registrations with the
// window-hook programs of the virtual desktop.
//
// Every process that creates an instance shares two tables in named shared
// memory with the other such processes of the Windows session and with the
// hook programs "x32HookRelay.exe" and "x64HookRelay.exe": the windows
// registered here, each with the listener window to notify about it, and the
// processes using the library. The hook programs report back with message
// 1357 to this process's listener window; the instance hands each report to
// the current WinOverlapListener on its listener thread. The first process
// of a session starts the hook programs from the hook folder.
//
// The library exports the two createInstance functions only; everything else
// is reached through the virtual operations of the returned object, which the
// caller destroys with delete, never from inside onWindowNotification (the
// destructor waits for the thread that calls it).
#ifndef WINOVERLAP_WINOVERLAP_H
#define WINOVERLAP_WINOVERLAP_H

#include <windows.h>

#include <stdint.h>
#include <string>

#if defined(_WIN32)
#if defined(WINOVERLAP_EXPORTS)
#define WINOVERLAP_API __declspec(dllexport)
#else
#define WINOVERLAP_API __declspec(dllimport)
#endif
#else
#define WINOVERLAP_API __attribute__((visibility("default")))
#endif

// Implemented by the user of the library; neither owned nor freed by it.
class WinOverlapListener {
public:
    // A report from a hook program: its two message parameters, unchanged,
    // the second sign-extended. Called on the instance's listener thread, one
    // call at a time; the result is not used.
    virtual bool onWindowNotification(WPARAM wParam, int64_t lParam) = 0;

protected:
    ~WinOverlapListener() {}
};

class WinOverlap {
public:
    virtual ~WinOverlap() {}
    // Enters a window with this process's listener window into the shared
    // table: false for a null window, when the table is full, when this
    // process has no listener window, or when the table's lock is not had
    // within 5 s. A window registered twice takes two entries.
    virtual bool registerWindow(HWND window) = 0;
    // Clears the first entry of the window: false when there is none.
    virtual bool unregisterWindow(HWND window) = 0;
    // Makes `listener` the current one (null clears it): false when it
    // already is.
    virtual bool setListener(WinOverlapListener* listener) = 0;
    // Clears the current listener when it is `listener`: false otherwise, and
    // for null.
    virtual bool removeListener(WinOverlapListener* listener) = 0;

    // A new instance whose hook folder is the host program's folder.
    static WINOVERLAP_API WinOverlap* createInstance();
    // A new instance whose hook folder is `folder`, used as given (no
    // separator added or removed).
    static WINOVERLAP_API WinOverlap* createInstance(const std::wstring& folder);
};

#endif // WINOVERLAP_WINOVERLAP_H
