// The presence object, its name tables and the factory wrapper it holds.
#include "PresenceImpl.h"

#include "Logging.h"

#include <FennicLogger.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <torvicoreutils/StringUtils.h>

#include <sstream>

namespace FennicUnified {

std::string presenceStateName(int state) {
    static const char* const names[] = {"Available",   "Busy", "DoNotDisturb",
                                        "Unavailable", "Away", "Unknown"};
    return state >= 0 && state < 6 ? names[state] : "";
}

std::string presenceStatusName(int index) {
    static const char* const names[] = {"Available",
                                        "Busy",
                                        "Dnd",
                                        "Offline",
                                        "Away",
                                        "Unknown",
                                        "InAMeeting",
                                        "OnACall",
                                        "Presenting",
                                        "OfflineInAMeeting",
                                        "OfflineOnACall",
                                        "ZorvexMeeting",
                                        "OfflineZorvexMeeting",
                                        "InAMeetingOnACall",
                                        "OfflineInAMeetingOnACall"};
    return index >= 0 && index < 15 ? names[index] : "";
}

UnifiedFactoryWrapperImplOstwick::UnifiedFactoryWrapperImplOstwick(
    std::shared_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)) {}

std::shared_ptr<ConfigService> UnifiedFactoryWrapperImplOstwick::getConfigService() {
    return factory_ ? factory_->getServiceByType<ConfigService>() : nullptr;
}

std::shared_ptr<UnifiedFactory> UnifiedFactoryWrapperImplOstwick::getUnifiedFactory() {
    return factory_;
}

// ---------------------------------------------------------------------------

PresenceBaseImpl::PresenceBaseImpl(std::shared_ptr<UnifiedFactory> factory)
    : UnifiedBusinessObjectImpl(std::move(factory), "PresenceBaseImpl") {}

void PresenceBaseImpl::access() const {
    const_cast<PresenceBaseImpl*>(this)->EnsureUpdateAccess();
}

void PresenceBaseImpl::ensureNotifiers() {
    std::lock_guard lock(notifiersMutex_);
    if (notifiers_)
        return;
    notifiers_ = std::make_shared<PresenceNotifiersImpl>();
    // The object's info-changed notification reaches the presence notifier;
    // the registration does not keep the notifier set alive.
    std::weak_ptr<PresenceNotifiersImpl> weak = notifiers_;
    notifiersRegistration_ = UnifiedBusinessObjectImpl::getNotifiers()->addObserver([weak] {
        if (auto notifiers = weak.lock())
            notifiers->firePresenceChanged();
    });
}

std::shared_ptr<PresenceNotifiersImpl> PresenceBaseImpl::getNotifiers() {
    ensureNotifiers();
    std::lock_guard lock(notifiersMutex_);
    return notifiers_;
}

#define IMP_GETTER(type, name, field)                                                              \
    type PresenceBaseImpl::name() const {                                                          \
        access();                                                                                  \
        return field;                                                                              \
    }
#define IMP_SETTER(type, name, field)                                                              \
    void PresenceBaseImpl::name(type value) {                                                      \
        access();                                                                                  \
        field = value;                                                                             \
    }

IMP_GETTER(PresenceStateEnum::PresenceState, getState, state_)
IMP_GETTER(std::string, getMessage, message_)
IMP_GETTER(bool, getInMeeting, inMeeting_)
IMP_GETTER(bool, getInMeridaneMeeting, inMeridaneMeeting_)
IMP_GETTER(bool, getSharingDesktop, sharingDesktop_)
IMP_GETTER(int, getIMState, imState_)
IMP_GETTER(int, getPhoneState, phoneState_)
IMP_GETTER(bool, getHasPhone, hasPhone_)
IMP_GETTER(bool, getIsManual, isManual_)
IMP_GETTER(bool, getUnlabelledFlag, unlabelledFlag_)
IMP_GETTER(bool, getIsSecure, isSecure_)
IMP_GETTER(std::shared_ptr<UnifiedBusinessObject>, getAttachedObject, attachedObject_)

IMP_SETTER(std::shared_ptr<UnifiedBusinessObject>, setAttachedObject, attachedObject_)
IMP_SETTER(PresenceStateEnum::PresenceState, setState, state_)
IMP_SETTER(const std::string&, setMessage, message_)
IMP_SETTER(bool, setInMeeting, inMeeting_)
IMP_SETTER(bool, setInMeridaneMeeting, inMeridaneMeeting_)
IMP_SETTER(bool, setSharingDesktop, sharingDesktop_)
IMP_SETTER(int, setIMState, imState_)
IMP_SETTER(int, setPhoneState, phoneState_)
IMP_SETTER(bool, setHasPhone, hasPhone_)
IMP_SETTER(bool, setIsManual, isManual_)
IMP_SETTER(bool, setUnlabelledFlag, unlabelledFlag_)
IMP_SETTER(bool, setIsSecure, isSecure_)

#undef IMP_GETTER
#undef IMP_SETTER

std::string PresenceBaseImpl::getGuid() const {
    return UnifiedBusinessObjectImpl::getGuid();
}

std::string PresenceBaseImpl::toString() const {
    return UnifiedBusinessObjectImpl::toString();
}

std::string PresenceBaseImpl::getInterfaceName() const {
    return "Presence";
}

// ---------------------------------------------------------------------------

namespace {
FennicLogger* presenceLogger() {
    static FennicLogger* l = FennicLogger_getLogger("fennic-presence-impl");
    return l;
}
} // namespace

PresenceImpl::PresenceImpl(std::shared_ptr<UnifiedFactoryWrapper> wrapper)
    : PresenceBaseImpl(wrapper ? wrapper->getUnifiedFactory() : nullptr),
      wrapper_(std::move(wrapper)) {
    clear();
}

void PresenceImpl::clear() {
    EnsureUpdateAccess();
    std::shared_ptr<ConfigService> config = wrapper_ ? wrapper_->getConfigService() : nullptr;
    bool phoneMode = false;
    if (config) {
        std::shared_ptr<ConfigValue> mode = config->getConfigValue(L"ProductMode");
        phoneMode = mode && TorviCoreUtils::caseInsensitiveStringEquals(
                                TorviCoreUtils::toString(mode->getValueText()), "Phone_Mode");
    }
    setState(phoneMode ? PresenceStateEnum::Unknown : PresenceStateEnum::Unavailable);
    setMessage("");
    setUnlabelledFlag(false);
    setInMeeting(false);
    setInMeridaneMeeting(false);
    setSharingDesktop(false);
    setIMState(1);
    setPhoneState(2);
    setHasPhone(false);
    setIsManual(true);
    setIsSecure(false);
    IMP_LOG(presenceLogger(), FennicLogLevel_Trace, "PresenceImpl", "PresenceImpl::clear",
            "PresenceImpl::clear [" << toString());
}

std::string PresenceImpl::toString() const {
    std::ostringstream out;
    out << "State: " << presenceStateName(getState()) << ", Message: " << getMessage()
        << ", IMState: " << getIMState() << ", IsManual: " << int(getIsManual())
        << ", IsSecure: " << int(getIsSecure()) << ", HasPhone: " << int(getHasPhone())
        << ", PhoneState: " << getPhoneState() << ", InMeeting: " << int(getInMeeting())
        << ", InMeridaneMeeting: " << int(getInMeridaneMeeting())
        << ", SharingDesktop: " << int(getSharingDesktop());
    return out.str();
}

std::string PresenceImpl::getStatusText(bool omitStateName) const {
    const bool manual = getIsManual();
    const bool online = getIMState() == 2;
    if (!manual) {
        if (getSharingDesktop())
            return "Presenting";
        if (getInMeridaneMeeting())
            return online ? "ZorvexMeeting" : "OfflineZorvexMeeting";
        if (getInMeeting() && getPhoneState() == 0)
            return online ? "InAMeetingOnACall" : "OfflineInAMeetingOnACall";
        if (getInMeeting())
            return online ? "InAMeeting" : "OfflineInAMeeting";
        if (getPhoneState() == 0)
            return online ? "OnACall" : "OfflineOnACall";
    }
    std::string message = getMessage();
    if (!message.empty())
        return message;
    int state = getState();
    if (!omitStateName && state >= 0 && state <= 4)
        return presenceStatusName(state);
    return "";
}

} // namespace FennicUnified
