/*
 * Tests how a person record matches search text, prints itself, tracks listeners and gates photo
 * downloads, using TestRecord and TestSource from the support headers and RecordSpy to collect
 * what listeners receive. Photo requests flow from downloadPhoto or refreshAllPhotos through the
 * record's pending list to the source, whose onPhotoDownloadComplete answers the listeners and
 * clears the entry. Clock-dependent cases swap Timestamp's clock for a counter so the retry gate
 * can be crossed exactly.
 */
#include "RecordTestSupport.h"
#include "TestSupport.h"

#include <fennic/person/PersonConstants.h>
#include <fennic/person/PersonError.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace people_test;

// Builds a record with two name parts, one JID and one e-mail, the three kinds of field the match
// cases search; the source defaults to none.
std::shared_ptr<TestRecord> redBlue(std::shared_ptr<PersonRecordSource> source = nullptr) {
    auto record = std::make_shared<TestRecord>(source);
    record->identifier = "Lync:rblue@example.com";
    record->name = std::make_shared<ContactName>("", "Red", "Blue", "", "", "", "", false, " ");
    record->jids = {std::make_shared<JID>("rblue@example.com", "")};
    record->emails = {std::make_shared<EmailAddress>("red.b@corp.example", "")};
    return record;
}

TEST(PersonRecordMatchTest, MatchesNamesJidsAndEmails) {
    auto red = redBlue();
    auto bob = std::make_shared<TestRecord>(nullptr);
    bob->jids = {std::make_shared<JID>("bob@example.com", "")};
    auto umlaut = std::make_shared<TestRecord>(nullptr);
    umlaut->name = std::make_shared<ContactName>("", "\xC3\x84nne", "M\xC3\xBCller", "", "", "", "",
                                                 false, " ");
    // From these cases, every word typed must begin a distinct name part, JID or address, ignoring
    // case; an empty search matches nothing.
    struct Case {
        std::shared_ptr<TestRecord> record;
        const char* search;
        bool matches;
    } cases[] = {
        {red, "", false},
        {red, "red", true},        // full name
        {red, "blue re", true},    // last name, then first name
        {red, "blue blue", false}, // last name used once; nothing else begins so
        {red, "Red", true},
        {red, "RED B", true},  // full name, whatever the case typed
        {red, "rbl", true},    // JID
        {red, "red.b@", true}, // e-mail
        {red, "x", false},
        {red, "red x", false},
        {bob, "Bob", true}, // capitals find a lower-case address
        {bob, "bob@example.com/", false},
        {umlaut, "\xC3\xA4nne m\xC3\xBC", true}, // non-ASCII, either case
        {umlaut, "M\xC3\x9C \xC3\x84", true},
        {umlaut, "mu", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.record->matches(c.search), c.matches) << c.search;
}

TEST(PersonRecordTest, ToStringListsEmailsJidsAndNumbers) {
    auto record = std::make_shared<TestRecord>(nullptr);
    record->identifier = "I";
    record->emails = {std::make_shared<EmailAddress>("e@x", "")};
    // The expected text starts with the record's address as the stream prints a pointer, so it is
    // computed rather than written out.
    std::ostringstream pointer;
    pointer << static_cast<const void*>(record.get());
    const std::string head = "<PersonRecord: " + pointer.str() + "> ";
    EXPECT_EQ(record->toString(true), head + "(I) [e@x]");
    EXPECT_EQ(record->toString(false), head + "(I)");

    // A null e-mail prints as an empty item between commas, and the number shows its third field
    // in parentheses without the sip: prefix.
    record->emails.push_back(nullptr);
    record->emails.push_back(std::make_shared<EmailAddress>("f@x", ""));
    record->name = std::make_shared<ContactName>("Ann Lee", "", "", "", "", "", "", false, " ");
    record->numbers = {std::make_shared<PhoneNumber>("+1 555", "Work", "sip:ann@x")};
    EXPECT_EQ(record->toString(true), head + "Ann Lee (I) [e@x, , f@x] [+1 555(ann@x)]");
}

TEST(PersonRecordTest, DefaultGettersAndDialPlanChange) {
    auto record = std::make_shared<TestRecord>(nullptr);
    auto spy = std::make_shared<RecordSpy>();
    record->addListener(spy);
    // Adding the same listener twice leaves one registration.
    record->addListener(spy);
    EXPECT_EQ(record->listenerCount(), 1u);

    EXPECT_EQ(record->getPreferredJid(), nullptr);
    // With no override, the photo cache key comes out as Test:someone.
    EXPECT_EQ(record->getPhotoCacheKey(), "Test:someone");
    EXPECT_EQ(record->getDisplayName(), "");
    record->onDialPlanChanged(); // no numbers: ignored
    EXPECT_TRUE(spy->changes.empty());

    auto first = std::make_shared<JID>("a@x", "");
    record->jids = {first, std::make_shared<JID>("b@x", "")};
    EXPECT_EQ(record->getPreferredJid(), first);
    record->numbers = {std::make_shared<PhoneNumber>("100", "Work", "")};
    {
        // This listener goes out of scope at the closing brace, leaving the record an expired
        // registration to skip.
        auto gone = std::make_shared<RecordSpy>();
        record->addListener(gone);
    }
    record->onDialPlanChanged(); // the expired listener is skipped
    // Only the live spy records one change, flagged true.
    EXPECT_EQ(spy->changes, std::vector<bool>{true});
}

TEST(PersonRecordPhotoTest, NoPhotoUrlFailsAtOnce) {
    auto source = std::make_shared<TestSource>();
    auto record = std::make_shared<TestRecord>(source);
    auto spy = std::make_shared<RecordSpy>();
    record->addListener(spy);
    // No photo URL is set, so the download fails inside this call: the listener has its answer
    // before downloadPhoto returns, and the source gets no request.
    record->downloadPhoto(false, "small");
    ASSERT_EQ(spy->photos.size(), 1u);
    EXPECT_EQ(spy->photos[0].path, "");
    EXPECT_EQ(spy->photos[0].representation, "small");
    EXPECT_EQ(spy->photos[0].error, PersonError::PhotoDownloadFailed);
    EXPECT_EQ(spy->photos[0].error->getCode(), 4);
    EXPECT_EQ(spy->photos[0].error->getDomain(), "fennic.person");
    EXPECT_EQ(source->requests, 0);
}

// Shared test clock moved by hand; the gate test treats its units as microseconds, as 4,000,000
// stays inside a five-second gate and a further 1,000,001 passes it.
std::atomic<int64_t> fakeNow{1000000000};
int64_t fakeClock() {
    return fakeNow.load();
}

class ClockFixture : public ::testing::Test {
protected:
    void SetUp() override { Timestamp::setClock(&fakeClock); }
    // Null restores the default clock, so later tests are not left on the fake one.
    void TearDown() override { Timestamp::setClock(nullptr); }
};

TEST_F(ClockFixture, RetryGateFreesAStaleRequestAfterFiveSeconds) {
    auto source = std::make_shared<TestSource>();
    auto record = std::make_shared<TestRecord>(source); // retry time: now
    record->photoUrl = "http://photos.example/a.png";

    // One tick past the construction time that served as the retry time, so the first request may
    // start.
    fakeNow += 1;
    record->downloadPhoto(false, "small");
    EXPECT_TRUE(people_test::eventually([&] { return source->requests == 1; }));
    EXPECT_EQ(record->pending(), std::vector<std::string>{"small"});

    fakeNow += 4000000; // within the gate: still pending
    record->downloadPhoto(false, "small");
    // While small is pending, a request for large is not queued either.
    record->downloadPhoto(false, "large");
    EXPECT_EQ(record->pending(), std::vector<std::string>{"small"});

    // Elapsed since the first request is now 4,000,000 + 1,000,001 = 5,000,001, one past five
    // seconds, so the stale small entry is dropped and requested again.
    fakeNow += 1000001; // past the gate: the stale entry goes, a new request runs
    record->downloadPhoto(false, "small");
    EXPECT_TRUE(people_test::eventually([&] { return source->requests == 2; }));
    EXPECT_EQ(record->pending(), std::vector<std::string>{"small"});
}

TEST(PersonRecordPhotoTest, PendingListAndRefreshAll) {
    auto source = std::make_shared<TestSource>();
    auto record = std::make_shared<TestRecord>(source);
    EXPECT_TRUE(record->setPendingPhotoDownloads("a"));
    // A second call with a representation already pending returns false and adds nothing.
    EXPECT_FALSE(record->setPendingPhotoDownloads("a"));
    record->refreshAllPhotos(); // a download is pending: nothing
    EXPECT_EQ(record->pending(), std::vector<std::string>{"a"});
    EXPECT_EQ(source->requests, 0);

    record->resetPendingPhotoDownloads("a");
    record->refreshAllPhotos();
    EXPECT_EQ(record->pending(), std::vector<std::string>{FieldKey::RefreshAllPhotos});
    EXPECT_TRUE(people_test::eventually([&] { return source->requests == 1; }));
    // Completion with any representation clears the refresh-all entry.
    record->notifyListenersPhotoDownloadComplete(nullptr, "any", nullptr, "");
    EXPECT_FALSE(record->hasPendingPhotoDownloads());
}

TEST(PersonRecordSourceTest, DumpAndRecordKey) {
    auto source = std::make_shared<TestSource>();
    std::ostringstream text;
    source->dump(text);
    // Source name, priority and the equivalent-records flag, one per line; the flag prints as 0.
    EXPECT_EQ(text.str(), "Lync\nPriority: 0\nAllows equivalent records: 0\n");
    EXPECT_EQ(source->getRecordKey("id"), "Lync:id");
    source->stop(); // no downloader yet: nothing
}

// With no transformation registered a download queued without a name
// answers the representation the record asked for, so it is not left
// pending until the retry gate; a refresh of all answers unnamed.
TEST(PersonRecordSourceTest, DownloadsWithoutTransformationsAnswerTheAskedRepresentation) {
    auto source = std::make_shared<TestSource>();
    auto record = std::make_shared<TestRecord>(source);
    auto spy = std::make_shared<RecordSpy>();
    record->addListener(spy);
    const struct {
        const char* pending; // null: nothing pending
        std::shared_ptr<Error> downloadError;
        const char* reportedAs;
        std::shared_ptr<Error> reported;
    } cases[] = {
        {"small", nullptr, "small", PersonError::NoPhotoTransformation},
        {"large", PersonError::PhotoDownloadFailed, "large", PersonError::PhotoDownloadFailed},
        {FieldKey::RefreshAllPhotos.c_str(), nullptr, "", PersonError::NoPhotoTransformation},
        {FieldKey::RefreshAllPhotos.c_str(), PersonError::PhotoDownloadFailed, "",
         PersonError::PhotoDownloadFailed},
        {nullptr, nullptr, "", PersonError::NoPhotoTransformation},
    };
    // Each case starts from a cleared spy and a record with nothing pending, which the previous
    // case's last check ensures.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending ? c.pending : "nothing pending");
        spy->photos.clear();
        if (c.pending)
            record->setPendingPhotoDownloads(c.pending);
        // Completion with an empty representation and no image: the answer takes its name from the
        // pending entry, except refresh-all, which answers unnamed; a download error is reported
        // instead of the missing transformation.
        source->onPhotoDownloadComplete(record, nullptr, "", c.downloadError);
        ASSERT_EQ(spy->photos.size(), 1u);
        EXPECT_EQ(spy->photos[0].representation, c.reportedAs);
        EXPECT_EQ(spy->photos[0].path, "");
        EXPECT_EQ(spy->photos[0].error, c.reported);
        EXPECT_FALSE(record->hasPendingPhotoDownloads());
    }
}

// A source whose downloads succeed at once, as a downloader reports them.
class AnsweringSource : public TestSource {
public:
    void requestPhotoDownload(std::shared_ptr<PersonRecord> record,
                              const std::string& representation) override {
        ++requests;
        // Reports success from within the request itself, with the asked representation and no
        // error.
        onPhotoDownloadComplete(record, nullptr, representation, nullptr);
    }
};

TEST(PersonRecordSourceTest, AnsweredRequestFreesTheRecordForTheNext) {
    auto source = std::make_shared<AnsweringSource>();
    auto record = std::make_shared<TestRecord>(source);
    record->photoUrl = "http://photos.example/a.png";
    auto spy = std::make_shared<RecordSpy>();
    record->addListener(spy);
    record->downloadPhoto(false, "small");
    ASSERT_TRUE(people_test::eventually([&] {
        // photos is read under the spy's mutex since the answer may arrive on another thread.
        std::lock_guard<std::mutex> lock(spy->mutex);
        return spy->photos.size() == 1;
    }));
    EXPECT_EQ(spy->photos[0].representation, "small");
    EXPECT_FALSE(record->hasPendingPhotoDownloads());
    // Unlike the gate test, where large waited behind a pending small, the cleared entry lets this
    // request go at once.
    record->downloadPhoto(false, "large"); // not held back by the first
    EXPECT_TRUE(people_test::eventually([&] { return source->requests == 2; }));
}

} // namespace
