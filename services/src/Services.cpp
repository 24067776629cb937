// The framework's services: state they keep and the records of requests.
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>

#include <torvicoreutils/StringConversion.h>

#include <algorithm>

namespace FennicUnified {
namespace {

void record(const std::string& line) {
    ServiceRecords::instance().add(line);
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? "," : "") + items[i];
    return text;
}

} // namespace

// --- Contacts ---------------------------------------------------------------

Contact::Contact(std::string jid, std::string displayName, std::string phoneNumber)
    : jid_(std::move(jid)), displayName_(std::move(displayName)),
      phoneNumber_(std::move(phoneNumber)) {}
Contact::~Contact() = default;
std::string Contact::getDisplayName() const {
    std::lock_guard lock(mutex_);
    return displayName_;
}
std::string Contact::getJid() const {
    std::lock_guard lock(mutex_);
    return jid_;
}
std::string Contact::getPhoneNumber() const {
    std::lock_guard lock(mutex_);
    return phoneNumber_;
}
PresenceStateEnum::PresenceState Contact::getPresence() const {
    std::lock_guard lock(mutex_);
    return presence_;
}
void Contact::setPresence(PresenceStateEnum::PresenceState state) {
    std::lock_guard lock(mutex_);
    presence_ = state;
}
std::shared_ptr<Presence> Contact::getPresenceObject() const {
    std::lock_guard lock(mutex_);
    return presenceObject_;
}
void Contact::setPresenceObject(std::shared_ptr<Presence> presence) {
    std::lock_guard lock(mutex_);
    presenceObject_ = std::move(presence);
}
std::string Contact::toString() const {
    std::lock_guard lock(mutex_);
    return "Contact[" + jid_ + ", " + displayName_ + ", " + phoneNumber_ + "]";
}

std::string ContactService::getServiceName() const {
    return "ContactService";
}

std::shared_ptr<Contact> ContactService::addRecent(std::string address) {
    record("ContactService.addRecent " + address);
    auto contact = findOrCreateContact(address);
    std::lock_guard lock(mutex_);
    if (std::find(recents_.begin(), recents_.end(), address) == recents_.end())
        recents_.push_back(address);
    return contact;
}

std::shared_ptr<Contact> ContactService::findContact(std::string address) {
    std::lock_guard lock(mutex_);
    auto found = contacts_.find(address);
    return found == contacts_.end() ? nullptr : found->second;
}

std::shared_ptr<Contact> ContactService::findOrCreateContact(std::string address) {
    std::lock_guard lock(mutex_);
    auto& contact = contacts_[address];
    if (!contact)
        contact = std::make_shared<Contact>(address, address, std::string());
    return contact;
}

std::shared_ptr<ContactList> ContactService::findContactsByJid(std::string jid) {
    auto list = std::make_shared<ContactList>();
    std::lock_guard lock(mutex_);
    for (const auto& [address, contact] : contacts_) {
        if (contact->getJid() == jid)
            list->push_back(contact);
    }
    return list;
}

void ContactService::addContact(std::shared_ptr<Contact> contact) {
    if (!contact)
        return;
    std::lock_guard lock(mutex_);
    contacts_[contact->getJid()] = std::move(contact);
}

std::vector<std::string> ContactService::recents() const {
    std::lock_guard lock(mutex_);
    return recents_;
}

void ContactService::injectRecordSources(RecordSources sources) {
    record("ContactService.injectRecordSources count=" + std::to_string(sources.size()));
    std::lock_guard lock(mutex_);
    sources_.insert(sources_.end(), sources.begin(), sources.end());
}

RecordSources ContactService::recordSources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

// --- Telephony --------------------------------------------------------------

TelephonyConversation::TelephonyConversation(int callType, std::vector<std::string> participants)
    : type_(callType), participants_(std::move(participants)) {}
TelephonyConversation::~TelephonyConversation() = default;
std::shared_ptr<Notifier> TelephonyConversation::getNotifiers() {
    return notifier_;
}
int TelephonyConversation::getCallState() const {
    std::lock_guard lock(mutex_);
    return state_;
}
int TelephonyConversation::getCallType() const {
    return type_;
}
std::vector<std::string> TelephonyConversation::getParticipants() const {
    return participants_;
}
void TelephonyConversation::setCallState(int state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    notifier_->notify();
}

std::string TelephonyService::getServiceName() const {
    return "TelephonyService";
}

bool TelephonyService::startCall(std::string number, bool withVideo) {
    record("TelephonyService.startCall number=" + number + " video=" + (withVideo ? "1" : "0"));
    addConversation(2, {number});
    return true;
}

bool TelephonyService::startConference(std::shared_ptr<std::vector<std::string>> numbers,
                                       std::shared_ptr<ContactList> contacts, bool withVideo) {
    std::vector<std::string> participants;
    if (numbers)
        participants = *numbers;
    std::vector<std::string> jids;
    if (contacts) {
        for (const auto& contact : *contacts) {
            if (contact)
                jids.push_back(contact->getJid());
        }
    }
    record("TelephonyService.startConference numbers=" + joined(participants) +
           " contacts=" + joined(jids) + " video=" + (withVideo ? "1" : "0"));
    participants.insert(participants.end(), jids.begin(), jids.end());
    addConversation(2, participants);
    return true;
}

std::shared_ptr<Notifier> TelephonyService::getNotifiers() {
    return notifier_;
}

std::vector<std::shared_ptr<TelephonyConversation>> TelephonyService::getConversations() const {
    std::lock_guard lock(mutex_);
    return conversations_;
}

std::shared_ptr<TelephonyConversation>
TelephonyService::addConversation(int callType, std::vector<std::string> participants) {
    auto conversation = std::make_shared<TelephonyConversation>(callType, std::move(participants));
    {
        std::lock_guard lock(mutex_);
        conversations_.push_back(conversation);
    }
    notifier_->notify();
    return conversation;
}

void TelephonyService::endConversation(const std::shared_ptr<TelephonyConversation>& conversation) {
    if (!conversation)
        return;
    conversation->setCallState(1); // on hook
    {
        std::lock_guard lock(mutex_);
        std::erase(conversations_, conversation);
    }
    notifier_->notify();
}

// --- Configuration ----------------------------------------------------------

ConfigValue::ConfigValue(std::wstring key, bool set, std::wstring value)
    : key_(std::move(key)), set_(set), value_(std::move(value)) {}
ConfigValue::~ConfigValue() = default;
std::wstring ConfigValue::getKey() const {
    return key_;
}
std::wstring ConfigValue::getValue() const {
    return value_;
}
std::wstring ConfigValue::getValueText() const {
    return value_;
}
bool ConfigValue::isSet() const {
    return set_;
}
bool ConfigValue::hasValue() const {
    return set_ && !value_.empty();
}

ConfigStore::~ConfigStore() = default;

std::string ConfigService::getServiceName() const {
    return "ConfigService";
}

std::shared_ptr<ConfigValue> ConfigService::getConfigValue(std::wstring key) {
    std::vector<std::shared_ptr<ConfigStore>> stores;
    {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        if (found != values_.end())
            return std::make_shared<ConfigValue>(key, true, found->second);
        stores = stores_;
    }
    for (const auto& store : stores) {
        std::wstring value;
        if (store->retrieveValue(key, value))
            return std::make_shared<ConfigValue>(key, true, value);
    }
    return std::make_shared<ConfigValue>(key, false, std::wstring());
}

void ConfigService::setConfigValue(std::wstring key, std::wstring value) {
    record("ConfigService.setConfigValue " + TorviCoreUtils::StringConversion::toUtf8(key) + "=" +
           (isPasswordKey(key) ? std::string("VALUE_HIDDEN")
                               : TorviCoreUtils::StringConversion::toUtf8(value)));
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void ConfigService::addConfigStore(std::shared_ptr<ConfigStore> store) {
    if (!store)
        return;
    record("ConfigService.addConfigStore " + store->getName());
    std::lock_guard lock(mutex_);
    // Stable: of equal priority, the earlier store is asked first.
    auto at = std::find_if(stores_.begin(), stores_.end(),
                           [&](const auto& s) { return s->getPriority() < store->getPriority(); });
    stores_.insert(at, std::move(store));
}

void ConfigService::addPasswordKey(std::wstring key) {
    std::lock_guard lock(mutex_);
    passwordKeys_.insert(std::move(key));
}

bool ConfigService::isPasswordKey(const std::wstring& key) const {
    std::lock_guard lock(mutex_);
    return passwordKeys_.count(key) != 0;
}

ConfigFeatureSet::ConfigFeatureSet(std::shared_ptr<ConfigService> service)
    : service_(std::move(service)) {}
void ConfigFeatureSet::addConfigStore(std::shared_ptr<ConfigStore> store) {
    service_->addConfigStore(std::move(store));
}
void ConfigFeatureSet::addPasswordKey(std::wstring key) {
    service_->addPasswordKey(std::move(key));
}

// --- System -----------------------------------------------------------------

SystemService::SystemService(std::shared_ptr<FeatureSetController> controller)
    : controller_(std::move(controller)) {}
std::string SystemService::getServiceName() const {
    return "SystemService";
}
void SystemService::startFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                                     std::shared_ptr<FeatureSetIds> ids) {
    controller_->startFeatureSets(std::move(listener), std::move(ids));
}
void SystemService::stopFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                                    std::shared_ptr<FeatureSetIds> ids) {
    controller_->stopFeatureSets(std::move(listener), std::move(ids));
}
std::shared_ptr<FeatureSetController> SystemService::getFeatureSetController() {
    return controller_;
}
FeatureSetIds SystemService::startedFeatureSets() const {
    return controller_->startedFeatureSets();
}

// --- Conversations, meetings, presence --------------------------------------

std::string InstantMessageConversationService::getServiceName() const {
    return "InstantMessageConversationService";
}
bool InstantMessageConversationService::startP2PChat(std::string jid) {
    record("InstantMessageConversationService.startP2PChat " + jid);
    return true;
}

std::string MeetingService::getServiceName() const {
    return "MeetingService";
}
bool MeetingService::isMeetingInProgress() const {
    std::lock_guard lock(mutex_);
    return inProgress_;
}
bool MeetingService::hasMeetingAccount() const {
    std::lock_guard lock(mutex_);
    return hasAccount_;
}
bool MeetingService::startInstantMeeting(std::string meetingType,
                                         std::shared_ptr<std::vector<std::string>> participants) {
    record("MeetingService.startInstantMeeting type=" + meetingType +
           " participants=" + (participants ? joined(*participants) : std::string()));
    std::lock_guard lock(mutex_);
    if (inProgress_ || !hasAccount_)
        return false;
    inProgress_ = true;
    return true;
}
void MeetingService::setHasMeetingAccount(bool has) {
    std::lock_guard lock(mutex_);
    hasAccount_ = has;
}
void MeetingService::endMeeting() {
    std::lock_guard lock(mutex_);
    inProgress_ = false;
}

std::string PresenceService::getServiceName() const {
    return "PresenceService";
}
void PresenceService::watchContact(std::shared_ptr<Contact> contact, bool watch) {
    if (!contact)
        return;
    std::string jid = contact->getJid();
    record("PresenceService.watchContact " + jid + " watch=" + (watch ? "1" : "0"));
    std::lock_guard lock(mutex_);
    std::erase(watched_, jid);
    if (watch)
        watched_.push_back(jid);
}
std::vector<std::string> PresenceService::watchedContacts() const {
    std::lock_guard lock(mutex_);
    return watched_;
}

} // namespace FennicUnified
