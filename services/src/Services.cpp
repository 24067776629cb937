// The framework's services: state they keep and the records of requests.
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>

#include <torvicoreutils/StringConversion.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

namespace FennicUnified {
namespace {

void record(const std::string& line) {
    ServiceRecords::instance().add(line);
}

// A party known only by its phone number.
std::shared_ptr<Contact> numberContact(const std::string& number) {
    return std::make_shared<Contact>(std::string(), number, number);
}

// A random (version 4) GUID in braces, upper case.
std::string newGuid() {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high, low;
    {
        std::lock_guard lock(mutex);
        high = random();
        low = random();
    }
    high = (high & ~0xF000ull) | 0x4000ull;
    low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", unsigned(high >> 32),
                  unsigned((high >> 16) & 0xFFFF), unsigned(high & 0xFFFF), unsigned(low >> 48),
                  (unsigned long long)(low & 0xFFFFFFFFFFFFull));
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? "," : "") + items[i];
    return text;
}

} // namespace

// --- Contacts ---------------------------------------------------------------

Contact::Contact(std::string jid, std::string displayName, std::string phoneNumber, std::string uri,
                 std::string email, std::string username)
    : jid_(std::move(jid)), displayName_(std::move(displayName)),
      phoneNumber_(std::move(phoneNumber)), uri_(std::move(uri)), email_(std::move(email)),
      username_(std::move(username)) {}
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
std::string Contact::getUri() const {
    std::lock_guard lock(mutex_);
    return uri_;
}
std::string Contact::getEmail() const {
    std::lock_guard lock(mutex_);
    return email_;
}
std::string Contact::getUsername() const {
    std::lock_guard lock(mutex_);
    return username_;
}
std::string Contact::getNumber() const {
    return getPhoneNumber();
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

TelephonyParticipantNotifiers::TelephonyParticipantNotifiers()
    : first_(std::make_shared<Notifier>()) {}
TelephonyParticipantNotifiers::~TelephonyParticipantNotifiers() = default;
std::shared_ptr<Notifier> TelephonyParticipantNotifiers::getFirstNotifier() {
    return first_;
}

TelephonyParticipant::TelephonyParticipant(std::shared_ptr<Contact> contact)
    : contact_(std::move(contact)), notifiers_(std::make_shared<TelephonyParticipantNotifiers>()) {}
TelephonyParticipant::~TelephonyParticipant() = default;
std::shared_ptr<Contact> TelephonyParticipant::getContact() const {
    return contact_;
}
std::shared_ptr<TelephonyParticipantNotifiers> TelephonyParticipant::getNotifiers() {
    return notifiers_;
}
void TelephonyParticipant::fireChanged() {
    notifiers_->getFirstNotifier()->notify();
}

TelephonyConversationNotifiers::TelephonyConversationNotifiers()
    : callState_(std::make_shared<Notifier>()) {}
TelephonyConversationNotifiers::~TelephonyConversationNotifiers() = default;
std::shared_ptr<Notifier> TelephonyConversationNotifiers::getCallStateNotifier() {
    return callState_;
}

TelephonyConversation::TelephonyConversation(int callType,
                                             std::vector<std::shared_ptr<Contact>> participants)
    : guid_(newGuid()), notifiers_(std::make_shared<TelephonyConversationNotifiers>()),
      type_(callType) {
    for (auto& contact : participants)
        participants_.push_back(std::make_shared<TelephonyParticipant>(std::move(contact)));
}
TelephonyConversation::~TelephonyConversation() = default;
std::string TelephonyConversation::getGuid() const {
    return guid_;
}
std::shared_ptr<TelephonyConversationNotifiers> TelephonyConversation::getNotifiers() {
    return notifiers_;
}
int TelephonyConversation::getCallState() const {
    std::lock_guard lock(mutex_);
    return state_;
}
int TelephonyConversation::getCallType() const {
    return type_;
}
std::vector<std::shared_ptr<TelephonyParticipant>> TelephonyConversation::getParticipants() const {
    return participants_;
}
void TelephonyConversation::setCallState(int state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    notifiers_->getCallStateNotifier()->notify();
}

TelephonyServiceNotifiers::TelephonyServiceNotifiers()
    : conversations_(std::make_shared<ConversationsNotifier>()) {}
TelephonyServiceNotifiers::~TelephonyServiceNotifiers() = default;
std::shared_ptr<ConversationsNotifier> TelephonyServiceNotifiers::getConversationsNotifier() {
    return conversations_;
}

TelephonyService::TelephonyService() : notifiers_(std::make_shared<TelephonyServiceNotifiers>()) {}

std::string TelephonyService::getServiceName() const {
    return "TelephonyService";
}

bool TelephonyService::startCall(std::string number, bool withVideo) {
    record("TelephonyService.startCall number=" + number + " video=" + (withVideo ? "1" : "0"));
    addConversation(2, {numberContact(number)});
    return true;
}

bool TelephonyService::startConference(std::shared_ptr<std::vector<std::string>> numbers,
                                       std::shared_ptr<ContactList> contacts, bool withVideo) {
    std::vector<std::string> texts;
    std::vector<std::shared_ptr<Contact>> participants;
    if (numbers) {
        texts = *numbers;
        for (const auto& number : *numbers)
            participants.push_back(numberContact(number));
    }
    std::vector<std::string> jids;
    if (contacts) {
        for (const auto& contact : *contacts) {
            if (!contact)
                continue;
            jids.push_back(contact->getJid());
            participants.push_back(contact);
        }
    }
    record("TelephonyService.startConference numbers=" + joined(texts) +
           " contacts=" + joined(jids) + " video=" + (withVideo ? "1" : "0"));
    addConversation(2, std::move(participants));
    return true;
}

std::shared_ptr<TelephonyServiceNotifiers> TelephonyService::getNotifiers() {
    return notifiers_;
}

TelephonyConversationList TelephonyService::getConversations() const {
    std::lock_guard lock(mutex_);
    return conversations_;
}

std::shared_ptr<TelephonyConversation>
TelephonyService::addConversation(int callType,
                                  std::vector<std::shared_ptr<Contact>> participants) {
    auto conversation = std::make_shared<TelephonyConversation>(callType, std::move(participants));
    {
        std::lock_guard lock(mutex_);
        conversations_.push_back(conversation);
    }
    notifiers_->getConversationsNotifier()->notify(
        true, std::make_shared<TelephonyConversationList>(1, conversation),
        std::make_shared<TelephonyConversationList>());
    return conversation;
}

void TelephonyService::endConversation(const std::shared_ptr<TelephonyConversation>& conversation) {
    if (!conversation)
        return;
    {
        std::lock_guard lock(mutex_);
        if (std::find(conversations_.begin(), conversations_.end(), conversation) ==
            conversations_.end())
            return;
    }
    conversation->setCallState(1); // on hook
    {
        std::lock_guard lock(mutex_);
        if (std::erase(conversations_, conversation) == 0)
            return;
    }
    notifiers_->getConversationsNotifier()->notify(
        true, std::make_shared<TelephonyConversationList>(),
        std::make_shared<TelephonyConversationList>(1, conversation));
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

std::string ConversationService::getServiceName() const {
    return "ConversationService";
}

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
