// The IM-and-presence feature set: lifecycle of feature set 1200, its
// subsets, and the service plug-in's export.
#include "PresenceAdapterOstwick.h"

#include "FeatureSetEventManagerOstwick.h"
#include "Logging.h"
#include "P2PChatFeatureSubsetOstwick.h"
#include "PresenceFeatureSubsetOstwick.h"
#include "RegistryConfigStore.h"

#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <LyncBridge/ILyncModelHandler.h>

#include <typeinfo>

namespace FennicUnified {

namespace {
FennicLogger* logger() {
    static FennicLogger* l = FennicLogger_getLogger("fennic-unified.imp.PresenceAdapterOstwick");
    return l;
}

// A line of the adapter's `member`.
#define ADAPTER_LOG(level, member, expr)                                                           \
    IMP_LOG(logger(), level, "PresenceAdapterOstwick", "PresenceAdapterOstwick::" member, expr)
#define ADAPTER_DEBUG(member, expr) ADAPTER_LOG(FennicLogLevel_Debug, member, expr)
} // namespace

PresenceAdapterOstwick::PresenceAdapterOstwick(std::shared_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)),
      eventManager_(std::make_shared<FeatureSetEventManagerOstwick>(factory_)),
      listener_(std::make_shared<PresenceEventListenerOstwick>(factory_, eventManager_)),
      presenceSubset_(std::make_shared<PresenceFeatureSubsetOstwick>(factory_, listener_)),
      chatSubset_(std::make_shared<P2PChatFeatureSubsetOstwick>(
          factory_->getServiceByType<ConfigService>())) {
    ADAPTER_DEBUG("PresenceAdapterOstwick", "Constructing PresenceAdapterOstwick");
}

PresenceAdapterOstwick::~PresenceAdapterOstwick() {
    chatSubset_.reset();
    presenceSubset_.reset();
    presenceCallback_.reset();
    configStore_.reset();
    listener_.reset();
    eventManager_.reset();
    factory_.reset();
}

void PresenceAdapterOstwick::StartFeatureSet(int type, std::shared_ptr<UnifiedCallback>) {
    ADAPTER_LOG(FennicLogLevel_Info, "StartFeatureSet",
                "--PresenceAdapterOstwick::StartFeatureSet: type: " << unsigned(type));
    if (type != kFeatureSetId)
        return;
    addRegistryConfigStore();
    eventManager_->setState(FeatureSetEventManagerOstwick::HandOver);
    // The listener outlives the callback: the adapter holds both.
    PresenceEventListenerOstwick* listener = listener_.get();
    presenceCallback_ = std::make_shared<PresenceCallback>(
        [listener](const std::wstring& uri, PresenceStateEnum::PresenceState state,
                   const std::wstring& activity, unsigned int number) {
            listener->OnPresenceChange(uri, state, activity, number);
        });
    // The bridge holds the callback weakly; the one of an earlier start has
    // just been released and is dropped at the bridge's next notification.
    GetLyncModelHandler()->RegisterForPresenceEvents(
        std::weak_ptr<LyncBridge::PresenceObserver>(presenceCallback_));
    started_ = true;
}

void PresenceAdapterOstwick::addRegistryConfigStore() {
    auto config = factory_->getFeatureSetByType<ConfigFeatureSet>();
    if (!config) {
        ADAPTER_LOG(FennicLogLevel_Warning, "addRegistryConfigStore",
                    "No configuration feature set: the registry configuration store is not added");
        return;
    }
    auto store = std::make_shared<OstwickRegistryConfigStore>(
        factory_, "OstwickRegistryConfigStore", kRegistryStorePriority,
        "Korvane Systems, Inc.\\Fennic\\AdminData",
        "Policies\\Korvane Systems, Inc.\\Fennic\\AdminData");
    // The configuration keeps every store it is given: a later start puts
    // its fresh reading in the place of the first one.
    if (configStore_) {
        configStore_->replace(std::move(store));
        return;
    }
    configStore_ = std::make_shared<CurrentRegistryConfigStore>(std::move(store));
    config->addConfigStore(configStore_);
}

void PresenceAdapterOstwick::StopFeatureSet(int type, std::shared_ptr<UnifiedCallback>) {
    ADAPTER_LOG(FennicLogLevel_Info, "StopFeatureSet",
                "--PresenceAdapterOstwick::StopFeatureSet: type: " << unsigned(type));
    if (type != kFeatureSetId)
        return;
    eventManager_->setState(FeatureSetEventManagerOstwick::Discard);
    started_ = false;
}

void PresenceAdapterOstwick::Destroy() {
    ADAPTER_LOG(FennicLogLevel_Info, "Destroy", "PresenceAdapterOstwick::Destroy");
}

bool PresenceAdapterOstwick::IsFeatureSetStarted(int type) {
    ADAPTER_DEBUG("IsFeatureSetStarted",
                  "PresenceAdapterOstwick::IsFeatureSetStarted: type: " << unsigned(type));
    bool result = type == kFeatureSetId && started_;
    ADAPTER_DEBUG("IsFeatureSetStarted",
                  "PresenceAdapterOstwick::IsFeatureSetStarted: result: " << int(result));
    return result;
}

bool PresenceAdapterOstwick::IsFeatureSetProvisioned(int type) {
    ADAPTER_DEBUG("IsFeatureSetProvisioned",
                  "PresenceAdapterOstwick::IsFeatureSetProvisioned: type: " << unsigned(type));
    bool result = type == kFeatureSetId;
    ADAPTER_DEBUG("IsFeatureSetProvisioned",
                  "PresenceAdapterOstwick::IsFeatureSetProvisioned: result: " << int(result));
    return result;
}

std::vector<int> PresenceAdapterOstwick::GetFeatureSetDependencies(int type) {
    ADAPTER_LOG(FennicLogLevel_Info, "GetFeatureSetDependencies",
                "--PresenceAdapterOstwick::GetFeatureSetDependencies: type: " << unsigned(type));
    return {};
}

std::shared_ptr<PresenceFeatureSubset> PresenceAdapterOstwick::GetPresenceFeatureSubset() {
    return presenceSubset_;
}
std::shared_ptr<P2PChatFeatureSubset> PresenceAdapterOstwick::GetP2PChatFeatureSubset() {
    return chatSubset_;
}
std::shared_ptr<GroupChatFeatureSubset> PresenceAdapterOstwick::GetGroupChatFeatureSubset() {
    return nullptr;
}
std::shared_ptr<FileTransferFeatureSubset> PresenceAdapterOstwick::GetFileTransferFeatureSubset() {
    return nullptr;
}
std::shared_ptr<RosterFeatureSubset> PresenceAdapterOstwick::GetRosterFeatureSubset() {
    return nullptr;
}
std::shared_ptr<PrivacyPolicyFeatureSubset>
PresenceAdapterOstwick::GetPrivacyPolicyFeatureSubset() {
    return std::make_shared<PrivacyPolicyFeatureSubsetOstwick>();
}
std::shared_ptr<ContactSearchFeatureSubset>
PresenceAdapterOstwick::GetContactSearchFeatureSubset() {
    return nullptr;
}
std::shared_ptr<MessageArchiveFeatureSubset>
PresenceAdapterOstwick::GetMessageArchiveFeatureSubset() {
    return nullptr;
}
std::shared_ptr<VCardFeatureSubset> PresenceAdapterOstwick::GetVCardFeatureSubset() {
    return nullptr;
}

} // namespace FennicUnified

void InjectIMPOstwick(std::shared_ptr<FennicUnified::UnifiedFactory> factory) {
    using namespace FennicUnified;
    if (!factory)
        return;
    auto adapter = std::make_shared<PresenceAdapterOstwick>(factory);
    std::shared_ptr<FeatureSet> featureSet =
        std::dynamic_pointer_cast<IMPresenceFeatureSet>(adapter);
    factory->registerFeatureSet(typeid(IMPresenceFeatureSet).name(), featureSet);
    factory->registerFeatureSet(unsigned(PresenceAdapterOstwick::kFeatureSetId), featureSet);
}
