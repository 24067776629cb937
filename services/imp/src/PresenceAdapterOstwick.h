// FennicUnified::PresenceAdapterOstwick: the IM-and-presence feature set 1200
// that InjectIMPOstwick registers with the framework.
#pragma once

#include <FennicUnified/FeatureSet.h>
#include <FennicUnified/IMPresenceFeatureSet.h>
#include <FennicUnified/PresenceState.h>

#include <boost/function.hpp>

#include <memory>
#include <string>
#include <vector>

#define IMPOSTWICK_EXPORT __attribute__((visibility("default")))

namespace FennicUnified {

class FeatureSetEventManagerOstwick;
class CurrentRegistryConfigStore;
class PresenceEventListenerOstwick;
class PresenceFeatureSubsetOstwick;
class UnifiedFactory;

// Privacy answers are constants: the adapter keeps no privacy policy.
class PrivacyPolicyFeatureSubsetOstwick : public PrivacyPolicyFeatureSubset {
public:
    void blockContact(const std::string&) override {}
    bool isContactBlocked(const std::string&) override { return false; }
    void unblockContact(const std::string&) override {}
    int getContactPolicy(const std::string&, int) override { return 0; }
    bool isPolicySupported(int) override { return true; }
    bool setContactPolicy(const std::string&, int) override { return false; }
    void refreshPolicies() override {}
    bool setDefaultPolicy(int, bool) override { return true; }
    int getBlockedCount() override { return 0; }
    std::int64_t getPolicyVersion() override { return 0; }
    void setPolicyFlags(int, bool) override {}
    bool isPrivacyEnabled() override { return true; }
};

class PresenceAdapterOstwick : public FeatureSetAdapter, public IMPresenceFeatureSet {
public:
    static constexpr int kFeatureSetId = 1200;
    static constexpr int kRegistryStorePriority = 23;

    using PresenceCallback = boost::function<void(
        const std::wstring&, PresenceStateEnum::PresenceState, const std::wstring&, unsigned int)>;

    explicit PresenceAdapterOstwick(std::shared_ptr<UnifiedFactory> factory);
    ~PresenceAdapterOstwick() override;

    void StartFeatureSet(int type, std::shared_ptr<UnifiedCallback> callback) override;
    void StopFeatureSet(int type, std::shared_ptr<UnifiedCallback> callback) override;
    void Destroy() override;
    bool IsFeatureSetStarted(int type) override;
    bool IsFeatureSetProvisioned(int type) override;
    std::vector<int> GetFeatureSetDependencies(int type) override;

    std::shared_ptr<PresenceFeatureSubset> GetPresenceFeatureSubset() override;
    std::shared_ptr<P2PChatFeatureSubset> GetP2PChatFeatureSubset() override;
    std::shared_ptr<GroupChatFeatureSubset> GetGroupChatFeatureSubset() override;
    std::shared_ptr<FileTransferFeatureSubset> GetFileTransferFeatureSubset() override;
    std::shared_ptr<RosterFeatureSubset> GetRosterFeatureSubset() override;
    std::shared_ptr<PrivacyPolicyFeatureSubset> GetPrivacyPolicyFeatureSubset() override;
    std::shared_ptr<ContactSearchFeatureSubset> GetContactSearchFeatureSubset() override;
    std::shared_ptr<MessageArchiveFeatureSubset> GetMessageArchiveFeatureSubset() override;
    std::shared_ptr<VCardFeatureSubset> GetVCardFeatureSubset() override;

private:
    void addRegistryConfigStore();

    std::shared_ptr<UnifiedFactory> factory_;
    std::shared_ptr<FeatureSetEventManagerOstwick> eventManager_;
    std::shared_ptr<PresenceEventListenerOstwick> listener_;
    std::shared_ptr<PresenceCallback> presenceCallback_;
    // The registry store handed to the configuration feature set, once;
    // every start puts a fresh reading in it.
    std::shared_ptr<CurrentRegistryConfigStore> configStore_;
    bool started_ = false;
    std::shared_ptr<PresenceFeatureSubsetOstwick> presenceSubset_;
    std::shared_ptr<P2PChatFeatureSubset> chatSubset_;
};

} // namespace FennicUnified

// The service plug-in's export: registers the adapter with the framework as
// the IM-and-presence feature set, by type name and as id 1200.
extern "C" IMPOSTWICK_EXPORT void
InjectIMPOstwick(std::shared_ptr<FennicUnified::UnifiedFactory> factory);
