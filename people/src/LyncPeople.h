// fennic::person::lync::LyncPeople: the record source over the user's Lync
// contact list, with its predictive and equivalence queries.
#pragma once

#include <fennic/ReadWriteLock.h>
#include <fennic/Task.h>
#include <fennic/ThreadPool.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PersonRecordSource.h>
#include <fennic/person/Searches.h>

#include <LyncBridge/ILyncModelHandler.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fennic::person::lync {

class LyncPersonRecord;

class LyncPeople : public PersonRecordSource {
public:
    // handler: the bridge to read Lync through; null means the process-wide
    // bridge (GetLyncModelHandler).
    explicit LyncPeople(std::string name, LyncBridge::ILyncModelHandler* handler = nullptr);
    ~LyncPeople() override;

    std::string getSourceName() override;
    // Registers the sign-in observer once; the first sign-in whose contact
    // list read succeeds loads the records.
    void start() override;
    void stop() override;
    std::shared_ptr<EquivalenceSearchQuery>
    createEquivalenceSearchQuery(std::shared_ptr<PersonRecord> record) override;
    std::shared_ptr<PersonRecordPredictiveSearch>
    createPersonRecordPredictiveSearch(int searchArgument) override;
    std::shared_ptr<PredictiveSearchQuery>
    createPredictiveSearchQuery(const std::string& searchString, int searchArgument) override;
    virtual bool isLyncSource();
    virtual RecordList findEquivalentRecords(std::shared_ptr<void> unused,
                                             std::shared_ptr<PersonRecord> query);

    void SigninHandler();
    // Every record, in identifier order.
    RecordList getRecords();
    // Keeps an existing record under the identifier.
    void insertRecordForIdentifier(std::string identifier, std::shared_ptr<PersonRecord> record);
    // Every record that matches the search, in identifier order.
    RecordList findMatches(const PersonRecord::SearchText& search);
    // A record of this source has changed what searches compare.
    void recordChanged();

    ThreadPool& getWorkerPool() { return workerPool; }

    // The cleaned form of a contact address: the phone-context suffixes cut
    // off and a leading number (optionally followed by ";...") kept alone.
    static std::string cleanAddress(std::string address);
    // Whether the cleaned address is a bare phone number.
    static bool isBareNumber(const std::string& cleaned);
    // name + ":" + the bare JID of the address.
    static std::string identifierFor(const std::string& sourceName, const std::string& address);
    static std::string identifierFor(const std::string& sourceName, const JID& address);

private:
    // The records in identifier order with the search keys of the Lync
    // records among them, made again after a record has been added or has
    // changed. Records of other kinds are matched through their getters.
    struct SearchList {
        static constexpr uint32_t kNoKeys = UINT32_MAX;
        RecordList records;
        std::vector<uint32_t> keyIndex; // per record: its entry in keys, or kNoKeys
        PersonRecord::SearchKeys keys;
    };
    std::shared_ptr<const SearchList> searchList();

    LyncBridge::ILyncModelHandler* handler();

    ThreadPool workerPool;
    std::map<std::string, std::shared_ptr<PersonRecord>> records;
    ReadWriteLock recordsLock;
    std::string name;
    std::shared_ptr<std::function<void()>> signInObserver;
    std::shared_ptr<void> reservedA;
    std::shared_ptr<void> reservedB;
    LyncBridge::ILyncModelHandler* const handler_;
    Mutex observerMutex_;
    bool loaded_ = false;                          // under observerMutex_
    std::shared_ptr<const SearchList> searchList_; // under recordsLock; empty after a change
};

class LyncPredictiveSearchQuery : public PredictiveSearchQuery {
public:
    LyncPredictiveSearchQuery(std::shared_ptr<PersonRecordSource> source,
                              const std::string& searchString, int searchArgument);
    ~LyncPredictiveSearchQuery() override;
    // Runs the whole search on the caller's thread.
    void start() override;
};

class LyncEquivalenceSearchQuery : public EquivalenceSearchQuery, public Task {
public:
    LyncEquivalenceSearchQuery(std::shared_ptr<PersonRecordSource> source,
                               std::shared_ptr<PersonRecord> record);
    ~LyncEquivalenceSearchQuery() override;
    // Queues the search on the source's pool thread and returns.
    void start() override;
    // A queued or running search always runs to its end.
    void cancel() override;
    void execute() override;

private:
    std::vector<std::shared_ptr<void>> unused_;
    std::shared_ptr<LyncPeople> lyncSource_;
};

} // namespace fennic::person::lync
