// The search bases: equivalence and predictive queries and the predictive
// search that gathers query results for the contact service.
#include <fennic/person/PersonRecordSource.h>
#include <fennic/person/Searches.h>

#include "PersonLog.h"

namespace fennic::person {

namespace {

// The warning of a listener that went away without removing itself, under
// the caller's function and line (the default argument is read where the
// call is).
void expiredListener(const char* function, const void* notifier, int line = __builtin_LINE()) {
    // Level 3 is passed explicitly, while the line number comes from the caller through the
    // default argument, so the message points at the notify method that found the expired
    // listener.
    PERSON_LOG_AT(3, line, function,
                  "(%p) listerner expired without removing itself.", notifier);
}

} // namespace

EquivalenceSearchQueryListener::~EquivalenceSearchQueryListener() = default;
PredictiveSearchQueryListener::~PredictiveSearchQueryListener() = default;
PersonRecordPredictiveSearchListener::~PersonRecordPredictiveSearchListener() = default;

// --- equivalence ---------------------------------------------------------------

EquivalenceSearchQuery::EquivalenceSearchQuery(std::shared_ptr<PersonRecordSource> querySource,
                                               std::shared_ptr<PersonRecord> queryRecord)
    : source(std::move(querySource)), record(std::move(queryRecord)) {}

EquivalenceSearchQuery::~EquivalenceSearchQuery() = default;

void EquivalenceSearchQuery::setOption(bool value) {
    option = value;
}

bool EquivalenceSearchQuery::getOption() {
    return option;
}

// Takes the batch by value. It is appended to foundRecords first, so a listener called below
// already sees this batch included in the totals.
void EquivalenceSearchQuery::notifyRecordsFound(RecordList records) {
    // foundRecords grows across every call and is never cleared here, so notifyComplete reports
    // the union of all batches in arrival order.
    foundRecords.insert(foundRecords.end(), records.begin(), records.end());
    // shared_from_this needs the query to be owned by a std::shared_ptr, or it throws
    // std::bad_weak_ptr. The strong reference keeps the query alive while listeners run, even if
    // one of them drops its own reference.
    std::shared_ptr<EquivalenceSearchQuery> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<EquivalenceSearchQueryListener>& listener) {
            // Listeners get only the current batch here. The accumulated list goes out at
            // completion.
            listener->onRecordsFound(self, records);
        },
        [&] {
            // The second callback runs for a listener that expired without removing itself, and
            // only logs a warning.
            expiredListener("fennic::person::EquivalenceSearchQuery::notifyRecordsFound", this);
        });
}

void EquivalenceSearchQuery::notifyComplete() {
    std::shared_ptr<EquivalenceSearchQuery> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<EquivalenceSearchQueryListener>& listener) {
            // Passes the whole accumulated list, not the last batch.
            listener->onSearchComplete(self, foundRecords);
        },
        [&] { expiredListener("fennic::person::EquivalenceSearchQuery::notifyComplete", this); });
}

// --- predictive ----------------------------------------------------------------

PredictiveSearchQuery::PredictiveSearchQuery(std::shared_ptr<PersonRecordSource> querySource,
                                             const std::string& text, int argument)
    : source(std::move(querySource)), searchString(text), searchArgument(argument) {
    // A null source is traced as an empty name rather than dereferenced.
    PERSON_TRACE("fennic::person::PredictiveSearchQuery::PredictiveSearchQuery",
                 "(%p) source=%s, string2search=%s", static_cast<void*>(this),
                 source ? source->getSourceName().c_str() : "", searchString.c_str());
}

PredictiveSearchQuery::~PredictiveSearchQuery() {
    PERSON_TRACE("fennic::person::PredictiveSearchQuery::~PredictiveSearchQuery", "(%p) enter",
                 static_cast<void*>(this));
}

// Only records the request in a flag. Neither notify method below consults it before calling
// listeners.
void PredictiveSearchQuery::cancel() {
    cancelled = true;
}

void PredictiveSearchQuery::notifyRecordsFound(const RecordList& records) {
    // One static name serves both the trace lines and the expired-listener warning.
    static const char* const function = "fennic::person::PredictiveSearchQuery::notifyRecordsFound";
    PERSON_TRACE(function, "(%p) %d records found. Notify %d listeners", static_cast<void*>(this),
                 static_cast<int>(records.size()), static_cast<int>(listenerCount()));
    std::shared_ptr<PredictiveSearchQuery> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<PredictiveSearchQueryListener>& listener) {
            PERSON_TRACE(function, "(%p) notify listener listener %p", static_cast<void*>(this),
                         static_cast<void*>(listener.get()));
            // Each listener also receives searchString, so a listener shared by several queries
            // can tell their results apart.
            listener->onRecordsFound(self, searchString, records);
        },
        [&] { expiredListener(function, this); });
}

void PredictiveSearchQuery::notifySearchComplete(std::shared_ptr<Error> error) {
    static const char* const function =
        "fennic::person::PredictiveSearchQuery::notifySearchComplete";
    PERSON_TRACE(function, "(%p) notify %d listeners", static_cast<void*>(this),
                 static_cast<int>(listenerCount()));
    std::shared_ptr<PredictiveSearchQuery> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<PredictiveSearchQueryListener>& listener) {
            PERSON_TRACE(function, "(%p) notify listener %p", static_cast<void*>(this),
                         static_cast<void*>(listener.get()));
            // The same error pointer, possibly null, is handed to every listener.
            listener->onSearchComplete(self, searchString, error);
        },
        [&] { expiredListener(function, this); });
}

// --- gathering search --------------------------------------------------------------

PersonRecordPredictiveSearch::PersonRecordPredictiveSearch(
    std::shared_ptr<PersonRecordSource> searchSource, int argument)
    : source(std::move(searchSource)), searchArgument(argument) {}

PersonRecordPredictiveSearch::~PersonRecordPredictiveSearch() = default;

// The query argument is ignored, and each batch is forwarded under its search string unchanged.
void PersonRecordPredictiveSearch::onRecordsFound(std::shared_ptr<PredictiveSearchQuery>,
                                                  const std::string& searchString,
                                                  const RecordList& records) {
    notifyPersonsFound(searchString, records);
}

// Runs once per finished query. The query's bookkeeping entry is dropped under queriesMutex before
// listeners are told.
void PersonRecordPredictiveSearch::onSearchComplete(std::shared_ptr<PredictiveSearchQuery> query,
                                                    const std::string& searchString,
                                                    std::shared_ptr<Error> error) {
    {
        // The inner scope releases queriesMutex before notifySearchComplete, so listener callbacks
        // never run while it is held.
        ScopedLock lock(&queriesMutex);
        // The primary query is reset to PersonRecordSource::EmptyPredictiveSearchQuery instead of
        // being erased, so primaryQuery always holds some query object. Any other finished query
        // is removed from runningQueries.
        if (primaryQuery == query)
            primaryQuery = PersonRecordSource::EmptyPredictiveSearchQuery;
        else
            runningQueries.erase(query);
    }
    // Completion is forwarded for every finished query, primary or not. A listener may therefore
    // see several completions, one per search string.
    notifySearchComplete(searchString, error);
}

void PersonRecordPredictiveSearch::notifyPersonsFound(const std::string& searchString,
                                                      const RecordList& records) {
    static const char* const function =
        "fennic::person::PersonRecordPredictiveSearch::notifyPersonsFound";
    // As with the queries, the strong self reference keeps the search alive across callbacks and
    // is passed to each listener.
    std::shared_ptr<PersonRecordPredictiveSearch> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<PersonRecordPredictiveSearchListener>& listener) {
            PERSON_TRACE(function, "(%p) Notify listener %p", static_cast<void*>(this),
                         static_cast<void*>(listener.get()));
            // Records arrive exactly as the underlying query produced them, with no merging across
            // queries.
            listener->onPersonsFound(self, searchString, records);
        },
        [&] { expiredListener(function, this); });
}

void PersonRecordPredictiveSearch::notifySearchComplete(const std::string& searchString,
                                                        std::shared_ptr<Error> error) {
    static const char* const function =
        "fennic::person::PersonRecordPredictiveSearch::notifySearchComplete";
    std::shared_ptr<PersonRecordPredictiveSearch> self = shared_from_this();
    forEachListener(
        [&](const std::shared_ptr<PersonRecordPredictiveSearchListener>& listener) {
            PERSON_TRACE(function, "(%p) Notify listener %p", static_cast<void*>(this),
                         static_cast<void*>(listener.get()));
            // The error from the finished query is relayed as is, so a null error means that query
            // ended without one.
            listener->onSearchComplete(self, searchString, error);
        },
        [&] { expiredListener(function, this); });
}

} // namespace fennic::person
