// The framework's services: state they keep, the records of requests, and
// the work they hand to the IM-and-presence feature set and the injected
// person-record sources.
#include <FennicUnified/BusinessObjects.h>
#include <FennicUnified/IMPresenceFeatureSet.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>

#include "ServiceHubLog.h"

#include <FennicLogger.h>
#include <fennic/EmailAddress.h>
#include <fennic/JID.h>
#include <fennic/PhoneNumber.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PersonRecordSource.h>
#include <fennic/person/Searches.h>
#include <torvicoreutils/StringConversion.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <random>
#include <set>

namespace FennicUnified {
namespace {

// Every request record goes to the one process-wide ServiceRecords.
void record(const std::string& line) {
    ServiceRecords::instance().add(line);
}

// A party known only by its phone number.
std::shared_ptr<Contact> numberContact(const std::string& number) {
    // The number serves as both the display name and the phone number, and the JID stays empty.
    return std::make_shared<Contact>(std::string(), number, number);
}

// A random (version 4) GUID in braces, upper case.
std::string newGuid() {
    // One generator, seeded once from random_device, is shared by all callers; the mutex
    // serialises the two draws.
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high, low;
    {
        std::lock_guard lock(mutex);
        high = random();
        low = random();
    }
    // Bits 12 to 15 of the high word are the first digit of the third group; forcing them to 0100
    // makes that digit always 4.
    high = (high & ~0xF000ull) | 0x4000ull;
    // The top two bits of the low word become 10, so the fourth group always starts with 8, 9, A
    // or B.
    low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);
    char text[40];
    // The groups are 8, 4, 4, 4 and 12 hex digits, taken from the high word's top 32, middle 16
    // and low 16 bits, then the low word's top 16 and low 48 bits. The braces, dashes and NUL make
    // 39 characters, which fit in 40.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", unsigned(high >> 32),
                  unsigned((high >> 16) & 0xFFFF), unsigned(high & 0xFFFF), unsigned(low >> 48),
                  (unsigned long long)(low & 0xFFFFFFFFFFFFull));
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    // Joins with bare commas and no spaces: {"a","b"} gives "a,b", and an empty vector gives "".
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? "," : "") + items[i];
    return text;
}

FennicLogger* servicesLogger() {
    // The logger is looked up once; the static's initialisation is thread-safe.
    static FennicLogger* l = FennicLogger_getLogger("fennic-unified.Services");
    return l;
}

// Each line from this file names "src\\Services" as its source.
#define SERVICES_LOG(level, function, text)                                                        \
    SERVICEHUB_LOG(servicesLogger(), level, "src\\Services", function, text)

// Work for the services dispatcher.
class ServiceWork : public fennic::Task {
public:
    explicit ServiceWork(std::function<void()> work) : work_(std::move(work)) {}
    void execute() override { work_(); }

private:
    std::function<void()> work_;
};

// Returns at once; the work runs later on the dispatcher's worker, after everything queued before
// it.
void dispatch(UnifiedFactory& factory, std::function<void()> work) {
    factory.getServicesDispatcher()->enqueue(std::make_shared<ServiceWork>(std::move(work)));
}

// Null when the factory is gone, or when no feature set under IMPresenceFeatureSet's type name
// casts to that type.
std::shared_ptr<IMPresenceFeatureSet> imPresenceFeatureSet(const std::weak_ptr<UnifiedFactory>& f) {
    auto factory = f.lock();
    return factory ? factory->getFeatureSetByType<IMPresenceFeatureSet>() : nullptr;
}

const char* presenceName(int state) {
    static const char* const names[] = {"Available", "Busy", "DoNotDisturb",
                                        "Unavailable", "Away", "Unknown"};
    // Only 0 to 5 have names; any other state gives an empty string in the records.
    return state >= 0 && state < 6 ? names[state] : "";
}

// Gathers what one source's search reports: the people found and the
// search's end, through the source's predictive search where it offers one,
// else from the query itself.
class SearchCollector : public fennic::person::PersonRecordPredictiveSearchListener,
                        public fennic::person::PredictiveSearchQueryListener {
public:
    void onPersonsFound(std::shared_ptr<fennic::person::PersonRecordPredictiveSearch>,
                        const std::string&, const fennic::person::RecordList& records) override {
        add(records);
    }
    void onSearchComplete(std::shared_ptr<fennic::person::PersonRecordPredictiveSearch>,
                          const std::string&, std::shared_ptr<fennic::Error>) override {
        complete();
    }
    void onRecordsFound(std::shared_ptr<fennic::person::PredictiveSearchQuery>, const std::string&,
                        const fennic::person::RecordList& records) override {
        add(records);
    }
    void onSearchComplete(std::shared_ptr<fennic::person::PredictiveSearchQuery>,
                          const std::string&, std::shared_ptr<fennic::Error>) override {
        complete();
    }
    // True once either kind of completion has arrived, false on timeout. The predicate also covers
    // a completion that came before the wait started, and spurious wakeups.
    bool waitForCompletion(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return completed_.wait_for(lock, limit, [this] { return done_; });
    }
    fennic::person::RecordList found() {
        std::lock_guard lock(mutex_);
        return found_;
    }

private:
    void add(const fennic::person::RecordList& records) {
        std::lock_guard lock(mutex_);
        found_.insert(found_.end(), records.begin(), records.end());
    }
    // Both completion callbacks come here. The flag is set under the lock, and waiters are woken
    // after it is released.
    void complete() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        completed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable completed_;
    bool done_ = false;
    fennic::person::RecordList found_;
};

// Asks one source, on the calling thread: what it found.
fennic::person::RecordList searchSource(fennic::person::PersonRecordSource& source,
                                        const std::string& text) {
    // The collector serves as the listener for both the predictive search and the bare query, so
    // it gathers results along either path.
    auto collector = std::make_shared<SearchCollector>();
    std::shared_ptr<fennic::person::PersonRecordPredictiveSearch> search;
    std::shared_ptr<fennic::person::PredictiveSearchQuery> query;
    try {
        // A source may offer no predictive search, but it must offer a query. Without a query the
        // source counts as having found nothing.
        search = source.createPersonRecordPredictiveSearch(0);
        query = source.createPredictiveSearchQuery(text, 0);
        if (!query)
            return {};
        // With a predictive search the query reports to the search, and the search reports people
        // to the collector through onPersonsFound; otherwise the query's records reach the
        // collector directly.
        if (search) {
            search->addListener(collector);
            query->addListener(search);
        } else {
            query->addListener(collector);
        }
        // Results may come during start or later on another thread; the collector's mutex covers
        // both.
        query->start();
    } catch (const std::exception& e) {
        SERVICES_LOG(FennicLogLevel_Error, "searchSource",
                     "Search in " + source.getSourceName() + " failed: " + e.what());
        return {};
    }
    // Waits at most kSearchWaitMilliseconds for each source. A timeout is only logged, and
    // whatever arrived so far is returned.
    if (!collector->waitForCompletion(
            std::chrono::milliseconds(ContactService::kSearchWaitMilliseconds)))
        SERVICES_LOG(FennicLogLevel_Warning, "searchSource",
                     "Search in " + source.getSourceName() + " did not complete in time");
    return collector->found();
}

// "Available" ... for the contact's presence records.
std::string presenceLine(const std::string& jid, const Presence& presence) {
    // For example, "PresenceService.presenceChanged ann@host state=Away message=lunch" for state
    // 4.
    return "PresenceService.presenceChanged " + jid + " state=" + presenceName(presence.getState()) +
           " message=" + presence.getMessage();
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
// Every accessor copies its field under the contact's own mutex, so a contact may be read and
// updated from several threads.
PresenceStateEnum::PresenceState Contact::getPresence() const {
    std::lock_guard lock(mutex_);
    return presence_;
}
void Contact::setPresence(PresenceStateEnum::PresenceState state) {
    std::lock_guard lock(mutex_);
    presence_ = state;
}
// Only non-empty values replace what the contact holds: learn("", "555", "", "") changes just the
// phone number. The JID and the username never change after construction.
void Contact::learn(const std::string& displayName, const std::string& phoneNumber,
                    const std::string& uri, const std::string& email) {
    std::lock_guard lock(mutex_);
    for (auto [field, text] : {std::pair{&displayName_, &displayName},
                               std::pair{&phoneNumber_, &phoneNumber}, std::pair{&uri_, &uri},
                               std::pair{&email_, &email}}) {
        if (!text->empty())
            *field = *text;
    }
}
std::shared_ptr<Presence> Contact::getPresenceObject() const {
    std::lock_guard lock(mutex_);
    return presenceObject_;
}
void Contact::setPresenceObject(std::shared_ptr<Presence> presence) {
    std::lock_guard lock(mutex_);
    presenceObject_ = std::move(presence);
}
// Shows only the JID, display name and phone number.
std::string Contact::toString() const {
    std::lock_guard lock(mutex_);
    return "Contact[" + jid_ + ", " + displayName_ + ", " + phoneNumber_ + "]";
}

ContactService::ContactService(std::weak_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)) {}

std::string ContactService::getServiceName() const {
    return "ContactService";
}

// The record is written on every call. The contact is found or created even when the address is
// already among the recents.
std::shared_ptr<Contact> ContactService::addRecent(std::string address) {
    record("ContactService.addRecent " + address);
    auto contact = findOrCreateContact(address);
    std::lock_guard lock(mutex_);
    // Recents keep the order in which addresses were first added, with no duplicates.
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
    // The map's operator[] inserts an empty entry for a new address, and the check below fills it.
    auto& contact = contacts_[address];
    // A new contact uses the address as both JID and display name, with no phone number.
    if (!contact)
        contact = std::make_shared<Contact>(address, address, std::string());
    return contact;
}

std::shared_ptr<ContactList> ContactService::findContactsByJid(std::string jid) {
    auto list = std::make_shared<ContactList>();
    std::lock_guard lock(mutex_);
    for (const auto& [address, contact] : contacts_) {
        // A linear scan of every known contact, comparing JIDs under the service's lock.
        if (contact->getJid() == jid)
            list->push_back(contact);
    }
    return list;
}

void ContactService::addContact(std::shared_ptr<Contact> contact) {
    if (!contact)
        return;
    std::lock_guard lock(mutex_);
    // Keyed by the contact's JID; a later contact with the same JID replaces the earlier one in
    // the map. A null contact is ignored.
    contacts_[contact->getJid()] = std::move(contact);
}

std::vector<std::string> ContactService::recents() const {
    std::lock_guard lock(mutex_);
    return recents_;
}

void ContactService::injectRecordSources(RecordSources sources) {
    record("ContactService.injectRecordSources count=" + std::to_string(sources.size()));
    {
        // Sources are stored before any of them starts, and started after the lock is released, so
        // mutex_ is not held while a source runs start. Null sources are stored too, but are
        // skipped here and in searches.
        std::lock_guard lock(mutex_);
        sources_.insert(sources_.end(), sources.begin(), sources.end());
    }
    for (const auto& source : sources) {
        if (!source)
            continue;
        // A source that fails to start is only logged. It stays registered and is still searched.
        try {
            source->start();
        } catch (const std::exception& e) {
            SERVICES_LOG(FennicLogLevel_Error, "ContactService::injectRecordSources",
                         "The record source " + source->getSourceName() +
                             " did not start: " + e.what());
        } catch (...) {
            SERVICES_LOG(FennicLogLevel_Error, "ContactService::injectRecordSources",
                         "The record source " + source->getSourceName() + " did not start");
        }
    }
}

ContactList ContactService::searchContacts(const std::string& text) {
    // A copy taken under the lock, so the searches, which may each wait for a source, run without
    // holding mutex_.
    RecordSources sources = recordSources();
    ContactList found;
    std::set<std::string> seen;
    std::vector<std::string> names;
    for (const auto& source : sources) {
        if (!source)
            continue;
        for (const auto& person : searchSource(*source, text)) {
            if (!person)
                continue;
            auto jid = person->getPreferredJid();
            const std::string address = jid ? jid->getBareJid() : std::string();
            // People are deduplicated by bare JID, or by identifier when they have no JID. The
            // first source to report a person wins, and later reports of that person are skipped,
            // even from other sources.
            if (!seen.insert(address.empty() ? person->getIdentifier() : address).second)
                continue;
            auto number = person->getPreferredPhoneNumber();
            auto email = person->getPreferredEmail();
            const std::string name = person->getDisplayName();
            const std::string numberText = number ? number->getNumber() : std::string();
            const std::string uri = address.empty() ? std::string() : "sip:" + address;
            const std::string emailText = email ? email->getAddress() : std::string();
            std::shared_ptr<Contact> contact;
            if (!address.empty()) {
                std::lock_guard lock(mutex_);
                // operator[] leaves an empty entry for an unknown address; the else branch below
                // either fills it or finds that another thread has.
                contact = contacts_[address];
            }
            if (contact) {
                // A known contact only gains the non-empty details this search reports; the object
                // the service already holds is the one returned.
                contact->learn(name, numberText, uri, emailText);
            } else {
                contact = std::make_shared<Contact>(address, name, numberText, uri, emailText);
                if (!address.empty()) {
                    std::lock_guard lock(mutex_);
                    // Checked again under the lock, so when two searches race, both end up with
                    // the one contact stored first. A person with no address gets a fresh contact
                    // that is returned but never stored.
                    auto& known = contacts_[address];
                    if (!known)
                        known = contact;
                    contact = known;
                }
            }
            found.push_back(contact);
            // The record uses the same key as the deduplication, so a person with no JID appears
            // by identifier.
            names.push_back(address.empty() ? person->getIdentifier() : address);
        }
    }
    record("ContactService.search text=" + text + " found=" + joined(names));
    // The people shown are watched, as a list of contacts shows presence.
    auto factory = factory_.lock();
    // The PresenceService is found through the factory when the search ends. Contacts with an
    // empty JID are not watched.
    auto presence = factory ? factory->getServiceByType<PresenceService>() : nullptr;
    for (const auto& contact : found) {
        // watchContact runs after every lock here is released, and it may queue work on the
        // dispatcher.
        if (presence && !contact->getJid().empty())
            presence->watchContact(contact, true);
    }
    return found;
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
// Tells the observers of the participant's first notifier.
void TelephonyParticipant::fireChanged() {
    notifiers_->getFirstNotifier()->notify();
}

TelephonyConversationNotifiers::TelephonyConversationNotifiers()
    : callState_(std::make_shared<Notifier>()) {}
TelephonyConversationNotifiers::~TelephonyConversationNotifiers() = default;
std::shared_ptr<Notifier> TelephonyConversationNotifiers::getCallStateNotifier() {
    return callState_;
}

// Every conversation gets a new GUID, and each contact is wrapped as a participant. The
// participant list is written only here, which is why getParticipants reads it without the lock.
TelephonyConversation::TelephonyConversation(int callType,
                                             std::vector<std::shared_ptr<Contact>> participants,
                                             int state)
    : guid_(newGuid()), notifiers_(std::make_shared<TelephonyConversationNotifiers>()),
      state_(state), type_(callType) {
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
// Observers are notified after the lock is released, so they may call getCallState. The
// notification fires even when the state is unchanged.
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

PhoneLine::~PhoneLine() = default;

TelephonyService::TelephonyService() : notifiers_(std::make_shared<TelephonyServiceNotifiers>()) {}

std::string TelephonyService::getServiceName() const {
    return "TelephonyService";
}

namespace {
// The state values the service sets itself; lineCallChanged compares line reports against the same
// values.
constexpr int kOnHook = 1, kDialing = 12;
} // namespace

bool TelephonyService::startCall(std::string number, bool withVideo) {
    record("TelephonyService.startCall number=" + number + " video=" + (withVideo ? "1" : "0"));
    // startCall("5551234") gives one participant known by that number, and the party "tel:5551234"
    // for the line. The answer is true whatever placeCall does.
    placeCall({numberContact(number)}, {"tel:" + number});
    return true;
}

bool TelephonyService::startConference(std::shared_ptr<std::vector<std::string>> numbers,
                                       std::shared_ptr<ContactList> contacts, bool withVideo) {
    std::vector<std::string> texts, parties;
    std::vector<std::shared_ptr<Contact>> participants;
    // Numbers come first, then contacts, so participants and parties line up index by index. A
    // null list counts as empty, and null contacts are skipped.
    if (numbers) {
        texts = *numbers;
        for (const auto& number : *numbers) {
            participants.push_back(numberContact(number));
            parties.push_back("tel:" + number);
        }
    }
    std::vector<std::string> jids;
    if (contacts) {
        for (const auto& contact : *contacts) {
            if (!contact)
                continue;
            jids.push_back(contact->getJid());
            participants.push_back(contact);
            // Each contact's party is its JID with "sip:", the form LyncPhone's partyContact
            // strips again.
            parties.push_back("sip:" + contact->getJid());
        }
    }
    record("TelephonyService.startConference numbers=" + joined(texts) +
           " contacts=" + joined(jids) + " video=" + (withVideo ? "1" : "0"));
    placeCall(std::move(participants), parties);
    return true;
}

std::shared_ptr<TelephonyConversation>
TelephonyService::placeCall(std::vector<std::shared_ptr<Contact>> participants,
                            const std::vector<std::string>& parties) {
    std::shared_ptr<TelephonyConversation> conversation;
    {
        std::unique_lock lock(mutex_);
        // With no line installed, the conversation is only kept and announced through
        // addConversation; it has no line call, so endConversation never asks a line to end it.
        if (!line_) {
            lock.unlock();
            return addConversation(2, std::move(participants));
        }
        // A placed call starts at kDialing; later line reports move it on.
        conversation = std::make_shared<TelephonyConversation>(2, std::move(participants), kDialing);
        conversations_.push_back(conversation);
        // Placed under the lock, so that the line's first report on the call
        // (which comes later, on another thread) finds it.
        const int id = line_->placeCall(parties);
        conversation->lineCall_ = id;
        // An id of 0 is not mapped, so no line report can reach this conversation.
        if (id)
            lineCalls_[id] = conversation;
    }
    // Observers hear of the new conversation after the lock is released.
    notifyAdded(conversation);
    return conversation;
}

std::shared_ptr<TelephonyServiceNotifiers> TelephonyService::getNotifiers() {
    return notifiers_;
}

// A copy, so callers can walk it while conversations are added or ended.
TelephonyConversationList TelephonyService::getConversations() const {
    std::lock_guard lock(mutex_);
    return conversations_;
}

std::shared_ptr<TelephonyConversation>
TelephonyService::addConversation(int callType, std::vector<std::shared_ptr<Contact>> participants,
                                  int state) {
    std::shared_ptr<TelephonyConversation> conversation;
    {
        std::lock_guard lock(mutex_);
        // addConversationLocked needs mutex_ held. Notification comes after release, so observers
        // may call back into the service.
        conversation = addConversationLocked(callType, std::move(participants), state);
    }
    notifyAdded(conversation);
    return conversation;
}

std::shared_ptr<TelephonyConversation>
TelephonyService::addConversationLocked(int callType,
                                        std::vector<std::shared_ptr<Contact>> participants,
                                        int state) {
    auto conversation =
        std::make_shared<TelephonyConversation>(callType, std::move(participants), state);
    conversations_.push_back(conversation);
    return conversation;
}

// Passes true, a list holding just the new conversation, and an empty list; endConversation passes
// the lists the other way round.
void TelephonyService::notifyAdded(const std::shared_ptr<TelephonyConversation>& conversation) {
    notifiers_->getConversationsNotifier()->notify(
        true, std::make_shared<TelephonyConversationList>(1, conversation),
        std::make_shared<TelephonyConversationList>());
}

void TelephonyService::endConversation(const std::shared_ptr<TelephonyConversation>& conversation) {
    if (!conversation)
        return;
    {
        std::lock_guard lock(mutex_);
        // A conversation this service does not hold (never added, or already ended) is left
        // untouched.
        if (std::find(conversations_.begin(), conversations_.end(), conversation) ==
            conversations_.end())
            return;
    }
    // The state goes to kOnHook while the conversation is still listed, so state observers see it
    // end before it disappears.
    conversation->setCallState(kOnHook);
    std::shared_ptr<PhoneLine> line;
    {
        std::lock_guard lock(mutex_);
        // Checked again, because another thread may have removed it since the first check. Only
        // the caller whose erase succeeds sends the removal and tells the line.
        if (std::erase(conversations_, conversation) == 0)
            return;
        // The line is copied under the lock and used after release.
        line = line_;
    }
    notifiers_->getConversationsNotifier()->notify(
        true, std::make_shared<TelephonyConversationList>(),
        std::make_shared<TelephonyConversationList>(1, conversation));
    // The line's own report of the end then finds the call gone.
    if (line && conversation->lineCall_)
        line->endCall(conversation->lineCall_);
}

// Replaces any earlier line. Conversations placed before keep the line-call ids they got.
void TelephonyService::setLine(std::shared_ptr<PhoneLine> line) {
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
}

void TelephonyService::lineCallChanged(int lineCall, int callType,
                                       std::vector<std::shared_ptr<Contact>> participants,
                                       int state) {
    std::shared_ptr<TelephonyConversation> conversation;
    bool added = false;
    {
        std::lock_guard lock(mutex_);
        // A line call is recognised by its id alone.
        auto known = lineCalls_.find(lineCall);
        if (known != lineCalls_.end()) {
            conversation = known->second.lock();
            // The weak entry fails to lock, or the conversation is no longer listed, once the
            // service has ended the call itself.
            if (!conversation || std::find(conversations_.begin(), conversations_.end(),
                                           conversation) == conversations_.end())
                return; // ended here already
        } else if (state == kOnHook) {
            // operator[] stores an empty weak entry, so later reports for this id take the known
            // branch, fail to lock, and are ignored instead of creating a conversation.
            lineCalls_[lineCall]; // ended before the service heard of it
            return;
        } else {
            // A received call rings in as it appears; a placed one dials first.
            conversation = addConversationLocked(callType, std::move(participants),
                                                 callType == 2 ? kDialing : state);
            // Mapped under the same lock that added the conversation, so the next report for this
            // id finds it.
            conversation->lineCall_ = lineCall;
            lineCalls_[lineCall] = conversation;
            added = true;
        }
    }
    // Announced only after the lock is released.
    if (added)
        notifyAdded(conversation);
    // An on-hook report ends the conversation through endConversation, so observers see the same
    // removal as for a call ended here. Otherwise the state changes only when it differs: a placed
    // call reported ringing (2) is added at kDialing (12) and then moved to 2, while a received
    // call is added at its reported state and needs no change.
    if (state == kOnHook)
        endConversation(conversation);
    else if (conversation->getCallState() != state)
        conversation->setCallState(state);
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
// The same text as getValue.
std::wstring ConfigValue::getValueText() const {
    return value_;
}
bool ConfigValue::isSet() const {
    return set_;
}
// A key can be set to an empty value: it is then set, but has no value.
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
        // Values given through setConfigValue win over every store.
        if (found != values_.end())
            return std::make_shared<ConfigValue>(key, true, found->second);
        // The stores are copied so that retrieveValue runs without mutex_ held.
        stores = stores_;
    }
    for (const auto& store : stores) {
        std::wstring value;
        // Stores are asked in priority order; the first one that retrieves the key answers.
        if (store->retrieveValue(key, value))
            return std::make_shared<ConfigValue>(key, true, value);
    }
    // When no store knows the key, the answer is unset with an empty value, not null.
    return std::make_shared<ConfigValue>(key, false, std::wstring());
}

void ConfigService::setConfigValue(std::wstring key, std::wstring value) {
    // Only the record hides a password key's value; the stored value is kept as given.
    // isPasswordKey takes mutex_ itself, so it must run before the lock below: the mutex is not
    // recursive.
    record("ConfigService.setConfigValue " + TorviCoreUtils::StringConversion::toUtf8(key) + "=" +
           (isPasswordKey(key) ? std::string("VALUE_HIDDEN")
                               : TorviCoreUtils::StringConversion::toUtf8(value)));
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void ConfigService::addConfigStore(std::shared_ptr<ConfigStore> store) {
    if (!store)
        return;
    // The record is written before the store is inserted. A null store is ignored and not
    // recorded.
    record("ConfigService.addConfigStore " + store->getName());
    std::lock_guard lock(mutex_);
    // Stable: of equal priority, the earlier store is asked first.
    auto at = std::find_if(stores_.begin(), stores_.end(),
                           [&](const auto& s) { return s->getPriority() < store->getPriority(); });
    // Inserted before the first store of strictly lower priority, so stores stay in descending
    // priority. Adding a 3 to stores of priority 5 and 3 gives 5, 3, then the new 3.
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
// Starting and stopping are left to the controller given at construction, with the listener and
// ids passed on unchanged.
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

InstantMessageConversationService::InstantMessageConversationService(
    std::weak_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)) {}

std::string InstantMessageConversationService::getServiceName() const {
    return "InstantMessageConversationService";
}

bool InstantMessageConversationService::startP2PChat(std::string jid) {
    record("InstantMessageConversationService.startP2PChat " + jid);
    // The adapter carries no chat messages of its own (Lync owns chat): it
    // opens the contact's conversation for IMCMD_DESKTOPSHARE_INVITATION.
    sendCommand(jid, 0, std::string());
    // True as soon as the command is queued; a command that is dropped later is not reported back.
    return true;
}

bool InstantMessageConversationService::sendMeetingInvitation(std::string jid, int code,
                                                              std::string content) {
    record("InstantMessageConversationService.sendMeetingInvitation " + jid +
           " code=" + std::to_string(code));
    sendCommand(jid, code, content);
    // Like startP2PChat, answers true once the command is queued.
    return true;
}

void InstantMessageConversationService::sendCommand(const std::string& jid, int code,
                                                    const std::string& content) {
    // When the factory is gone nothing is queued and nothing is logged.
    auto factory = factory_.lock();
    if (!factory)
        return;
    // The chat subset may wait for Lync: it runs on the framework's thread.
    dispatch(*factory, [weak = factory_, jid, code, content] {
        // The feature set and its chat subset are looked up when the task runs, not when it is
        // queued. The task holds only a weak factory and its own copies of the strings.
        auto featureSet = imPresenceFeatureSet(weak);
        auto chat = featureSet ? featureSet->GetP2PChatFeatureSubset() : nullptr;
        // When either is missing, the command is logged as a warning and dropped.
        if (!chat) {
            SERVICES_LOG(FennicLogLevel_Warning, "InstantMessageConversationService::sendCommand",
                         "No chat subset for the command to " + jid);
            return;
        }
        chat->SendInstantMessageCommand(jid, code, content, std::string(), true, nullptr);
    });
}

MeetingService::MeetingService(std::weak_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)) {}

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
    // The request is recorded even when it is refused below.
    record("MeetingService.startInstantMeeting type=" + meetingType +
           " participants=" + (participants ? joined(*participants) : std::string()));
    std::lock_guard lock(mutex_);
    // Only one meeting at a time, and only with a meeting account.
    if (inProgress_ || !hasAccount_)
        return false;
    inProgress_ = true;
    // The number in the join address is 1000 plus the count of meetings started, so the first
    // meeting gets 1001 and the second 1002.
    joinUrl_ = "https://meetings.example.com/join/" + std::to_string(1000 + ++meetings_);
    topic_ = "Instant meeting";
    const std::time_t now = std::time(nullptr);
    char started[32] = "";
    // Local time as "YYYY-MM-DD HH:MM", which fits the 32-byte buffer.
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M", std::localtime(&now));
    startTime_ = started;
    return true;
}
bool MeetingService::inviteToMeeting(std::string jid) {
    std::string content;
    {
        std::lock_guard lock(mutex_);
        if (!inProgress_) {
            record("MeetingService.inviteToMeeting " + jid + " refused: no meeting in progress");
            return false;
        }
        // The invitation is built from the current meeting under the lock and sent after the lock
        // is released.
        content = "<JoinURL>" + joinUrl_ + "</JoinURL><MeetingTopic>" + topic_ +
                  "</MeetingTopic><StartTime>" + startTime_ + "</StartTime>";
    }
    record("MeetingService.inviteToMeeting " + jid);
    auto factory = factory_.lock();
    auto im = factory ? factory->getServiceByType<InstantMessageConversationService>() : nullptr;
    constexpr int kCalendarInviteMore = 143; // IMCMD_CALENDAR_INVITEMORE
    // False when the factory is gone or no InstantMessageConversationService is registered;
    // otherwise the service's answer, which is true once the command is queued.
    return im && im->sendMeetingInvitation(jid, kCalendarInviteMore, content);
}
void MeetingService::setHasMeetingAccount(bool has) {
    std::lock_guard lock(mutex_);
    hasAccount_ = has;
}
void MeetingService::endMeeting() {
    std::lock_guard lock(mutex_);
    // Only the progress flag and the join address are cleared. The topic and start time stay until
    // the next meeting overwrites them, and the account flag is kept.
    inProgress_ = false;
    joinUrl_.clear();
}
std::string MeetingService::joinUrl() const {
    std::lock_guard lock(mutex_);
    return joinUrl_;
}

PresenceService::PresenceService(std::weak_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)) {}

std::string PresenceService::getServiceName() const {
    return "PresenceService";
}

void PresenceService::watchContact(std::shared_ptr<Contact> contact, bool watch) {
    if (!contact)
        return;
    std::string jid = contact->getJid();
    record("PresenceService.watchContact " + jid + " watch=" + (watch ? "1" : "0"));
    {
        std::lock_guard lock(mutex_);
        // Erasing first keeps each JID listed at most once: watching again moves it to the end,
        // and unwatching just removes it.
        std::erase(watched_, jid);
        if (watch)
            watched_.push_back(jid);
    }
    auto factory = factory_.lock();
    auto featureSet = imPresenceFeatureSet(factory_);
    auto subset = featureSet ? featureSet->GetPresenceFeatureSubset() : nullptr;
    // The watched list and the record are updated even without a factory or presence subset;
    // nothing is then asked of Lync.
    if (!factory || !subset)
        return;
    // The presence object is created once per contact, on its first watch with a subset present;
    // unwatching keeps it.
    if (watch && !contact->getPresenceObject()) {
        // The contact's presence object comes from the feature set; what it
        // reports reaches the contact's observers and the records.
        if (auto presence = subset->CreatePresence()) {
            std::weak_ptr<Presence> weak = presence;
            // The observer holds the presence only weakly, so the presence is not kept alive
            // through its own notifier. Each report is recorded with the JID the contact had when
            // it was first watched.
            presence->getNotifiers()->getPresenceNotifier()->addObserver([weak, jid] {
                if (auto current = weak.lock())
                    record(presenceLine(jid, *current));
            });
            contact->setPresenceObject(presence);
        }
    }
    // Watching goes through Lync and may wait for it: on the framework's thread.
    dispatch(*factory, [subset, jid, watch] {
        // The task holds the subset itself, so the subset outlives the feature set lookup. Watch
        // and unwatch requests reach Lync in the order they were queued.
        if (watch)
            subset->StartWatching(jid, false);
        else
            subset->StopWatching(jid, false);
    });
}

// A copy, in the order of the latest watch of each JID.
std::vector<std::string> PresenceService::watchedContacts() const {
    std::lock_guard lock(mutex_);
    return watched_;
}

} // namespace FennicUnified
