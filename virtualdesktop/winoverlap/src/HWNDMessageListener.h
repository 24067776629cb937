// HWNDMessageListener.h - the listener window of one WinOverlap instance and
// the loop that hands the hook programs' reports to the user's listener.
//
// Threads: the listener thread runs run() and is the only caller of
// onWindowNotification; any user thread calls setListener/removeListener;
// the destroying thread calls stop(). The listener mutex (a recursive
// Windows mutex) guards the current listener and is held for the whole of
// each notification, so a notification may set or remove listeners itself.
#ifndef WINOVERLAP_HWNDMESSAGELISTENER_H
#define WINOVERLAP_HWNDMESSAGELISTENER_H

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "Runnable.h"
#include "WinOverlap.h"

namespace winoverlap {

// The report message of the hook programs: a fixed number, not a registered
// one.
const UINT WM_OVERLAP_NOTIFY = 1357;

class HWNDMessageListener : public fennic::Runnable {
public:
    // For the process `processId`: the event name "local//ListenerEvent<id>".
    explicit HWNDMessageListener(DWORD processId);
    ~HWNDMessageListener() override;
    HWNDMessageListener(const HWNDMessageListener&) = delete;
    HWNDMessageListener& operator=(const HWNDMessageListener&) = delete;

    // Makes the window, sets the process's listener event (kept open, and
    // so in existence, while the loop runs) and the ready event, then takes
    // message 1357 for the window until stopped. Without a window it ends at
    // once, since nothing could reach it.
    int run() override;
    // Ends the loop: when it runs, posts it the stop message (1357 with 0
    // and 0, which a listener still set receives like any other). A loop not
    // yet started will not start.
    void stop();

    // The listener window; null until the loop made it, or when that failed.
    HWND window() const { return window_.load(); }
    const std::wstring& eventName() const { return eventName_; }
    // Set once run() has made its window (or failed to) and decided whether
    // to loop: what the instance waits for before it uses window().
    HANDLE readyEvent() const { return ready_; }

    bool setListener(WinOverlapListener* listener);
    bool removeListener(WinOverlapListener* listener);

private:
    // The loop: message 1357 for `window` until the stop message is taken.
    void takeNotifications(HWND window);

    // StopQueued: the loop ends once it has taken what is queued, the stop
    // message with it. Stopped: it does not run (any more).
    enum State { kNotStarted, kRunning, kStopQueued, kStopped };

    std::atomic<HWND> window_;
    std::wstring eventName_;
    std::mutex stateLock_; // guards state_ and the stop message's post
    State state_;
    WinOverlapListener* listener_; // guarded by mutex_
    HANDLE mutex_;
    HANDLE ready_;
};

} // namespace winoverlap

#endif // WINOVERLAP_HWNDMESSAGELISTENER_H
