// fennic::person::PersonRecord: listeners, photo requests, the dump and the
// predictive match shared by every record.
#include <fennic/StringUtils.h>
#include <fennic/person/PersonConstants.h>
#include <fennic/person/PersonError.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PersonRecordSource.h>

#include "PersonLog.h"

#include <windows.h>

#include <algorithm>
#include <sstream>

namespace fennic::person {

namespace {

// FILETIME counts 100-nanosecond ticks from its own epoch; this is the tick count at the Unix
// epoch.
constexpr int64_t kFileTimeTo1970 = 116444736000000000LL;

// Null means the system clock; a non-null function replaces the time for every Timestamp::now
// call.
std::atomic<Timestamp::Clock> clockOverride{nullptr};

int64_t systemMicroseconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // Subtracting the epoch offset gives ticks since the Unix epoch, and dividing by 10 gives
    // microseconds, truncating. For example, an offset plus 25 ticks gives 2.
    return (ticks - kFileTimeTo1970) / 10;
}

// Most texts a search meets differ at their first byte, which is compared
// before the rest.
bool beginsWith(std::string_view text, std::string_view prefix) {
    const size_t length = prefix.size();
    if (length > text.size())
        return false;
    if (length == 0)
        return true;
    // For example, beginsWith("anna", "an"): length 2 is not more than 4, 'a' equals 'a', then
    // compare(1, 1, "n") is 0, so the result is true.
    return text[0] == prefix[0] && text.compare(1, length - 1, prefix.substr(1)) == 0;
}

} // namespace

Timestamp Timestamp::now() {
    // Acquire pairs with the release store in setClock, so a clock set on one thread is seen by
    // now on another.
    const Clock clock = clockOverride.load(std::memory_order_acquire);
    return Timestamp(clock ? clock() : systemMicroseconds());
}

void Timestamp::setClock(Clock clock) {
    clockOverride.store(clock, std::memory_order_release);
}

PersonRecordListener::~PersonRecordListener() = default;

// Static, so one lock serves the pending lists of every record;
// notifyListenersPersonRecordDidChange also clears equivalenceText under it.
ReadWriteLock PersonRecord::pendingPhotoDownloadsLock;

// All of these Empty values are default-constructed, so each is a null pointer.
const std::shared_ptr<ContactName> PersonRecord::EmptyName;
const std::shared_ptr<PhoneNumber> PersonRecord::EmptyPhoneNumber;
const std::shared_ptr<JID> PersonRecord::EmptyJid;
const std::shared_ptr<EmailAddress> PersonRecord::EmptyEmail;
const std::shared_ptr<void> PersonRecord::EmptyAttributeA;
const std::shared_ptr<void> PersonRecord::EmptyAttributeB;
const std::shared_ptr<void> PersonRecord::EmptyAttributeC;

PersonRecord::PersonRecord(std::shared_ptr<PersonRecordSource> recordSource)
    : source(recordSource), nextPhotoRetryTime(Timestamp::now().microseconds) {}

PersonRecord::~PersonRecord() = default;

void PersonRecord::onDialPlanChanged() {
    // Only records with phone numbers are reported, and the change is always reported as an
    // equivalence change.
    if (!getPhoneNumbers().empty())
        notifyListenersPersonRecordDidChange(true);
}

void PersonRecord::noOpHookA() {}
std::shared_ptr<ContactName> PersonRecord::getName() {
    return EmptyName;
}
std::string PersonRecord::getDisplayName() {
    std::shared_ptr<ContactName> name = getName();
    return name ? name->getDisplayName() : std::string();
}
std::string PersonRecord::getOrganization() {
    return std::string();
}
std::string PersonRecord::getEmployeeNumber() {
    return std::string();
}
std::string PersonRecord::getTitle() {
    return std::string();
}
std::shared_ptr<PhoneNumber> PersonRecord::getPreferredPhoneNumber() {
    std::vector<std::shared_ptr<PhoneNumber>> numbers = getPhoneNumbers();
    // The base class derives the preferred value from the list getter, so a subclass that
    // overrides only the list still gets the first entry, or null.
    return numbers.empty() ? EmptyPhoneNumber : numbers.front();
}
std::vector<std::shared_ptr<PhoneNumber>> PersonRecord::getPhoneNumbers() {
    return {};
}
std::shared_ptr<JID> PersonRecord::getPreferredJid() {
    std::vector<std::shared_ptr<JID>> jids = getJids();
    return jids.empty() ? EmptyJid : jids.front();
}
std::vector<std::shared_ptr<JID>> PersonRecord::getJids() {
    return {};
}
std::shared_ptr<EmailAddress> PersonRecord::getPreferredEmail() {
    std::vector<std::shared_ptr<EmailAddress>> emails = getEmails();
    return emails.empty() ? EmptyEmail : emails.front();
}
std::vector<std::shared_ptr<EmailAddress>> PersonRecord::getEmails() {
    return {};
}
std::shared_ptr<void> PersonRecord::getOpaqueAttributeA() {
    return EmptyAttributeA;
}
std::shared_ptr<void> PersonRecord::getOpaqueAttributeB() {
    return EmptyAttributeB;
}
std::string PersonRecord::getPhotoUrl() {
    return std::string();
}
std::string PersonRecord::getPhotoCacheKey() {
    // With no cache key of its own, the record's identifier serves as the key.
    return photoCacheKey.empty() ? getIdentifier() : photoCacheKey;
}

void PersonRecord::downloadPhoto(bool forceDownload, const std::string& representation) {
    static const char* const function = "fennic::person::PersonRecord::downloadPhoto";
    // At most once per retry period a request that never reported back
    // stops blocking new ones.
    const int64_t now = Timestamp::now().microseconds;
    int64_t retryAt = nextPhotoRetryTime.load();
    // compare_exchange_strong lets only one caller move the retry time forward, so at most one
    // reset happens per period. For example, a call at time t with retryAt before t sets the next
    // possible reset to t plus kPhotoRetryMicroseconds.
    if (now > retryAt &&
        nextPhotoRetryTime.compare_exchange_strong(retryAt, now + kPhotoRetryMicroseconds)) {
        // Removes at most one entry: the first that equals representation or RefreshAllPhotos.
        resetPendingPhotoDownloads(representation);
        PERSON_DEBUG(function,
                     "downloadPhoto task still in pending state, reset it for representation: %s",
                     representation.c_str());
    }
    // Any pending entry, for any representation, blocks a new request. This check comes before the
    // URL check, so a record without a URL gets no failure callback while something is pending.
    if (hasPendingPhotoDownloads()) {
        PERSON_DEBUG(function, "is photo downlaod in progress, return directly.");
        return;
    }
    if (!hasPhotoUrl()) {
        // This also clears the pending entry for representation before listeners are called.
        notifyListenersPhotoDownloadComplete(nullptr, representation,
                                             PersonError::PhotoDownloadFailed, std::string());
        return;
    }
    // Fails when another caller has set the same representation since the check above.
    if (!setPendingPhotoDownloads(representation)) {
        PERSON_DEBUG(function,
                     "Record %s already has pending photo download request from the server at "
                     "the moment. Cancelling the current request %p",
                     getIdentifier().c_str(), static_cast<void*>(this));
        return;
    }
    // If the source is gone, the entry set above stays pending until a completion or a
    // retry-period reset removes it.
    if (std::shared_ptr<PersonRecordSource> recordSource = source.lock()) {
        PERSON_DEBUG(function, "Downloading photo from source: %s",
                     recordSource->getSourceName().c_str());
        PERSON_DEBUG(function, "Record count from source: %d", recordSource->getRecordCount());
        // shared_from_this requires that the record is owned by a shared_ptr; otherwise it throws
        // std::bad_weak_ptr.
        recordSource->downloadPhoto(shared_from_this(), forceDownload, representation);
        PERSON_DEBUG(function, "Finished calling downloadPhoto on source: %s",
                     recordSource->getSourceName().c_str());
    }
}

bool PersonRecord::hasPhotoUrl() {
    return !getPhotoUrl().empty();
}

bool PersonRecord::hasCachedPhoto(const std::string& representation) {
    std::shared_ptr<PersonRecordSource> recordSource = source.lock();
    return recordSource && recordSource->hasCachedPhotoUrl(shared_from_this(), representation);
}

void PersonRecord::refreshAllPhotos() {
    if (hasPendingPhotoDownloads())
        return;
    // The RefreshAllPhotos entry matches any representation in resetPendingPhotoDownloads, so the
    // next completion for any representation clears it.
    setPendingPhotoDownloads(FieldKey::RefreshAllPhotos);
    if (std::shared_ptr<PersonRecordSource> recordSource = source.lock()) {
        PERSON_DEBUG("fennic::person::PersonRecord::refreshAllPhotos",
                     "Refreshing photo for all representations");
        recordSource->enqueueRefreshAllPhotos(shared_from_this());
    }
}

bool PersonRecord::isPhotoCacheItemExpired() {
    PERSON_TRACE("fennic::person::PersonRecord::isPhotoCacheItemExpired",
                 "Check the current person record is expire or not");
    std::shared_ptr<PersonRecordSource> recordSource = source.lock();
    // False when the source no longer exists.
    return recordSource && recordSource->isPhotoCacheItemExpired(shared_from_this());
}

std::shared_ptr<void> PersonRecord::getOpaqueAttributeC() {
    return EmptyAttributeC;
}
bool PersonRecord::isFlagA() {
    return false;
}
bool PersonRecord::isFlagB(int) {
    return false;
}
void PersonRecord::setMarked() {
    marked = true;
}
bool PersonRecord::isMarked() {
    return marked;
}
bool PersonRecord::isSourceFlagged() {
    std::shared_ptr<PersonRecordSource> recordSource = source.lock();
    return recordSource && recordSource->isSourceFlagged();
}
bool PersonRecord::isFlagC() {
    return false;
}
bool PersonRecord::isFlagD() {
    return false;
}
void PersonRecord::noOpHookB() {}
void PersonRecord::noOpHookC() {}

void PersonRecord::notifyListenersPersonRecordDidChange(bool equivalenceAttributesChanged) {
    static const char* const function =
        "fennic::person::PersonRecord::notifyListenersPersonRecordDidChange";
    if (equivalenceAttributesChanged) {
        PERSON_TRACE(function, "Record with equivalence attribute change: %s",
                     toString(true).c_str());
        // Clearing the cached equivalence text after a change to equivalence attributes ensures it
        // is not used again in its old form.
        WriteLock lock(pendingPhotoDownloadsLock);
        equivalenceText.clear();
    }
    // Holds a strong reference, so the record stays alive while listeners run even if one of them
    // drops its own.
    std::shared_ptr<PersonRecord> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<PersonRecordListener>& listener) {
            listener->onPersonRecordDidChange(self, equivalenceAttributesChanged);
        },
        [&] {
            PERSON_LOG(3, function, "(%p) listerner expired without removing itself.",
                       static_cast<void*>(this));
        });
}

void PersonRecord::notifyListenersPhotoDownloadComplete(std::shared_ptr<Data>,
                                                        const std::string& representation,
                                                        std::shared_ptr<Error> error,
                                                        const std::string& photoPath) {
    static const char* const function =
        "fennic::person::PersonRecord::notifyListenersPhotoDownloadComplete";
    // Cleared before listeners run, so a listener may start a new download for the same
    // representation from its callback.
    resetPendingPhotoDownloads(representation);
    std::shared_ptr<PersonRecord> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<PersonRecordListener>& listener) {
            listener->onPhotoDownloadComplete(self, photoPath, representation, error);
            PERSON_TRACE(function, "(%p) notify listener %p", static_cast<void*>(this),
                         static_cast<void*>(listener.get()));
        },
        [&] {
            PERSON_LOG(3, function, "(%p) listener expired without removing itself.",
                       static_cast<void*>(this));
        });
}

void PersonRecord::notifyListenersPhotoCacheExpired() {
    static const char* const function =
        "fennic::person::PersonRecord::notifyListenersPhotoCacheExpired";
    // Set before notifying, so listeners that query the record already see the expired state.
    photoCacheExpired = true;
    std::shared_ptr<PersonRecord> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<PersonRecordListener>& listener) {
            listener->onPhotoCacheExpired(self);
            PERSON_TRACE(function, "(%p) notify listener %p", static_cast<void*>(this),
                         static_cast<void*>(listener.get()));
        },
        [&] {
            PERSON_LOG(3, function, "(%p) listerner expired without removing itself.",
                       static_cast<void*>(this));
        });
}

void PersonRecord::resetPendingPhotoDownloads(const std::string& representation) {
    static const char* const function = "fennic::person::PersonRecord::resetPendingPhotoDownloads";
    bool found = false;
    {
        WriteLock lock(pendingPhotoDownloadsLock);
        auto entry =
            std::find_if(pendingPhotoDownloads.begin(), pendingPhotoDownloads.end(),
                         [&](const std::string& name) {
                             // For example, with pending {"large", RefreshAllPhotos},
                             // reset("small") removes RefreshAllPhotos, and reset("large") removes
                             // "large" because it comes first.
                             return name == representation || name == FieldKey::RefreshAllPhotos;
                         });
        if (entry != pendingPhotoDownloads.end()) {
            pendingPhotoDownloads.erase(entry);
            found = true;
        }
    }
    if (found)
        PERSON_TRACE(function, "(%p) Reset pending photo download for representation=%s",
                     static_cast<void*>(this), representation.c_str());
    else
        PERSON_TRACE(function, "(%p) No Pending Photo Downloads for representation=%s",
                     static_cast<void*>(this), representation.c_str());
}

bool PersonRecord::setPendingPhotoDownloads(const std::string& representation) {
    {
        WriteLock lock(pendingPhotoDownloadsLock);
        // Refuses only a duplicate of the same text; different representations can be pending
        // together, although downloadPhoto waits while any entry is pending.
        if (std::find(pendingPhotoDownloads.begin(), pendingPhotoDownloads.end(), representation) !=
            pendingPhotoDownloads.end())
            return false;
        pendingPhotoDownloads.push_back(representation);
    }
    PERSON_TRACE("fennic::person::PersonRecord::setPendingPhotoDownloads",
                 "(%p) 1 Pending Photo Download for representation=%s", static_cast<void*>(this),
                 representation.c_str());
    return true;
}

bool PersonRecord::hasPendingPhotoDownloads() {
    ReadLock lock(pendingPhotoDownloadsLock);
    return !pendingPhotoDownloads.empty();
}

std::vector<std::string> PersonRecord::getPendingPhotoDownloads() {
    ReadLock lock(pendingPhotoDownloadsLock);
    return pendingPhotoDownloads;
}

namespace {

template <class T, class Print>
void dumpList(std::ostream& text, const std::vector<std::shared_ptr<T>>& items, Print print) {
    // An empty list writes nothing at all. A null item leaves an empty slot between commas, as in
    // " [a, , c]".
    if (items.empty())
        return;
    text << " [";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            text << ", ";
        if (items[i])
            print(*items[i]);
    }
    text << "]";
}

} // namespace

std::string PersonRecord::toString(bool verbose) {
    std::ostringstream text;
    // The output looks like "<PersonRecord: 0x...> Ann Lee (Lync:ann@x)", followed in verbose mode
    // by bracketed e-mail, JID and phone lists.
    text << "<PersonRecord: " << static_cast<const void*>(this) << "> ";
    if (std::shared_ptr<ContactName> name = getName())
        text << name->getDisplayName() << " ";
    text << "(" << getIdentifier() << ")";
    if (verbose) {
        dumpList(text, getEmails(), [&](const EmailAddress& e) { text << e.getAddress(); });
        dumpList(text, getJids(), [&](const JID& j) { text << j.getText(); });
        dumpList(text, getPhoneNumbers(), [&](const PhoneNumber& n) {
            text << n.getNumber();
            const std::string uri = n.getDisplaySipUri();
            if (!uri.empty())
                text << "(" << uri << ")";
        });
    }
    return text.str();
}

PersonRecord::SearchText::SearchText(const std::string& searchString)
    : lower(StringUtils::utf8StringToLower(searchString)),
      tokens(StringUtils::splitByLength(lower, " ", true)) {}

void PersonRecord::SearchKeys::addText(const std::string& text) {
    // All texts are stored in one string, and ends_ keeps the end offset of each. For example,
    // adding "Ann" then "Lee" gives texts_ "annlee" and ends_ {3, 6}.
    texts_ += StringUtils::utf8StringToLower(text);
    ends_.push_back(static_cast<uint32_t>(texts_.size()));
}

inline std::string_view PersonRecord::SearchKeys::text(uint32_t index) const {
    // For the example above, text(1) begins at ends_[0] = 3 and has length 6 - 3 = 3, which gives
    // "lee".
    const uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(texts_.data() + begin, ends_[index] - begin);
}

void PersonRecord::SearchKeys::add(const ContactName* name,
                                   const std::vector<std::shared_ptr<JID>>& jids,
                                   const std::vector<std::shared_ptr<EmailAddress>>& emails) {
    const auto first = static_cast<uint32_t>(ends_.size());
    // A name always adds exactly five texts, in the order full, last, first, middle, nick,
    // including empty ones. matches depends on this layout: the full name at firstText, the parts
    // at +1 to +4, and then a skip of 5.
    if (name) {
        addText(name->getFullName());
        addText(name->getLastName());
        addText(name->getFirstName());
        addText(name->getMiddleName());
        addText(name->getNickname());
    }
    for (const std::shared_ptr<JID>& jid : jids)
        if (jid)
            addText(jid->getText());
    for (const std::shared_ptr<EmailAddress>& email : emails)
        if (email)
            addText(email->getAddress());
    // Each entry records the range [first, end) of its texts and whether the first five belong to
    // a name.
    records_.push_back({first, static_cast<uint32_t>(ends_.size()), name != nullptr});
}

bool PersonRecord::SearchKeys::matches(size_t index, const SearchText& search) const {
    // The typed text is lower-cased too, so capitals find every field.
    const std::string_view typed = search.lower;
    // An empty search never matches, even a record with empty fields that any prefix would begin.
    if (typed.empty())
        return false;
    const Entry& entry = records_[index];
    uint32_t next = entry.firstText;
    if (entry.hasName) {
        if (beginsWith(text(next), typed))
            return true;
        // Each token (longest first) must begin a different name part
        // (last, first, middle, nick); a token that no free part begins
        // leaves the name unmatched.
        const uint32_t parts = next + 1;
        bool used[4] = {false, false, false, false};
        bool all = true;
        for (const std::string& token : search.tokens) {
            int part = 0;
            // Each token takes the first free part it begins, in the order last, first, middle,
            // nick. For example, tokens "jo" and "sm" against John Smith: "jo" skips "smith" and
            // takes "john", then "sm" takes "smith", so the name matches. With no tokens, all
            // stays true and the name matches.
            while (part < 4 && (used[part] || !beginsWith(text(parts + part), token)))
                ++part;
            if (part == 4) {
                all = false;
                break;
            }
            used[part] = true;
        }
        if (all)
            return true;
        // Skips the five name texts so the loop below sees only JIDs and e-mail addresses.
        next += 5;
    }
    // The JIDs and e-mail addresses.
    for (; next < entry.endText; ++next)
        if (beginsWith(text(next), typed))
            return true;
    return false;
}

bool PersonRecord::matches(const std::string& searchString) {
    // An empty string is refused before it is lower-cased.
    if (searchString.empty())
        return false;
    return matches(SearchText(searchString));
}

bool PersonRecord::matches(const SearchText& search) {
    if (search.lower.empty())
        return false;
    SearchKeys keys;
    // Builds new keys on every call, reading the record through its getters. The only entry is the
    // one added here, at index 0.
    keys.add(getName().get(), getJids(), getEmails());
    return keys.matches(0, search);
}

} // namespace fennic::person
