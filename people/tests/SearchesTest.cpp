#include "RecordTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace people_test;

class TestEquivalenceQuery : public EquivalenceSearchQuery {
public:
    using EquivalenceSearchQuery::EquivalenceSearchQuery;
    void start() override {}
    void cancel() override {}
};

class TestPredictiveQuery : public PredictiveSearchQuery {
public:
    using PredictiveSearchQuery::PredictiveSearchQuery;
    void start() override {}
};

struct EquivalenceSpy : EquivalenceSearchQueryListener {
    void onRecordsFound(std::shared_ptr<EquivalenceSearchQuery>, RecordList records) override {
        batches.push_back(identifiers(records));
    }
    void onSearchComplete(std::shared_ptr<EquivalenceSearchQuery>, RecordList all) override {
        complete.push_back(identifiers(all));
    }
    std::vector<std::vector<std::string>> batches, complete;
};

std::shared_ptr<TestRecord> record(const std::string& id) {
    auto r = std::make_shared<TestRecord>(nullptr);
    r->identifier = id;
    return r;
}

TEST(EquivalenceSearchQueryTest, CompletionCarriesEveryReportInOrder) {
    auto query = std::make_shared<TestEquivalenceQuery>(nullptr, nullptr);
    auto spy = std::make_shared<EquivalenceSpy>();
    query->addListener(spy);
    {
        auto gone = std::make_shared<EquivalenceSpy>();
        query->addListener(gone); // expires: skipped with a warning
    }
    query->notifyRecordsFound({record("a"), record("b")});
    query->notifyRecordsFound({record("c"), record("d")});
    query->notifyComplete();
    using V = std::vector<std::string>;
    EXPECT_EQ(spy->batches, (std::vector<V>{{"a", "b"}, {"c", "d"}}));
    EXPECT_EQ(spy->complete, (std::vector<V>{{"a", "b", "c", "d"}}));
}

struct GatherSpy : PersonRecordPredictiveSearchListener {
    void onPersonsFound(std::shared_ptr<PersonRecordPredictiveSearch>, const std::string& text,
                        const RecordList& records) override {
        events.push_back("found " + text + " " + std::to_string(records.size()));
    }
    void onSearchComplete(std::shared_ptr<PersonRecordPredictiveSearch>, const std::string& text,
                          std::shared_ptr<Error>) override {
        events.push_back("complete " + text);
    }
    std::vector<std::string> events;
};

TEST(PersonRecordPredictiveSearchTest, PassesEveryQueryResultOn) {
    auto search = std::make_shared<PersonRecordPredictiveSearch>(nullptr, 1);
    auto spy = std::make_shared<GatherSpy>();
    search->addListener(spy);
    auto query = std::make_shared<TestPredictiveQuery>(nullptr, "al", 1);
    query->addListener(search);
    query->notifyRecordsFound({record("a")});
    query->notifySearchComplete(nullptr); // a query the search never held
    query->cancel();
    EXPECT_TRUE(query->isCancelled());
    query->notifySearchComplete(nullptr); // cancelling suppresses nothing
    EXPECT_EQ(spy->events, (std::vector<std::string>{"found al 1", "complete al", "complete al"}));
}

} // namespace
