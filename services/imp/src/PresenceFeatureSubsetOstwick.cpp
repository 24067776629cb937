// Watching contacts through the bridge and writing their presence changes
// into the framework's contacts.
#include "PresenceFeatureSubsetOstwick.h"

#include "FeatureSetEventManagerOstwick.h"
#include "Logging.h"
#include "PresenceImpl.h"

#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <torvicoreutils/StringUtils.h>

namespace FennicUnified {

namespace {

FennicLogger* subsetLogger() {
    static FennicLogger* l = FennicLogger_getLogger("impostwick.imp.PresenceFeatureSubset");
    return l;
}
FennicLogger* listenerLogger() {
    static FennicLogger* l = FennicLogger_getLogger("fennic-presence-event-listenerOstwick");
    return l;
}
FennicLogger* taskLogger() {
    static FennicLogger* l = FennicLogger_getLogger(
        "fennic-unified.imp.PresenceAdapterOstwick.presencechangebrevanhandler");
    return l;
}

// Lines of the subset's, the listener's and the task's `member`, each class
// with its logger and source name.
#define SUBSET_LOG(level, member, expr)                                                            \
    IMP_LOG(subsetLogger(), level, "PresenceFeatureSubsetOstwick",                                 \
            "PresenceFeatureSubsetOstwick::" member, expr)
#define SUBSET_DEBUG(member, expr) SUBSET_LOG(FennicLogLevel_Debug, member, expr)
#define LISTENER_LOG(level, member, expr)                                                          \
    IMP_LOG(listenerLogger(), level, "PresenceEventListenerOstwick",                               \
            "PresenceEventListenerOstwick::" member, expr)
#define LISTENER_DEBUG(member, expr) LISTENER_LOG(FennicLogLevel_Debug, member, expr)
#define TASK_LOG(level, member, expr)                                                              \
    IMP_LOG(taskLogger(), level, "PresenceChangeHandlerOstwick",                                   \
            "PresenceChangeHandlerOstwick::" member, expr)

// The contact address without its URI scheme: "sip:" in any case is taken
// off only when present.
std::wstring withoutSipPrefix(const std::wstring& uri) {
    if (uri.size() >= 4) {
        std::string head = TorviCoreUtils::toString(uri.substr(0, 4));
        if (TorviCoreUtils::caseInsensitiveStringEquals(head, "sip:"))
            return uri.substr(4);
    }
    return uri;
}

} // namespace

// ---------------------------------------------------------------------------

PresenceFeatureSubsetOstwick::PresenceFeatureSubsetOstwick(
    std::shared_ptr<UnifiedFactory> factory, std::shared_ptr<PresenceEventListenerOstwick> listener)
    : listener_(std::move(listener)), factory_(std::move(factory)) {}

std::shared_ptr<Presence> PresenceFeatureSubsetOstwick::CreatePresence() {
    auto presence = std::make_shared<PresenceImpl>(
        std::make_shared<UnifiedFactoryWrapperImplOstwick>(factory_));
    presence->setIMState(1);
    return presence;
}

void PresenceFeatureSubsetOstwick::StartWatching(const std::string& jid, bool limited) {
    SUBSET_DEBUG("StartWatching",
                 "jid: " << jid << " limited: " << TorviCoreUtils::toString(limited));
    LyncBridge::ILyncModelHandler* bridge = GetLyncModelHandler();
    if (bridge->IsSignedIn()) {
        bridge->StartWatching(TorviCoreUtils::toWideString(jid));
    } else {
        SUBSET_LOG(FennicLogLevel_Warning, "StartWatching",
                   "Lync is not signed in. Enqueuing '" << jid
                                                        << "' for when Lync becomes available.");
        bridge->EnqueueForPresenceWatching(L"sip:" + TorviCoreUtils::toWideString(jid));
    }
    SUBSET_DEBUG("StartWatching", "exit");
}

void PresenceFeatureSubsetOstwick::StopWatching(const std::string& jid, bool limited) {
    SUBSET_DEBUG("StopWatching",
                 "jid: " << jid << " limited: " << TorviCoreUtils::toString(limited));
    LyncBridge::ILyncModelHandler* bridge = GetLyncModelHandler();
    if (bridge->IsSignedIn()) {
        bridge->StopWatching(TorviCoreUtils::toWideString(jid));
        return;
    }
    // Signed out there is no subscription to end: the contact is reported
    // unknown, and nothing is put on the bridge's pending watch list.
    SUBSET_LOG(FennicLogLevel_Warning, "StopWatching",
               "Lync is not signed in. Can not stop watching.");
    if (listener_)
        listener_->OnPresenceChange(L"sip:" + TorviCoreUtils::toWideString(jid),
                                    PresenceStateEnum::Unknown, L"", 0);
}

// ---------------------------------------------------------------------------

PresenceEventListenerOstwick::PresenceEventListenerOstwick(
    std::shared_ptr<UnifiedFactory> factory,
    std::shared_ptr<FeatureSetEventManagerOstwick> eventManager)
    : factory_(std::move(factory)), eventManager_(std::move(eventManager)) {}

void PresenceEventListenerOstwick::OnPresenceChange(const std::wstring& uri,
                                                    PresenceStateEnum::PresenceState state,
                                                    const std::wstring& activity,
                                                    unsigned int number) {
    std::string jid = TorviCoreUtils::toString(withoutSipPrefix(uri));
    if (jid.empty()) {
        LISTENER_LOG(FennicLogLevel_Warning, "OnPresenceChange",
                     "Ignoring presence change without a contact");
        return;
    }
    std::string status = TorviCoreUtils::toString(activity);
    LISTENER_DEBUG("OnPresenceChange", "PresenceEventListenerOstwick::OnPresenceChange: uri: "
                                           << jid << ", state: " << presenceStateName(state)
                                           << ", status: " << status);
    auto task = std::make_shared<PresenceChangeHandlerOstwick>(
        factory_, jid, state, status, int(number), LoginModeEnum::Normal, true);
    if (eventManager_)
        eventManager_->addTask(task);
}

// ---------------------------------------------------------------------------

PresenceChangeHandlerOstwick::PresenceChangeHandlerOstwick(std::shared_ptr<UnifiedFactory> factory,
                                                           std::string jid,
                                                           PresenceStateEnum::PresenceState state,
                                                           std::string status, int number,
                                                           LoginModeEnum::LoginMode loginMode,
                                                           bool flag)
    : jid_(std::move(jid)), status_(std::move(status)), state_(state), number_(number),
      factory_(std::move(factory)), flag_(flag), loginMode_(loginMode) {
    TASK_LOG(FennicLogLevel_Warning, "PresenceChangeHandlerOstwick",
             "PresenceChangeHandler constructor; uri: "
                 << jid_ << ", state: " << presenceStateName(state_) << ", message: " << status_);
}

PresenceChangeHandlerOstwick::~PresenceChangeHandlerOstwick() = default;

void PresenceChangeHandlerOstwick::execute() {
    TASK_LOG(FennicLogLevel_Warning, "execute", "PresenceChangeHandler execute start");
    const std::string stateName = presenceStateName(state_);
    auto unknown = [&] {
        TASK_LOG(FennicLogLevel_Warning, "execute",
                 "Presence update for unknown jid: " << jid_ << " LyncPresence info: " << stateName
                                                     << ", " << status_);
    };
    std::shared_ptr<ContactService> contacts =
        factory_ ? factory_->getServiceByType<ContactService>() : nullptr;
    if (!contacts) {
        TASK_LOG(FennicLogLevel_Warning, "execute",
                 "No contact service; presence update for " << jid_ << " dropped");
        return;
    }
    std::shared_ptr<ContactList> found = contacts->findContactsByJid(jid_);
    if (!found || found->empty()) {
        unknown();
        return;
    }
    if (found->size() > 1)
        TASK_LOG(FennicLogLevel_Warning, "execute",
                 "Found multiple matching contacts for: " << jid_);
    for (const std::shared_ptr<Contact>& contact : *found) {
        TASK_LOG(FennicLogLevel_Info, "execute",
                 "Received presence update from: " << jid_ << " LyncPresence info: " << stateName
                                                   << ", " << status_);
        std::shared_ptr<Presence> object = contact ? contact->getPresenceObject() : nullptr;
        if (!object) {
            unknown();
            continue;
        }
        auto presence = std::dynamic_pointer_cast<PresenceImpl>(object);
        if (!presence) {
            TASK_LOG(FennicLogLevel_Warning, "execute",
                     "Presence object of " << jid_ << " is not the adapter's; skipped");
            continue;
        }
        TASK_LOG(FennicLogLevel_Info, "execute",
                 "Presence update from: " << jid_ << " LyncPresence info: " << stateName << ", "
                                          << status_ << ", Contact info: " << contact->toString());
        presence->setState(state_);
        presence->setIMState(1);
        if (presence->getIsManual())
            presence->setMessage(status_);
        // The framework's contact shows the state too.
        contact->setPresence(state_);
        presence->fireOnInfoChanged();
    }
}

} // namespace FennicUnified
