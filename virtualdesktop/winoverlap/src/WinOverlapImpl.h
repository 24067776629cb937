// WinOverlapImpl.h - the one implementation of WinOverlap: the shared
// tables, this process's record in them, and its listener.
//
// Threads: user threads call the operations and destroy the instance; the
// listener thread delivers notifications (HWNDMessageListener.h); the
// launcher thread starts the hook programs and touches nothing of the
// instance; it belongs to the process, which stops it and waits for it when
// its last instance is destroyed. HWNDMutex guards the HWND table and
// PIDMutex the PID table, for every process of the session and the hook
// programs; no operation holds both. Every wait is bounded, so neither
// construction nor destruction hangs on a stuck peer.
#ifndef WINOVERLAP_WINOVERLAPIMPL_H
#define WINOVERLAP_WINOVERLAPIMPL_H

#include <windows.h>

#include <memory>
#include <string>

#include "HWNDMessageListener.h"
#include "RunnableThread.h"
#include "WinOverlap.h"

namespace winoverlap {

// A named table: its mapping, the view of all of it, and its mutex.
struct SharedTable {
    HANDLE mapping = nullptr;
    unsigned char* view = nullptr;
    HANDLE mutex = nullptr;
};

class WinOverlapImpl : public WinOverlap {
public:
    // Starts the hook programs from a folder; construction calls it, when
    // this process is the first, with the hook folder.
    typedef void (*HookLaunch)(const std::wstring& folder);

    // Waits for the listener window at most this long.
    static constexpr DWORD kListenerStartMs = 30000;
    // Waits for the listener thread's end at most this long.
    static constexpr DWORD kListenerStopMs = 30000;
    // Waits for a stopped launcher thread's end at most this long.
    static constexpr DWORD kLauncherStopMs = 30000;

    explicit WinOverlapImpl(const std::wstring& hookFolder,
                            HookLaunch launch = &WinOverlapImpl::startHookRelays);
    ~WinOverlapImpl() override;
    WinOverlapImpl(const WinOverlapImpl&) = delete;
    WinOverlapImpl& operator=(const WinOverlapImpl&) = delete;

    bool registerWindow(HWND window) override;
    bool unregisterWindow(HWND window) override;
    bool setListener(WinOverlapListener* listener) override;
    bool removeListener(WinOverlapListener* listener) override;

    // Whether construction found this process the first of the session.
    bool isFirstProcess() const { return first_; }
    // The listener window written beside every window registered here.
    HWND listenerWindow() const { return listener_->window(); }

    // Starts the hook programs from `folder` (copied) on this process's
    // launcher thread, stopping one still running; a thread that cannot be
    // made is reported and the programs are not started.
    static void startHookRelays(const std::wstring& folder);
    // What that thread runs, until `stop` is set: false, always.
    static bool launchHookRelays(std::wstring folder, HANDLE stop);
    // The host program's folder: its full path cut before the last "\" or
    // "/" (all of it without either).
    static std::wstring hostProgramFolder();

private:
    void addThisProcess();
    void removeThisProcess();
    void clearHwndTable();

    SharedTable hwndTable_;
    SharedTable pidTable_;
    HANDLE pidEvent_;
    RunnableThread listenerThread_;
    std::shared_ptr<HWNDMessageListener> listener_;
    bool recorded_; // counted in the PID table
    bool first_;
};

} // namespace winoverlap

#endif // WINOVERLAP_WINOVERLAPIMPL_H
