// fennic::person::lync::LyncPeople: the Lync contact list as person records,
// its searches, and the exported GetLyncRecordSource.
#include "LyncPeople.h"

#include "LyncLog.h"
#include "LyncPersonRecord.h"

#include <fennic/JID.h>
#include <fennic/PhoneNumber.h>
#include <fennic/person/PersonConstants.h>
#include <fennic/person/PersonError.h>
#include <fennic/person/lync/LyncRecordSource.h>

#include <windows.h>

namespace fennic::person::lync {

namespace {

constexpr const char* kSourcePath = "src\\LyncPeople";
constexpr const char* kQueryPath = "src\\LyncPredictiveSearchQuery";

std::string toUtf8(const std::wstring& text) {
    if (text.empty())
        return std::string();
    const int wideLength = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, narrow.data(), length, nullptr,
                        nullptr);
    return narrow;
}

std::string information(const LyncBridge::LyncContact& contact, int key) {
    auto found = contact.information.find(key);
    return found == contact.information.end() ? std::string() : toUtf8(found->second);
}

const char* numberLabel(int type) {
    switch (type) {
    case LyncInfoType_WorkPhone:
        return "Work";
    case LyncInfoType_HomePhone:
        return "Home";
    case LyncInfoType_MobilePhone:
        return "Mobile";
    default:
        return "Other";
    }
}

// Moves `at` past a run of ASCII digits; false when there is none.
bool skipDigits(const std::string& text, size_t& at) {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    return at > start;
}

// The length of the number a text begins with, 0 when it begins with none:
// an optional '+' and digits, taking in a following " (area) local-number"
// written as in "+1 (555) 123-4567" (each blank optional) when it is whole.
size_t leadingNumber(const std::string& text) {
    size_t at = !text.empty() && text[0] == '+' ? 1 : 0;
    if (!skipDigits(text, at))
        return 0;
    size_t local = at;
    const auto skip = [&](char c) {
        if (local < text.size() && text[local] == c) {
            ++local;
            return true;
        }
        return false;
    };
    skip(' ');
    if (skip('(') && skipDigits(text, local) && skip(')')) {
        skip(' ');
        if (skipDigits(text, local) && skip('-') && skipDigits(text, local))
            return local;
    }
    return at;
}

void cutAt(std::string& text, const char* marker) {
    const size_t at = text.find(marker);
    if (at != std::string::npos)
        text.erase(at);
}

} // namespace

FennicLogger* lyncPeopleLogger() {
    static FennicLogger* const logger = FennicLogger_getLogger("LyncPeople");
    return logger;
}

// --- source ------------------------------------------------------------------------

LyncPeople::LyncPeople(std::string sourceName, LyncBridge::ILyncModelHandler* bridge)
    : PersonRecordSource(0, false), workerPool(1, 1, 60), name(std::move(sourceName)),
      handler_(bridge) {
    LYNC_PEOPLE_INFO(kSourcePath, "fennic::person::lync::LyncPeople::LyncPeople",
                     "LyncPeople::LyncPeople...");
}

LyncPeople::~LyncPeople() = default;

LyncBridge::ILyncModelHandler* LyncPeople::handler() {
    return handler_ ? handler_ : GetLyncModelHandler();
}

std::string LyncPeople::getSourceName() {
    return name;
}

void LyncPeople::start() {
    LYNC_PEOPLE_INFO(kSourcePath, "fennic::person::lync::LyncPeople::start",
                     "LyncPeople::start. LyncPeople setting Lync listeners...");
    std::weak_ptr<std::function<void()>> observer;
    {
        ScopedLock lock(&observerMutex_);
        // Once loaded the list is never read again, whoever starts the source.
        if (signInObserver || loaded_)
            return;
        std::shared_ptr<LyncPeople> self = std::static_pointer_cast<LyncPeople>(shared_from_this());
        signInObserver = std::make_shared<std::function<void()>>([self] { self->SigninHandler(); });
        observer = signInObserver;
    }
    // Outside the lock: when Lync is signed in the bridge calls the observer
    // before this returns.
    handler()->SetSignInHandler(observer);
}

void LyncPeople::stop() {
    LYNC_PEOPLE_INFO(kSourcePath, "fennic::person::lync::LyncPeople::stop", "LyncPeople::stop ");
}

std::string LyncPeople::cleanAddress(std::string address) {
    cutAt(address, ";phone-context=defaultprofile");
    cutAt(address, ";phone-context=dialstring");
    // Only a number that makes up the whole text, or is followed by ";...",
    // stands for the address; "1234@example.com" is a person.
    const size_t length = leadingNumber(address);
    if (length > 0 && (length == address.size() || address[length] == ';'))
        address.resize(length);
    return address;
}

bool LyncPeople::isBareNumber(const std::string& cleaned) {
    size_t at = !cleaned.empty() && cleaned[0] == '+' ? 1 : 0;
    return skipDigits(cleaned, at) && at == cleaned.size();
}

std::string LyncPeople::identifierFor(const std::string& sourceName, const std::string& address) {
    return identifierFor(sourceName, JID(address, ""));
}

std::string LyncPeople::identifierFor(const std::string& sourceName, const JID& address) {
    return sourceName + ":" + address.getBareJid();
}

void LyncPeople::SigninHandler() {
    LYNC_PEOPLE_INFO(kSourcePath, "fennic::person::lync::LyncPeople::SigninHandler",
                     "LyncPeople::Lync signin handler - Lync is now signedin");
    auto contacts = std::make_shared<std::vector<LyncBridge::LyncContact>>();
    const int result = handler()->GetContactList(contacts);
    std::shared_ptr<PersonRecordSource> self = shared_from_this();
    for (const LyncBridge::LyncContact& contact : *contacts) {
        const std::string address = cleanAddress(information(contact, LyncInfoType_Uri));
        if (isBareNumber(address))
            continue;
        const std::string displayName = information(contact, LyncInfoType_DisplayName);
        auto record = std::make_shared<LyncPersonRecord>(displayName, address, self);
        // The record's identifier is the source's name and the bare JID of
        // the cleaned address.
        insertRecordForIdentifier(record->getIdentifier(), record);
        std::vector<std::shared_ptr<PhoneNumber>> numbers;
        if (contact.numbers)
            for (const auto& [type, number] : *contact.numbers)
                numbers.push_back(
                    std::make_shared<PhoneNumber>(toUtf8(number), numberLabel(type), ""));
        record->update(
            information(contact, LyncInfoType_Title),
            information(contact, LyncInfoType_EmailAddress),
            information(contact, LyncInfoType_Text15), information(contact, LyncInfoType_Text16),
            information(contact, LyncInfoType_Text17), information(contact, LyncInfoType_Text37),
            information(contact, LyncInfoType_Text38), std::move(numbers));
    }
    searchList(); // made now rather than at the first keystroke
    if (result == 0) {
        // Loaded: the bridge drops the observer at its next notification. The
        // bridge holds a locked reference while this runs, which keeps the
        // observer (and this source) alive until it returns.
        ScopedLock lock(&observerMutex_);
        loaded_ = true;
        signInObserver.reset();
    }
}

RecordList LyncPeople::getRecords() {
    LYNC_PEOPLE_INFO(kSourcePath, "fennic::person::lync::LyncPeople::getRecords",
                     "LyncPeople::getRecords ");
    RecordList list;
    ReadLock lock(recordsLock);
    list.reserve(records.size());
    for (const auto& entry : records)
        list.push_back(entry.second);
    return list;
}

void LyncPeople::insertRecordForIdentifier(std::string identifier,
                                           std::shared_ptr<PersonRecord> record) {
    LYNC_PEOPLE_INFO(kSourcePath, "fennic::person::lync::LyncPeople::insertRecordForIdentifier",
                     "LyncPeople::insertRecordForIdentifier " << identifier);
    WriteLock lock(recordsLock);
    if (records.emplace(std::move(identifier), std::move(record)).second)
        searchList_.reset();
}

void LyncPeople::recordChanged() {
    WriteLock lock(recordsLock);
    searchList_.reset();
}

std::shared_ptr<const LyncPeople::SearchList> LyncPeople::searchList() {
    {
        ReadLock lock(recordsLock);
        if (searchList_)
            return searchList_;
    }
    // Made under the write lock, so a change that comes meanwhile waits and
    // then drops it again.
    WriteLock lock(recordsLock);
    if (!searchList_) {
        auto list = std::make_shared<SearchList>();
        std::vector<const LyncPersonRecord*> lyncRecords;
        list->records.reserve(records.size());
        list->keyIndex.reserve(records.size());
        for (const auto& entry : records) {
            list->records.push_back(entry.second);
            if (auto lync = dynamic_cast<const LyncPersonRecord*>(entry.second.get())) {
                list->keyIndex.push_back(static_cast<uint32_t>(lyncRecords.size()));
                lyncRecords.push_back(lync);
            } else {
                list->keyIndex.push_back(SearchList::kNoKeys);
            }
        }
        LyncPersonRecord::addSearchKeys(lyncRecords, list->keys);
        searchList_ = std::move(list);
    }
    return searchList_;
}

RecordList LyncPeople::findMatches(const PersonRecord::SearchText& search) {
    // A search reads the records: logged as getRecords logs it.
    LYNC_PEOPLE_INFO(kSourcePath, "fennic::person::lync::LyncPeople::getRecords",
                     "LyncPeople::getRecords ");
    const std::shared_ptr<const SearchList> list = searchList();
    RecordList found;
    for (size_t i = 0; i < list->records.size(); ++i) {
        const uint32_t keys = list->keyIndex[i];
        if (keys != SearchList::kNoKeys ? list->keys.matches(keys, search)
                                        : list->records[i]->matches(search))
            found.push_back(list->records[i]);
    }
    return found;
}

std::shared_ptr<EquivalenceSearchQuery>
LyncPeople::createEquivalenceSearchQuery(std::shared_ptr<PersonRecord> record) {
    return std::make_shared<LyncEquivalenceSearchQuery>(shared_from_this(), std::move(record));
}

std::shared_ptr<PersonRecordPredictiveSearch>
LyncPeople::createPersonRecordPredictiveSearch(int searchArgument) {
    return std::make_shared<PersonRecordPredictiveSearch>(shared_from_this(), searchArgument);
}

std::shared_ptr<PredictiveSearchQuery>
LyncPeople::createPredictiveSearchQuery(const std::string& searchString, int searchArgument) {
    return std::make_shared<LyncPredictiveSearchQuery>(shared_from_this(), searchString,
                                                       searchArgument);
}

bool LyncPeople::isLyncSource() {
    return true;
}

RecordList LyncPeople::findEquivalentRecords(std::shared_ptr<void>,
                                             std::shared_ptr<PersonRecord> query) {
    RecordList found;
    if (!query)
        return found;
    const RecordList all = getRecords();
    const std::shared_ptr<JID> jid = query->getPreferredJid();
    const std::shared_ptr<PhoneNumber> number = query->getPreferredPhoneNumber();
    const std::shared_ptr<EmailAddress> email = query->getPreferredEmail();
    if (jid) {
        for (const auto& record : all)
            if (jid->isEquivalentTo(record->getPreferredJid()))
                found.push_back(record);
    } else if (number) {
        for (const auto& record : all)
            for (const auto& candidate : record->getPhoneNumbers())
                if (number->isEquivalent(candidate))
                    found.push_back(record);
    } else if (email) {
        for (const auto& record : all)
            if (email->isEquivalentTo(record->getPreferredEmail()))
                found.push_back(record);
    }
    return found;
}

// --- predictive query ---------------------------------------------------------------

LyncPredictiveSearchQuery::LyncPredictiveSearchQuery(std::shared_ptr<PersonRecordSource> source,
                                                     const std::string& searchString,
                                                     int searchArgument)
    : PredictiveSearchQuery(std::move(source), searchString, searchArgument) {
    LYNC_PEOPLE_INFO(kQueryPath,
                     "fennic::person::lync::LyncPredictiveSearchQuery::LyncPredictiveSearchQuery",
                     "LyncPredictiveSearchQuery::LyncPredictiveSearchQuery: ");
}

LyncPredictiveSearchQuery::~LyncPredictiveSearchQuery() {
    LYNC_PEOPLE_INFO(kQueryPath,
                     "fennic::person::lync::LyncPredictiveSearchQuery::~LyncPredictiveSearchQuery",
                     "LyncPredictiveSearchQuery::~LyncPredictiveSearchQuery");
}

void LyncPredictiveSearchQuery::start() {
    LYNC_PEOPLE_INFO(kQueryPath, "fennic::person::lync::LyncPredictiveSearchQuery::start",
                     "LyncPredictiveSearchQuery::start - Predictive search started for string "
                         << searchString);
    RecordList found;
    if (auto lyncSource = std::dynamic_pointer_cast<LyncPeople>(source))
        found = lyncSource->findMatches(PersonRecord::SearchText(searchString));
    if (!found.empty())
        notifyRecordsFound(found);
    notifySearchComplete(NoError);
}

// --- equivalence query ------------------------------------------------------------

LyncEquivalenceSearchQuery::LyncEquivalenceSearchQuery(std::shared_ptr<PersonRecordSource> source,
                                                       std::shared_ptr<PersonRecord> record)
    : EquivalenceSearchQuery(source, std::move(record)),
      lyncSource_(std::static_pointer_cast<LyncPeople>(source)) {}

LyncEquivalenceSearchQuery::~LyncEquivalenceSearchQuery() = default;

void LyncEquivalenceSearchQuery::start() {
    // The queued task shares ownership of this query, which holds the source.
    std::shared_ptr<Task> task(shared_from_this(), static_cast<Task*>(this));
    lyncSource_->getWorkerPool().enqueue(std::move(task), false, false);
}

void LyncEquivalenceSearchQuery::cancel() {}

void LyncEquivalenceSearchQuery::execute() {
    RecordList found = lyncSource_->findEquivalentRecords(lyncSource_, record);
    if (!found.empty())
        notifyRecordsFound(std::move(found));
    notifyComplete();
}

} // namespace fennic::person::lync

std::shared_ptr<fennic::person::PersonRecordSource> GetLyncRecordSource() {
    LYNC_PEOPLE_INFO(fennic::person::lync::kSourcePath, "GetLyncRecordSource",
                     "LyncPeople::GetLyncRecordSource...");
    return std::make_shared<fennic::person::lync::LyncPeople>(fennic::person::LyncSourceName);
}
