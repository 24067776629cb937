// Predictive searches of the Lync source on several threads while the
// contact list loads and records change: each search answers in identifier
// order, and once the load is over every search finds every match.
#include "FakeLyncHandler.h"
#include "LyncPeople.h"
#include "LyncPersonRecord.h"

#include <fennic/person/Searches.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using fennic::person::PredictiveSearchQuery;
using fennic::person::PredictiveSearchQueryListener;
using fennic::person::RecordList;
using fennic::person::lync::LyncPeople;
using fennic::person::lync::LyncPersonRecord;
using people_test::FakeLyncHandler;

// Keeps the last list handed to onRecordsFound; a later call replaces an earlier one, and
// completion is ignored, so only the final set of matches is checked.
struct Found : PredictiveSearchQueryListener {
    void onRecordsFound(std::shared_ptr<PredictiveSearchQuery>, const std::string&,
                        const RecordList& found) override {
        records = found;
    }
    void onSearchComplete(std::shared_ptr<PredictiveSearchQuery>, const std::string&,
                          std::shared_ptr<fennic::Error>) override {}
    RecordList records;
};

// Runs one predictive search and returns what the listener holds right after start() returns;
// matches reported only later are missed, and an empty list comes back.
RecordList search(LyncPeople& source, const char* text) {
    auto listener = std::make_shared<Found>();
    auto query = source.createPredictiveSearchQuery(text, 0);
    query->addListener(listener);
    query->start();
    return listener->records;
}

// True when no record's identifier is greater than the next one's; empty and single-record lists
// count as ordered.
bool inIdentifierOrder(const RecordList& records) {
    return std::is_sorted(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a->getIdentifier() < b->getIdentifier();
    });
}

TEST(LyncSearchThreads, SearchesWhileTheListLoadsAndRecordsChange) {
    constexpr int kContacts = 300;
    FakeLyncHandler::Contacts contacts;
    // Each contact is named Olga userN with userN addresses, so olga and u match all 300, and
    // user1 matches those whose number starts with 1.
    for (int i = 0; i < kContacts; ++i) {
        const std::wstring user = L"user" + std::to_wstring(i);
        contacts.push_back(FakeLyncHandler::contact(user + L"@example.com", L"Olga " + user,
                                                    user + L"@corp.example"));
    }
    FakeLyncHandler bridge;
    bridge.setContacts(contacts);
    bridge.signIn();
    auto source = std::make_shared<LyncPeople>("Lync", &bridge);

    std::atomic<bool> loaded{false};
    std::atomic<int> unordered{0};
    std::vector<std::thread> searchers;
    for (const char* text : {"olga", "user1", "u"})
        searchers.emplace_back([&, text] {
            do {
                if (!inIdentifierOrder(search(*source, text)))
                    ++unordered;
            } while (!loaded);
        });
    // Records that change after the load, beside the searches.
    std::thread changer([&] {
        // Late records are added only after start() has returned, so they change the list while
        // the last searches may still be reading it.
        while (!loaded)
            std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
            auto record = std::make_shared<LyncPersonRecord>(
                "Late " + std::to_string(i), "late" + std::to_string(i) + "@example.com", source);
            source->insertRecordForIdentifier(record->getIdentifier(), record);
            // update gives each late record an olga.late address, which is how all 50 join the
            // olga results.
            record->update("", "olga.late" + std::to_string(i) + "@corp.example", "", "", "", "",
                           "", {});
        }
    });
    source->start();
    loaded = true;
    changer.join();
    for (auto& searcher : searchers)
        searcher.join();

    EXPECT_EQ(unordered, 0);
    // Every late record matches olga through its updated address and late through its name and
    // first address, so olga finds 300 + 50 = 350.
    EXPECT_EQ(search(*source, "olga").size(), size_t(kContacts + 50));
    EXPECT_EQ(search(*source, "user1").size(), 111u); // user1, user10-19, user100-199
    EXPECT_EQ(search(*source, "late").size(), 50u);
}

} // namespace
