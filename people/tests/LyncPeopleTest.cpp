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

// Lync contacts (address, display name, e-mail) and structured names beside
// them: capitals, non-ASCII letters, Greek final sigma, dotted capital I,
// ill-formed UTF-8, doubled blanks, records without a name.
FakeLyncHandler::Contacts searchContacts() {
    using C = FakeLyncHandler;
    return {
        C::contact(L"olga.ivanova@example.com", L"Olga Ivanova", L"o.ivanova@corp.example"),
        C::contact(L"oivanov@example.com", L"Olga Ivanov", L"OIvanov@Corp.Example"),
        C::contact(L"ivan@example.com", L"Ivan Olgin", L""),
        C::contact(L"anne.mueller@example.com", L"\u00C4nne M\u00FCller",
                   L"\u00C4NNE@corp.example"),
        C::contact(L"ezola@example.com", L"\u00C9MILE Zola", L"emile@corp.example"),
        C::contact(L"silent@example.com", L"", L"olga.fan@corp.example"),
        C::contact(L"rblue@example.com", L"Red Blue", L"red.b@corp.example"),
        C::contact(L"li@example.com", L"\u674E \u5C0F\u9F99", L""),
        C::contact(L"odysseus@example.com", L"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3",
                   L""),
        C::contact(L"office@example.com", L"\u0130stanbul Office", L"IST@corp.example"),
        C::contact(L"mary@example.com", L"Mary  Ann Smith", L"mary.smith@corp.example"),
        C::contact(L"Upper.Case@Example.COM", L"  Leading Blank", L""),
        C::contact(L"1234@example.com", L"", L""),
    };
}

std::shared_ptr<TestRecord> structured(std::shared_ptr<PersonRecordSource> source, const char* id,
                                       std::shared_ptr<ContactName> name,
                                       std::vector<std::shared_ptr<JID>> jids,
                                       std::vector<std::shared_ptr<EmailAddress>> emails) {
    auto record = std::make_shared<TestRecord>(source);
    record->identifier = id;
    record->name = std::move(name);
    record->jids = std::move(jids);
    record->emails = std::move(emails);
    return record;
}

// Records of other kinds beside the Lync ones: structured names with every
// part, a null JID and e-mail, ill-formed UTF-8.
void addStructuredRecords(const std::shared_ptr<LyncPeople>& source) {
    auto name = [](const char* full, const char* first, const char* last, const char* middle,
                   const char* nick) {
        return std::make_shared<ContactName>(full, first, last, middle, nick, "", "", false, " ");
    };
    const std::shared_ptr<TestRecord> records[] = {
        structured(source, "Test:redblue", name("", "Red", "Blue", "", ""),
                   {std::make_shared<JID>("rb@example.com", "")}, {}),
        structured(source, "Test:annie", name("", "Ann", "Lee", "Marie", "Annie"),
                   {nullptr, std::make_shared<JID>("ann.lee@example.com", "")},
                   {nullptr, std::make_shared<EmailAddress>("Ann.Lee@Corp.Example", "")}),
        structured(source, "Test:solo", name("", "", "Solo", "", ""), {}, {}),
        structured(source, "Test:illformed", name("Ab\xFF Cd", "Ab\xFF", "Cd", "", ""),
                   {std::make_shared<JID>("ab\xFF@example.com", "")}, {}),
        structured(source, "Test:nameless", nullptr, {},
                   {std::make_shared<EmailAddress>("olga.x@corp.example", "")}),
    };
    for (const auto& record : records)
        source->insertRecordForIdentifier(record->getIdentifier(), record);
}

// What each search text finds among the records above, in identifier order.
struct SearchCase {
    const char* text;
    std::vector<std::string> found;
};
const SearchCase kSearchTable[] = {
    {"", {}},
    {"o",
     {"Lync:odysseus@example.com", "Lync:office@example.com", "Lync:oivanov@example.com",
      "Lync:olga.ivanova@example.com", "Lync:silent@example.com", "Test:nameless"}},
    {"ol",
     {"Lync:oivanov@example.com", "Lync:olga.ivanova@example.com", "Lync:silent@example.com",
      "Test:nameless"}},
    {"olga",
     {"Lync:oivanov@example.com", "Lync:olga.ivanova@example.com", "Lync:silent@example.com",
      "Test:nameless"}},
    {"olga ", {"Lync:oivanov@example.com", "Lync:olga.ivanova@example.com"}},
    {"olga i", {"Lync:oivanov@example.com", "Lync:olga.ivanova@example.com"}},
    {"olga iv", {"Lync:oivanov@example.com", "Lync:olga.ivanova@example.com"}},
    {"OLGA",
     {"Lync:oivanov@example.com", "Lync:olga.ivanova@example.com", "Lync:silent@example.com",
      "Test:nameless"}},
    {"Olga Iv", {"Lync:oivanov@example.com", "Lync:olga.ivanova@example.com"}},
    {"iv", {"Lync:ivan@example.com"}},
    {"ivan", {"Lync:ivan@example.com"}},
    {"ivan o", {"Lync:ivan@example.com"}},
    {"i o", {}},
    {" ",
     {"Lync:Upper.Case@Example.COM", "Lync:anne.mueller@example.com", "Lync:ezola@example.com",
      "Lync:ivan@example.com", "Lync:li@example.com", "Lync:mary@example.com",
      "Lync:odysseus@example.com", "Lync:office@example.com", "Lync:oivanov@example.com",
      "Lync:olga.ivanova@example.com", "Lync:rblue@example.com", "Test:annie", "Test:illformed",
      "Test:redblue", "Test:solo"}},
    {"  ",
     {"Lync:Upper.Case@Example.COM", "Lync:anne.mueller@example.com", "Lync:ezola@example.com",
      "Lync:ivan@example.com", "Lync:li@example.com", "Lync:mary@example.com",
      "Lync:odysseus@example.com", "Lync:office@example.com", "Lync:oivanov@example.com",
      "Lync:olga.ivanova@example.com", "Lync:rblue@example.com", "Test:annie", "Test:illformed",
      "Test:redblue", "Test:solo"}},
    {"\xC3\xA4", {"Lync:anne.mueller@example.com"}},
    {"\xC3\x84", {"Lync:anne.mueller@example.com"}},
    {"\xC3\xA4nne m", {"Lync:anne.mueller@example.com"}},
    {"\xC3\x84NNE", {"Lync:anne.mueller@example.com"}},
    {"\xC3\xA9", {"Lync:ezola@example.com"}},
    {"\xC3\xA9mile", {"Lync:ezola@example.com"}},
    {"EMILE", {"Lync:ezola@example.com"}},
    {"e", {"Lync:ezola@example.com"}},
    {"red", {"Lync:rblue@example.com", "Test:redblue"}},
    {"blue re", {"Test:redblue"}},
    {"blue blue", {}},
    {"Red", {"Lync:rblue@example.com", "Test:redblue"}},
    {"RED B", {"Lync:rblue@example.com", "Test:redblue"}},
    {"rbl", {"Lync:rblue@example.com"}},
    {"o.iv", {"Lync:olga.ivanova@example.com"}},
    {"o.ivanova@", {"Lync:olga.ivanova@example.com"}},
    {"oivanov@corp", {"Lync:oivanov@example.com"}},
    {"olga.fan", {"Lync:silent@example.com"}},
    {"silent", {"Lync:silent@example.com"}},
    {"\xE6\x9D\x8E", {"Lync:li@example.com"}},
    {"\xCE\xBF\xCE\xB4\xCF\x85\xCF\x83", {"Lync:odysseus@example.com"}},
    {"\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3", {}},
    {"\xCE\xBF\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x85\xCF\x82",
     {"Lync:odysseus@example.com"}},
    {"i\xCC\x87", {"Lync:office@example.com"}},
    {"i", {"Lync:ivan@example.com", "Lync:office@example.com"}},
    {"\xC4\xB0", {"Lync:office@example.com"}},
    {"ist", {"Lync:office@example.com"}},
    {"ab", {"Test:illformed"}},
    {"ab\xFF", {"Test:illformed"}},
    {"ab\xFF c", {"Test:illformed"}},
    {"cd ab", {"Test:illformed"}},
    {"mary  ann", {"Lync:mary@example.com"}},
    {"mary ann", {}},
    {"ann", {"Lync:anne.mueller@example.com", "Test:annie"}},
    {"annie", {"Test:annie"}},
    {"lee ann", {"Test:annie"}},
    {"ann lee marie", {"Test:annie"}},
    {"marie", {"Test:annie"}},
    {"lee m a", {"Test:annie"}},
    {"solo", {"Test:solo"}},
    {"s", {"Lync:silent@example.com", "Test:solo"}},
    {"x", {}},
    {"1234", {"Lync:1234@example.com"}},
    {"@", {}},
    {"example", {}},
    {"x y z", {}},
    {"a b c d e", {}},
    {"  leading", {"Lync:Upper.Case@Example.COM"}},
    {"leading", {}},
    {"upper", {"Lync:Upper.Case@Example.COM"}},
    {"upper.case@example.com", {"Lync:Upper.Case@Example.COM"}},
    {"lync:", {}},
};

// Searches over Lync records and records of other kinds, with records
// added after a search has run: each finds the same records as matching
// every record on its own.
TEST(LyncPredictiveSearchTest, SearchTable) {
    FakeLyncHandler bridge;
    bridge.setContacts(searchContacts());
    bridge.signIn();
    auto source = std::make_shared<LyncPeople>("Lync", &bridge);
    source->start();
    source->createPredictiveSearchQuery("olga", 0)->start(); // before the next records
    addStructuredRecords(source);
    const RecordList all = source->getRecords();
    for (const SearchCase& c : kSearchTable) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        auto spy = std::make_shared<SearchSpy>();
        auto query = source->createPredictiveSearchQuery(c.text, 0);
        query->addListener(spy);
        query->start();
        EXPECT_EQ(identifiers(spy->found), c.found);
        RecordList oneByOne;
        for (const auto& record : all)
            if (record->matches(c.text))
                oneByOne.push_back(record);
        EXPECT_EQ(identifiers(oneByOne), c.found);
    }
}

// A search finds a record by what was set after the record was listed.
TEST(LyncPredictiveSearchTest, SeesFieldsSetAfterTheRecordWasListed) {
    auto source = std::make_shared<LyncPeople>("Lync", nullptr);
    auto record = std::make_shared<LyncPersonRecord>("Kim Park", "kim@example.com", source);
    source->insertRecordForIdentifier(record->getIdentifier(), record);
    auto found = [&](const char* text) {
        auto spy = std::make_shared<SearchSpy>();
        auto query = source->createPredictiveSearchQuery(text, 0);
        query->addListener(spy);
        query->start();
        return identifiers(spy->found);
    };
    EXPECT_EQ(found("kim"), std::vector<std::string>{"Lync:kim@example.com"});
    EXPECT_TRUE(found("k.park@").empty());
    record->update("", "K.Park@Corp.Example", "", "", "", "", "", {});
    EXPECT_EQ(found("k.park@"), std::vector<std::string>{"Lync:kim@example.com"});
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
        {"+1 (555) 123-4567;ext=2", "+1 (555) 123-4567", false},
        {"44(20)7946-0000", "44(20)7946-0000", false},
        {"5551234;", "5551234", true},
        {"555 1234", "555 1234", false},               // not the written form
        {"1 (555) 123-45x", "1 (555) 123-45x", false}, // not a number throughout
        {"+", "+", false},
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
