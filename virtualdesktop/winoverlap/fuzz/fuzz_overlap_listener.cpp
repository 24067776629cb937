// Messages posted to a listener window, as the hook programs (or any other
// process of the session) may post them: a listener runs on its thread as
// an instance runs it, takes the input's messages, and is stopped as an
// instance's end stops it. The input is a sequence of records of 19 bytes:
// a control byte, a 16-bit message number (1357 whatever it says when the
// control byte's low bit is set), then wParam and lParam, 64 bits each
// (little-endian). Bits 1-2 of the control byte say what the listener does
// when this record's notification reaches it: nothing, remove itself, hand
// over to the other listener, or clear the current listener.
//
// Whatever the messages, nothing may fault, and the notifications are
// exactly the 1357s posted, in order, to whichever listener was current
// (wParam unchanged, lParam sign-extended from its low 32 bits), then the
// stop's 0 and 0 to a listener still set; no other message reaches one.
#include "../../settings/fuzz/FuzzCheck.h"
#include "HWNDMessageListener.h"
#include "RunnableThread.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using winoverlap::HWNDMessageListener;
using winoverlap::RunnableThread;
using winoverlap::WM_OVERLAP_NOTIFY;

namespace {

enum class Action { None, RemoveSelf, HandOver, Clear };

struct Notification {
    int listener; // 0 or 1
    WPARAM wParam;
    int64_t lParam;
    bool operator==(const Notification&) const = default;
};

struct Script {
    HWNDMessageListener* owner = nullptr;
    // What the k-th notification does, in the order they are expected.
    std::vector<Action> actions;
    // Written on the listener thread only, read once it has ended.
    std::vector<Notification> received;
};

class ScriptedListener : public WinOverlapListener {
public:
    ScriptedListener(Script& script, int index) : script_(script), index_(index) {}
    void setOther(ScriptedListener* other) { other_ = other; }

    bool onWindowNotification(WPARAM wParam, int64_t lParam) override {
        const size_t k = script_.received.size();
        script_.received.push_back({index_, wParam, lParam});
        const Action action = k < script_.actions.size() ? script_.actions[k] : Action::None;
        switch (action) {
        case Action::None:
            break;
        case Action::RemoveSelf:
            check(script_.owner->removeListener(this));
            break;
        case Action::HandOver:
            check(script_.owner->setListener(other_));
            break;
        case Action::Clear:
            check(script_.owner->setListener(nullptr));
            break;
        }
        return true;
    }

private:
    Script& script_;
    const int index_;
    ScriptedListener* other_ = nullptr;
};

uint64_t little(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kRecord = 19;
    struct Posted {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        Action action;
    };
    std::vector<Posted> posts;
    for (size_t at = 0; at + kRecord <= size; at += kRecord) {
        const uint8_t control = data[at];
        const UINT number = (control & 1) ? WM_OVERLAP_NOTIFY : UINT(little(data + at + 1, 2));
        posts.push_back({number, WPARAM(little(data + at + 3, 8)), LPARAM(little(data + at + 11, 8)),
                         Action((control >> 1) & 3)});
    }

    // What must arrive: each 1357 to the listener current when it is taken.
    Script script;
    std::vector<Notification> expected;
    int current = 0; // -1: none
    for (const Posted& p : posts) {
        if (p.message != WM_OVERLAP_NOTIFY || current < 0)
            continue;
        expected.push_back({current, p.wParam, int64_t(int32_t(uint32_t(uint64_t(p.lParam))))});
        script.actions.push_back(p.action);
        if (p.action == Action::HandOver)
            current = 1 - current;
        else if (p.action != Action::None)
            current = -1;
    }
    if (current >= 0)
        expected.push_back({current, 0, 0});

    auto listener = std::make_shared<HWNDMessageListener>(GetCurrentProcessId());
    script.owner = listener.get();
    ScriptedListener first(script, 0), second(script, 1);
    first.setOther(&second);
    second.setOther(&first);
    check(listener->setListener(&first));

    RunnableThread thread;
    check(thread.start(listener));
    check(WaitForSingleObject(listener->readyEvent(), 30000) == WAIT_OBJECT_0);
    const HWND window = listener->window();
    check(window != nullptr);
    for (const Posted& p : posts) {
        const BOOL posted = PostMessageW(window, p.message, p.wParam, p.lParam);
        // Only messages that carry pointers or handles of the sender are
        // refused; a notification never is.
        check(posted || p.message != WM_OVERLAP_NOTIFY);
    }
    listener->stop();
    check(thread.wait(30000) == WAIT_OBJECT_0);
    thread.close();
    check(script.received == expected);
    return 0;
}
