// The integration object's tests share: the object with a thin client on
// its send stream, an observer that records the stream's availability, and
// the messages the thin client received, as text.
#pragma once

#include "CKorvaneUcClientsDovrelCIntegration.h"
#include "DovrelCMessage.pb.h"
#include "RecorderSupport.h"

#include <vdi/ThinClient.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vdtest {

// Records the availability notifications.
class AvailabilityObserver : public DovrelObserver {
public:
    void communicationStreamAvailabilityChange(bool available) override {
        std::lock_guard lock(mutex_);
        states_.push_back(available);
        changed_.notify_all();
    }
    void tarnelStatusUpdated(bool, std::string, std::string) override {}
    void onSrtpInfoRequired() override {}
    void certificatesRequired() override {}
    void onLSCRequired() override {}

    // Waits until `count` notifications arrived, the last one `available`.
    bool waitFor(size_t count, bool available) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            return states_.size() >= count && states_[count - 1] == available;
        });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return states_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> states_;
};

// The integration object and the thin client's end of its send stream.
class Harness {
public:
    Harness() : object(std::make_unique<CKorvaneUcClientsDovrelCIntegration>()) {
        object->connection()._addDovrelObserver(&observer);
    }
    ~Harness() { object.reset(); }

    // Connects the thin client and waits until the object has run what the
    // stream's availability starts (dispatcher, replays, notification).
    bool connect() {
        const size_t before = observer.count();
        return thin.connect(kWait) == vdi::ThinClient::Connect::Connected &&
               observer.waitFor(before + 1, true);
    }
    bool disconnect() {
        const size_t before = observer.count();
        thin.disconnect();
        return observer.waitFor(before + 1, false);
    }

    // The messages the thin client received up to the marker that this
    // sends after them (MUTE_RINGTONES "marker"), as text.
    std::vector<std::string> messagesSoFar() {
        object->_onMuteRingtonesEvent("marker");
        std::vector<std::string> out;
        for (;;) {
            auto block = thin.receive(kWait);
            if (!block)
                return {"(no marker)"};
            KorvaneUCClientsVC::DovrelCMessage message;
            if (!message.ParseFromArray(block->data(), static_cast<int>(block->size())))
                out.push_back("(not a message)");
            else if (message.type() == KorvaneUCClientsVC::MUTE_RINGTONES &&
                     message.muteringtones() == "marker")
                return out;
            else
                out.push_back(message.ShortDebugString());
        }
    }

    AvailabilityObserver observer;
    std::unique_ptr<CKorvaneUcClientsDovrelCIntegration> object;
    vdi::ThinClient thin{"DovrelcLibQ"};
};

// One agent object held by the test keeps the recorder running across the
// dispatchers that come and go.
class HeldAgent {
public:
    HeldAgent() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CLSID settingsClass;
        CLSIDFromString(L"{FCF9AA41-8CC3-4591-ABA8-D78673144F64}", &settingsClass);
        CoCreateInstance(settingsClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                         reinterpret_cast<void**>(&held_));
    }
    ~HeldAgent() {
        if (held_)
            held_->Release();
        CoUninitialize();
    }
    bool holds() const { return held_ != nullptr; }

private:
    IUnknown* held_ = nullptr;
};

// The object's lines without the per-send debug line and the dispatcher
// thread's own lines.
inline std::vector<std::string> handlerLines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.leveled())
        if (line.find("CKorvaneUcClientsDovrelCIntegration::SendMessage( ") == std::string::npos &&
            line.find("DispatcherThread") == std::string::npos &&
            line.find("DovrelSettingsDispatcher") == std::string::npos)
            out.push_back(line);
    return out;
}

} // namespace vdtest
