// Contact presence: the presence feature subset, the listener that turns the
// bridge's presence changes into tasks, and the task that writes them into
// the framework's contacts.
#pragma once

#include <FennicUnified/IMPresenceFeatureSet.h>
#include <FennicUnified/PresenceState.h>
#include <fennic/Task.h>

#include <memory>
#include <string>

#define IMPOSTWICK_API __attribute__((visibility("default")))

namespace FennicUnified {

class FeatureSetEventManagerOstwick;
class UnifiedFactory;

namespace LoginModeEnum {
enum LoginMode : int { Normal = 0 };
}

class PresenceEventListenerOstwick {
public:
    PresenceEventListenerOstwick(std::shared_ptr<UnifiedFactory> factory,
                                 std::shared_ptr<FeatureSetEventManagerOstwick> eventManager);
    // Called by the bridge on its event threads, and by StopWatching.
    void OnPresenceChange(const std::wstring& uri, PresenceStateEnum::PresenceState state,
                          const std::wstring& activity, unsigned int number);

private:
    std::shared_ptr<UnifiedFactory> factory_;
    std::shared_ptr<FeatureSetEventManagerOstwick> eventManager_;
};

class IMPOSTWICK_API PresenceChangeHandlerOstwick : public fennic::Task {
public:
    PresenceChangeHandlerOstwick(std::shared_ptr<UnifiedFactory> factory, std::string jid,
                                 PresenceStateEnum::PresenceState state, std::string status,
                                 int number, LoginModeEnum::LoginMode loginMode, bool flag);
    PresenceChangeHandlerOstwick(const PresenceChangeHandlerOstwick&) = default;
    PresenceChangeHandlerOstwick& operator=(const PresenceChangeHandlerOstwick&) = default;
    // Writes the change into every framework contact with the JID.
    void execute() override;
    ~PresenceChangeHandlerOstwick() override;

private:
    std::string jid_;
    std::string status_;
    PresenceStateEnum::PresenceState state_;
    // Carried with the change as the presence service reports it; writing
    // the change into the contacts does not read them.
    [[maybe_unused]] int number_;
    std::shared_ptr<UnifiedFactory> factory_;
    [[maybe_unused]] bool flag_;
    [[maybe_unused]] LoginModeEnum::LoginMode loginMode_;
};

class PresenceFeatureSubsetOstwick : public PresenceFeatureSubset {
public:
    PresenceFeatureSubsetOstwick(std::shared_ptr<UnifiedFactory> factory,
                                 std::shared_ptr<PresenceEventListenerOstwick> listener);

    void setSelfPresence(int, int) override {}
    void refreshSelfPresence() override {}
    void setSelfMessage(const std::string&, bool) override {}
    bool isSelfPresenceSupported(int) override { return false; }
    void setCapability(int, bool) override {}
    void setLocation(const std::string&, bool) override {}
    void resetSelfPresence() override {}
    std::shared_ptr<Presence> CreatePresence() override;
    void StartWatching(const std::string& jid, bool limited) override;
    void StopWatching(const std::string& jid, bool limited) override;
    void setNote(const std::string&, int, bool) override {}
    void setIdle(int, bool) override {}
    bool isIdle() override { return false; }
    void setAutoAway(int) override {}
    void setAutoOffline(int) override {}

private:
    std::shared_ptr<PresenceEventListenerOstwick> listener_;
    std::shared_ptr<UnifiedFactory> factory_;
};

} // namespace FennicUnified
