// The searches a record source answers: fennic::person::EquivalenceSearchQuery
// (records of the same person as a given record), PredictiveSearchQuery
// (records matching typed text) and PersonRecordPredictiveSearch, which
// passes the results of predictive queries on to its own listeners. The
// concrete queries' start belongs to the source.
#pragma once

#include <fennic/Error.h>
#include <fennic/Mutex.h>
#include <fennic/person/Listenable.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fennic::person {

class PersonRecord;
class PersonRecordSource;
class EquivalenceSearchQuery;
class PredictiveSearchQuery;
class PersonRecordPredictiveSearch;

using RecordList = std::vector<std::shared_ptr<PersonRecord>>;

class EquivalenceSearchQueryListener {
public:
    virtual ~EquivalenceSearchQueryListener();
    virtual void onRecordsFound(std::shared_ptr<EquivalenceSearchQuery> query,
                                RecordList records) = 0;
    virtual void onSearchComplete(std::shared_ptr<EquivalenceSearchQuery> query,
                                  RecordList foundRecords) = 0;
};

class PredictiveSearchQueryListener {
public:
    virtual ~PredictiveSearchQueryListener();
    virtual void onRecordsFound(std::shared_ptr<PredictiveSearchQuery> query,
                                const std::string& searchString, const RecordList& records) = 0;
    virtual void onSearchComplete(std::shared_ptr<PredictiveSearchQuery> query,
                                  const std::string& searchString,
                                  std::shared_ptr<Error> error) = 0;
};

class PersonRecordPredictiveSearchListener {
public:
    virtual ~PersonRecordPredictiveSearchListener();
    virtual void onPersonsFound(std::shared_ptr<PersonRecordPredictiveSearch> search,
                                const std::string& searchString, const RecordList& records) = 0;
    virtual void onSearchComplete(std::shared_ptr<PersonRecordPredictiveSearch> search,
                                  const std::string& searchString,
                                  std::shared_ptr<Error> error) = 0;
};

class EquivalenceSearchQuery : public Listenable<EquivalenceSearchQueryListener>,
                               public std::enable_shared_from_this<EquivalenceSearchQuery> {
public:
    EquivalenceSearchQuery(std::shared_ptr<PersonRecordSource> source,
                           std::shared_ptr<PersonRecord> record);
    EquivalenceSearchQuery(const EquivalenceSearchQuery&) = delete;
    EquivalenceSearchQuery& operator=(const EquivalenceSearchQuery&) = delete;

    virtual ~EquivalenceSearchQuery();
    virtual void start() = 0;
    virtual void cancel() = 0;
    virtual void setOption(bool option);
    virtual bool getOption();

    // Adds the records to foundRecords and reports them.
    void notifyRecordsFound(RecordList records);
    // Reports every record found so far.
    void notifyComplete();

protected:
    std::shared_ptr<PersonRecordSource> source;
    std::shared_ptr<PersonRecord> record;
    bool option = false;
    RecordList foundRecords; // written by the one thread that runs the query
};

class PredictiveSearchQuery : public Listenable<PredictiveSearchQueryListener>,
                              public std::enable_shared_from_this<PredictiveSearchQuery> {
public:
    PredictiveSearchQuery(std::shared_ptr<PersonRecordSource> source,
                          const std::string& searchString, int searchArgument);
    PredictiveSearchQuery(const PredictiveSearchQuery&) = delete;
    PredictiveSearchQuery& operator=(const PredictiveSearchQuery&) = delete;

    virtual ~PredictiveSearchQuery();
    virtual void start() = 0;
    virtual void cancel();

    void notifyRecordsFound(const RecordList& records);
    void notifySearchComplete(std::shared_ptr<Error> error);

    const std::string& getSearchString() const { return searchString; }
    bool isCancelled() const { return cancelled; }

protected:
    std::shared_ptr<PersonRecordSource> source;
    std::string searchString;
    int searchArgument;
    bool cancelled = false;
};

class PersonRecordPredictiveSearch
    : public PredictiveSearchQueryListener,
      public Listenable<PersonRecordPredictiveSearchListener>,
      public std::enable_shared_from_this<PersonRecordPredictiveSearch> {
public:
    PersonRecordPredictiveSearch(std::shared_ptr<PersonRecordSource> source, int searchArgument);
    PersonRecordPredictiveSearch(const PersonRecordPredictiveSearch&) = delete;
    PersonRecordPredictiveSearch& operator=(const PersonRecordPredictiveSearch&) = delete;

    ~PersonRecordPredictiveSearch() override;
    void onRecordsFound(std::shared_ptr<PredictiveSearchQuery> query,
                        const std::string& searchString, const RecordList& records) override;
    // Forgets the query and passes its completion on.
    void onSearchComplete(std::shared_ptr<PredictiveSearchQuery> query,
                          const std::string& searchString, std::shared_ptr<Error> error) override;

    void notifyPersonsFound(const std::string& searchString, const RecordList& records);
    void notifySearchComplete(const std::string& searchString, std::shared_ptr<Error> error);

    int getSearchArgument() const { return searchArgument; }

protected:
    using QuerySet = std::set<std::shared_ptr<PredictiveSearchQuery>,
                              std::owner_less<std::shared_ptr<PredictiveSearchQuery>>>;

    std::shared_ptr<PersonRecordSource> source;
    int searchArgument;
    Mutex queriesMutex;
    std::string lastSearchString;
    std::shared_ptr<PredictiveSearchQuery> primaryQuery;
    QuerySet runningQueries;
};

} // namespace fennic::person
