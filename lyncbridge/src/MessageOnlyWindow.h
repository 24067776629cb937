// The dispatcher: one thread with the message-only window
// "DispatcherHelperWindowForOCOM", to which the handler's stubs send their
// requests and the Lync model posts its sign-in, sign-out and shut-down
// notifications. Every operation of the Lync model runs on this thread.
#pragma once

#include <windows.h>

namespace LyncBridge {

class LyncModel;

class MessageOnlyWindow {
public:
    // The dispatcher, started on the first call, which returns once the
    // window exists. Throws when the thread cannot be started or the window
    // cannot be created (within a bounded wait); a later call tries again.
    static MessageOnlyWindow& instance();
    // The dispatcher window; null until it exists.
    static HWND handle();
    // The Lync model, created on the first call (on the dispatcher thread).
    static LyncModel& model();
    // Sends a request whose record the dispatcher reads and writes, and
    // returns once it was served. The message carries a number that the
    // dispatcher looks up in this process's table of waiting requests, never
    // the record's address: a message that did not come from here (any
    // process of the user may post to the window) names no record and is
    // refused.
    static void SendRequest(UINT message, void* record);

    static LRESULT CALLBACK MessageWindowProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam);

    MessageOnlyWindow(const MessageOnlyWindow&) = delete;
    MessageOnlyWindow& operator=(const MessageOnlyWindow&) = delete;

private:
    MessageOnlyWindow();
};

// One message the dispatcher serves: its name, the line logged when its work
// throws, whether its lParam names a waiting request's record (the others
// carry a value or nothing), and the work, given the record or value and the
// message's time.
struct DispatcherEntry {
    UINT message;
    const char* name;
    const char* failure;
    bool carriesRecord;
    void (*serve)(LPARAM lParam, LONG time);
};

// The entry of a message the dispatcher serves; null for any other message,
// which goes to the default window procedure.
const DispatcherEntry* findDispatcherEntry(UINT message);

} // namespace LyncBridge
