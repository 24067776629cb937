// DovrelSettingsDispatcher.h - the one thread of the integration library
// that talks to the settings agent: it creates the agent's COM class
// DovrelSettings (COM starts the agent with "-Embedding" when it does not
// run) and makes every IDovrelSettings call, in its own single-threaded
// apartment. The client's threads and the stream callbacks only post it
// thread messages and never wait for the agent.
//
// Threads: SendMsgToDispatcher, onUserAuthenticationStatusChanged and stop
// may be called from any thread at once. The dispatcher thread shares with
// the object only a small block held by both (its queue's readiness, the
// lock that orders posts against its end, the "MsgQEvent" handle), so the
// thread may outlive the object: a stop whose wait runs out frees the object
// while the thread still ends on its own. The thread pins the library, so no
// code of it runs from an unloaded module.
//
// Messages that the thread finds in its queue when it ends (after a COM
// failure, or behind WM_QUIT_DISPATCHER) are taken out and their lists
// freed. A post is refused (false, the sender keeps what it posted) once the
// thread has ended or WM_QUIT_DISPATCHER was posted, and when the queue is
// full.
#ifndef DOVREL_SETTINGS_DISPATCHER_H
#define DOVREL_SETTINGS_DISPATCHER_H

#include <windows.h>

#include <memory>
#include <string>

// The dispatcher thread's messages.
constexpr UINT WM_LOCALE = WM_USER + 1;                // wParam: LANGID; ChangeLocale
constexpr UINT WM_QUIT_DISPATCHER = WM_USER + 2;       // ends the thread
constexpr UINT WM_AUTHENTICATION_STATUS = WM_USER + 3; // lParam: new AuthenticationStatus
constexpr UINT WM_SHOW_DEVICE_LIST =
    WM_USER + 4; // wParam: pid; TriggerDovrelSettingsLeftContextMenu

// The list that WM_AUTHENTICATION_STATUS carries: device name, then TFTP
// address. The thread frees it; a list that was not posted stays the
// sender's.
struct AuthenticationStatus {
    std::string deviceName;
    std::string tftpAddress;
};

class DovrelSettingsDispatcher {
public:
    // How long the object waits, in milliseconds: for its thread's queue to
    // exist (before a post), and for its thread to end (when stopping).
    // Both are generous: the queue exists within moments of the start, and a
    // thread that is making a call to the agent ends once the call returns.
    struct Waits {
        DWORD queueReady = 5000;
        DWORD threadExit = 10000;
    };

    // Creates "MsgQEvent" and starts the thread; a failure leaves the
    // dispatcher without a thread (every message is then dropped).
    DovrelSettingsDispatcher();
    explicit DovrelSettingsDispatcher(const Waits& waits);
    // stop(), then the handles are closed.
    ~DovrelSettingsDispatcher();
    DovrelSettingsDispatcher(const DovrelSettingsDispatcher&) = delete;
    DovrelSettingsDispatcher& operator=(const DovrelSettingsDispatcher&) = delete;

    // Posts `message` to the thread. False when it was not posted: no thread
    // running (silently), its queue not ready in time, or the post failed
    // (a full queue too; both logged).
    bool SendMsgToDispatcher(UINT message, WPARAM wParam, void* lParam);
    // Posts WM_AUTHENTICATION_STATUS with a new list of copies of the two
    // texts; false when it was not posted (the list is then freed).
    bool onUserAuthenticationStatusChanged(std::string deviceName, std::string tftpAddress);
    // Posts WM_QUIT_DISPATCHER and waits for the thread to end; later posts
    // are refused. Once only; the destructor calls it too.
    void stop();

    // The thread, or null when none was started (for waiting on its end and
    // its exit code: 0 after WM_QUIT_DISPATCHER, 1 after a COM failure).
    HANDLE thread() const { return thread_; }

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    Waits waits_;
    bool stopped_ = false;
};

#endif // DOVREL_SETTINGS_DISPATCHER_H
