#include "FakeLyncHandler.h"
#include "LyncPeople.h"
#include "LyncPersonRecord.h"
#include "RecordTestSupport.h"

#include <fennic/person/PersonError.h>
#include <fennic/person/lync/LyncRecordSource.h>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace people_test;
using fennic::person::lync::LyncPeople;
using fennic::person::lync::LyncPersonRecord;

FakeLyncHandler::Contacts threeContacts() {
    return {FakeLyncHandler::contact(L"blue@example.com", L"Blue Sky", L"blue@corp.example",
                                     {{LyncInfoType_MobilePhone, L"+15550001"},
                                      {LyncInfoType_OtherPhone, L"+15550002"}}),
            FakeLyncHandler::contact(L"+15551234;phone-context=dialstring"),
            FakeLyncHandler::contact(L"red@example.com", L"Red Sun", L"b.red@corp.example",
                                     {{LyncInfoType_WorkPhone, L"+15559999"}})};
}

class LyncPeopleFixture : public ::testing::Test {
protected:
    FakeLyncHandler bridge;
    std::shared_ptr<LyncPeople> source = std::make_shared<LyncPeople>("Lync", &bridge);

    void TearDown() override { source.reset(); }
};

// Contacts that the bridge lists as signed in, so start() loads them at once.
class SignedInFixture : public LyncPeopleFixture {
protected:
    void SetUp() override {
        bridge.setContacts(threeContacts());
        bridge.signIn();
        source->start();
    }
};

TEST_F(SignedInFixture, StartLoadsEveryContactButBareNumbers) {
    const RecordList records = source->getRecords();
    EXPECT_EQ(identifiers(records),
              (std::vector<std::string>{"Lync:blue@example.com", "Lync:red@example.com"}));
    auto blue = records[0];
    EXPECT_EQ(blue->getDisplayName(), "Blue Sky");
    EXPECT_EQ(blue->getPreferredEmail()->getAddress(), "blue@corp.example");
    ASSERT_EQ(blue->getPhoneNumbers().size(), 2u);
    EXPECT_EQ(blue->getPhoneNumbers()[0]->getLabel(), "Mobile");
    EXPECT_EQ(blue->getPhoneNumbers()[1]->getLabel(), "Other");
    EXPECT_EQ(blue->getPreferredJid(), blue->getJids().at(0));
    EXPECT_TRUE(blue->isMarked());
    EXPECT_EQ(bridge.liveObservers(), 0u); // loaded: the observer is let go
}

TEST_F(LyncPeopleFixture, StartTwiceRegistersOnce) {
    source->start();
    source->start();
    EXPECT_EQ(bridge.registrations(), 1);
    bridge.signIn();
    source->start(); // loaded: the list is never read again
    bridge.signIn();
    EXPECT_EQ(bridge.registrations(), 1);
    EXPECT_EQ(bridge.listReads(), 1);
}

struct SearchSpy : PredictiveSearchQueryListener {
    void onRecordsFound(std::shared_ptr<PredictiveSearchQuery>, const std::string&,
                        const RecordList& records) override {
        events.push_back("found " + std::to_string(records.size()));
        found = records;
    }
    void onSearchComplete(std::shared_ptr<PredictiveSearchQuery>, const std::string&,
                          std::shared_ptr<Error> error) override {
        events.push_back(error ? "error" : "complete");
    }
    std::vector<std::string> events;
    RecordList found;
};

TEST_F(SignedInFixture, PredictiveSearchReportsMatchesThenCompletion) {
    struct Case {
        const char* text;
        std::vector<std::string> events;
        std::vector<std::string> found;
    } cases[] = {
        {"bl", {"found 1", "complete"}, {"Lync:blue@example.com"}},
        {"Red", {"found 1", "complete"}, {"Lync:red@example.com"}},
        {"b", {"found 2", "complete"}, {"Lync:blue@example.com", "Lync:red@example.com"}},
        {"zz", {"complete"}, {}},
    };
    for (const Case& c : cases) {
        auto spy = std::make_shared<SearchSpy>();
        auto query = source->createPredictiveSearchQuery(c.text, 7);
        query->addListener(spy);
        query->start();
        EXPECT_EQ(spy->events, c.events) << c.text;
        EXPECT_EQ(identifiers(spy->found), c.found) << c.text;
    }
}

struct LyncEquivalenceSpy : EquivalenceSearchQueryListener {
    void onRecordsFound(std::shared_ptr<EquivalenceSearchQuery>, RecordList) override {}
    void onSearchComplete(std::shared_ptr<EquivalenceSearchQuery>, RecordList all) override {
        done.set_value(all);
    }
    std::promise<RecordList> done;
};

TEST_F(SignedInFixture, EquivalenceSearchMatchesByJidFirstThenNumberThenEmail) {
    auto byNumber = std::make_shared<TestRecord>(nullptr);
    byNumber->numbers = {std::make_shared<PhoneNumber>("15550001", "Work", "")};
    auto byJidAndNumber = std::make_shared<TestRecord>(nullptr);
    byJidAndNumber->jids = {std::make_shared<JID>("red@EXAMPLE.com", "")};
    byJidAndNumber->numbers = byNumber->numbers;
    auto byEmail = std::make_shared<TestRecord>(nullptr);
    byEmail->emails = {std::make_shared<EmailAddress>("blue@corp.example", "")};
    auto nothing = std::make_shared<TestRecord>(nullptr);
    struct Case {
        std::shared_ptr<PersonRecord> query;
        std::vector<std::string> found;
    } cases[] = {
        {byNumber, {"Lync:blue@example.com"}},
        {byJidAndNumber, {"Lync:red@example.com"}},
        {byEmail, {"Lync:blue@example.com"}},
        {nothing, {}},
    };
    for (const Case& c : cases) {
        auto spy = std::make_shared<LyncEquivalenceSpy>();
        auto result = spy->done.get_future();
        auto query = source->createEquivalenceSearchQuery(c.query);
        query->addListener(spy);
        query->start();
        query.reset(); // the queued search keeps itself
        EXPECT_EQ(identifiers(result.get()), c.found);
    }
}

TEST_F(SignedInFixture, RecordWithTwoEquivalentNumbersIsListedTwice) {
    auto query = std::make_shared<TestRecord>(nullptr);
    query->numbers = {std::make_shared<PhoneNumber>("+15550001", "Work", "")};
    auto blue = source->getRecords()[0];
    std::static_pointer_cast<LyncPersonRecord>(blue)->update(
        "", "", "", "", "", "", "",
        {std::make_shared<PhoneNumber>("+15550001", "Work", ""),
         std::make_shared<PhoneNumber>("15550001", "Home", "")});
    EXPECT_EQ(identifiers(source->findEquivalentRecords(nullptr, query)),
              (std::vector<std::string>{"Lync:blue@example.com", "Lync:blue@example.com"}));
}

TEST_F(LyncPeopleFixture, FailedListReadLoadsAgainAtNextSignIn) {
    source->start();
    EXPECT_EQ(bridge.listReads(), 0); // not signed in yet
    bridge.setContacts({FakeLyncHandler::contact(L"a@x")}, 1);
    bridge.signIn();
    EXPECT_EQ(identifiers(source->getRecords()), std::vector<std::string>{"Lync:a@x"});

    bridge.signOut();
    bridge.setContacts(
        {FakeLyncHandler::contact(L"a@x", L"Other"), FakeLyncHandler::contact(L"b@x")});
    bridge.signIn(); // loads again; the record already held is kept
    const RecordList records = source->getRecords();
    EXPECT_EQ(identifiers(records), (std::vector<std::string>{"Lync:a@x", "Lync:b@x"}));
    EXPECT_EQ(records[0]->getName(), nullptr);

    bridge.signOut();
    bridge.setContacts({FakeLyncHandler::contact(L"c@x")});
    bridge.signIn(); // after a successful load: never again
    EXPECT_EQ(source->getRecords().size(), 2u);
    EXPECT_EQ(bridge.listReads(), 2);
}

TEST_F(LyncPeopleFixture, OddContactsAreGuarded) {
    auto noNumbers = FakeLyncHandler::contact(L"n@x", L"No Numbers");
    noNumbers.numbers = nullptr;
    LyncBridge::LyncContact noAddress; // no address at all
    bridge.setContacts(
        {noNumbers, noAddress, FakeLyncHandler::contact(L""), FakeLyncHandler::contact(L"1234@x")});
    bridge.signIn();
    source->start();
    const RecordList records = source->getRecords();
    EXPECT_EQ(identifiers(records), (std::vector<std::string>{"Lync:", "Lync:1234@x", "Lync:n@x"}));
    EXPECT_EQ(records[2]->getPreferredPhoneNumber(), nullptr);
    // A contact without an e-mail address still has one, empty.
    ASSERT_EQ(records[2]->getEmails().size(), 1u);
    EXPECT_EQ(records[2]->getEmails()[0]->getAddress(), "");
}

TEST(LyncAddressTest, CleaningAndBareNumbers) {
    struct Case {
        const char* address;
        const char* cleaned;
        bool bareNumber;
    } cases[] = {
        {"+15551234;phone-context=dialstring", "+15551234", true},
        {"5551234;phone-context=defaultprofile", "5551234", true},
        {"+15551234;user=phone", "+15551234", true},
        {"+1 (555) 123-4567", "+1 (555) 123-4567", false},
        {"1234@example.com", "1234@example.com", false}, // a person with a numeric user
        {"1john@example.com", "1john@example.com", false},
        {"alice@example.com", "alice@example.com", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        const std::string cleaned = LyncPeople::cleanAddress(c.address);
        EXPECT_EQ(cleaned, c.cleaned) << c.address;
        EXPECT_EQ(LyncPeople::isBareNumber(cleaned), c.bareNumber) << c.address;
    }
}

TEST(LyncPersonRecordTest, RecordWithoutDisplayName) {
    auto source = std::make_shared<LyncPeople>("Lync", nullptr);
    LyncPersonRecord record("", "Ann@Example.com/desk", source);
    EXPECT_EQ(record.getIdentifier(), "Lync:Ann@Example.com");
    EXPECT_EQ(record.getName(), nullptr);
    EXPECT_EQ(record.getDisplayName(), "");
    EXPECT_TRUE(record.getEmails().empty()); // until the update
    EXPECT_FALSE(record.isFlagA());
}

TEST(LyncRecordSourceTest, ExportMakesANewLyncSourceEachCall) {
    auto first = GetLyncRecordSource();
    auto second = GetLyncRecordSource();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getSourceName(), "Lync");
    EXPECT_EQ(first->getRecordCount(), 0);
    first->stop(); // changes nothing
    auto search = first->createPersonRecordPredictiveSearch(3);
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->getSearchArgument(), 3);
}

} // namespace
