// Where the services take what they are asked: contact searches into the
// injected person-record sources, placed and received calls through the
// phone line, and the simulated Lync as that line.
#include "RecordTestSupport.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>
#include <lync/LyncSimulator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace FennicUnified;

namespace {

using people_test::TestRecord;
using people_test::TestSource;

// A predictive query that finds the records it was given, at once or from a
// thread of its own.
class FoundQuery : public fennic::person::PredictiveSearchQuery {
public:
    FoundQuery(std::shared_ptr<fennic::person::PersonRecordSource> source, const std::string& text,
               fennic::person::RecordList found, bool later)
        : PredictiveSearchQuery(std::move(source), text, 0), found_(std::move(found)),
          later_(later) {}
    ~FoundQuery() override {
        if (!thread_.joinable())
            return;
        // The query's own thread may hold the last reference (the completion
        // notice keeps the query alive while it runs): that thread is in its
        // last step and cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    void start() override {
        auto report = [this] {
            if (!found_.empty())
                notifyRecordsFound(found_);
            notifySearchComplete(nullptr);
        };
        if (later_)
            thread_ = std::thread(report);
        else
            report();
    }

private:
    fennic::person::RecordList found_;
    bool later_;
    std::thread thread_;
};

// A source whose searches find every record whose name begins with the
// text; it counts its starts and may refuse to start.
class SearchableSource : public TestSource {
public:
    explicit SearchableSource(bool later = false, bool failsToStart = false)
        : later_(later), failsToStart_(failsToStart) {}
    void start() override {
        ++starts;
        if (failsToStart_)
            throw std::runtime_error("no directory");
    }
    std::shared_ptr<fennic::person::PredictiveSearchQuery>
    createPredictiveSearchQuery(const std::string& text, int) override {
        fennic::person::RecordList found;
        for (const auto& record : records)
            if (record->matches(text))
                found.push_back(record);
        return std::make_shared<FoundQuery>(shared_from_this(), text, found, later_);
    }
    // A person with a JID and a number, or a record without a JID.
    void add(const std::string& name, const std::string& jid, const std::string& number = "") {
        auto record = std::make_shared<TestRecord>(shared_from_this());
        record->identifier = "Test:" + name;
        record->name =
            std::make_shared<fennic::ContactName>(name, name, "", "", "", "", "", false, " ");
        if (!jid.empty())
            record->jids.push_back(std::make_shared<fennic::JID>(jid, ""));
        if (!number.empty())
            record->numbers.push_back(std::make_shared<fennic::PhoneNumber>(number, "Work", ""));
        records.push_back(record);
    }

    fennic::person::RecordList records;
    std::atomic<int> starts{0};

private:
    bool later_, failsToStart_;
};

std::vector<std::string> jidsOf(const ContactList& contacts) {
    std::vector<std::string> jids;
    for (const auto& contact : contacts)
        jids.push_back(contact->getJid().empty() ? "(" + contact->getDisplayName() + ")"
                                                 : contact->getJid());
    return jids;
}

TEST(ContactSearch, EverySourceIsStartedAndAskedAndThePeopleFoundAreMerged) {
    ContactService contacts;
    auto lync = std::make_shared<SearchableSource>();
    auto directory = std::make_shared<SearchableSource>(/*later=*/true);
    auto broken = std::make_shared<SearchableSource>(false, /*failsToStart=*/true);
    lync->add("Anna", "anna@example.com", "+15550102000");
    lync->add("Andrew", "andrew@example.com");
    directory->add("Anna", "anna@example.com"); // the same person again
    directory->add("Annex Printer", "");        // no JID: by its record
    directory->add("Bob", "bob@example.com");
    contacts.injectRecordSources({lync, nullptr, broken, directory});
    EXPECT_EQ(lync->starts, 1);
    EXPECT_EQ(directory->starts, 1); // after the one that failed to start
    EXPECT_EQ(contacts.recordSources().size(), 4u);

    struct Case {
        const char* typed;
        std::vector<std::string> found;
    } const cases[] = {
        {"an", {"anna@example.com", "andrew@example.com", "(Annex Printer)"}},
        {"ann", {"anna@example.com", "(Annex Printer)"}},
        {"b", {"bob@example.com"}},
        {"x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(jidsOf(contacts.searchContacts(c.typed)), c.found);
    }
    // A person found becomes a known contact, with what the source knows.
    auto anna = contacts.findContact("anna@example.com");
    ASSERT_TRUE(anna);
    EXPECT_EQ(anna->getDisplayName(), "Anna");
    EXPECT_EQ(anna->getNumber(), "+15550102000");
    EXPECT_EQ(anna->getUri(), "sip:anna@example.com");
    EXPECT_EQ(contacts.searchContacts("anna")[0], anna);
    EXPECT_EQ(ServiceRecords::instance()
                  .find("ContactService.search text=ann found=anna@example.com,Test:Annex Printer")
                  .size(),
              1u);
}

// --- The phone line ---------------------------------------------------------------

enum { OnHook = 1, RingOut = 2, RingIn = 3, Connected = 5, Hold = 6, Dialing = 12 };

class RecordingLine : public PhoneLine {
public:
    int placeCall(const std::vector<std::string>& parties) override {
        placed.push_back(parties);
        return int(placed.size()) + 100;
    }
    void endCall(int id) override { ended.push_back(id); }
    std::vector<std::vector<std::string>> placed;
    std::vector<int> ended;
};

// What the call-list and call-state observers heard, a word each.
struct Heard {
    explicit Heard(TelephonyService& telephony) {
        telephony.getNotifiers()->getConversationsNotifier()->addObserver(
            [this](bool, auto added, auto removed) {
                for (const auto& call : *added) {
                    words.push_back("added" + std::to_string(call->getCallState()));
                    call->getNotifiers()->getCallStateNotifier()->addObserver(
                        [this, weak = std::weak_ptr<TelephonyConversation>(call)] {
                            if (auto c = weak.lock())
                                words.push_back(std::to_string(c->getCallState()));
                        });
                }
                for (size_t i = 0; i < removed->size(); ++i)
                    words.push_back("removed");
            });
    }
    std::vector<std::string> words;
};

TEST(PhoneLine, PlacedCallsDialOnTheLineWhichDrivesThemToTheirEnd) {
    TelephonyService telephony;
    auto line = std::make_shared<RecordingLine>();
    telephony.setLine(line);
    Heard heard(telephony);
    telephony.startCall("+15550100", false);
    telephony.startConference(std::make_shared<std::vector<std::string>>(1, "+15550199"),
                              std::make_shared<ContactList>(
                                  1, std::make_shared<Contact>("ann@example.com", "Ann", "")),
                              false);
    EXPECT_EQ(line->placed, (std::vector<std::vector<std::string>>{
                                {"tel:+15550100"}, {"tel:+15550199", "sip:ann@example.com"}}));
    auto calls = telephony.getConversations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->getCallState(), Dialing);

    // The line's reports: rings out, answered, held; the other ends there.
    telephony.lineCallChanged(101, 2, {}, RingOut);
    telephony.lineCallChanged(101, 2, {}, Connected);
    telephony.lineCallChanged(101, 2, {}, Connected); // no change
    telephony.lineCallChanged(101, 2, {}, Hold);
    telephony.lineCallChanged(102, 2, {}, OnHook);
    EXPECT_EQ(heard.words, (std::vector<std::string>{"added12", "added12", "2", "5", "6", "1",
                                                      "removed"}));
    // The user ends the first: it ends on the line too, and the line's report
    // of that end finds it gone.
    telephony.endConversation(calls[0]);
    EXPECT_EQ(line->ended, (std::vector<int>{102, 101}));
    telephony.lineCallChanged(101, 2, {}, OnHook);
    telephony.lineCallChanged(101, 2, {}, Connected); // nor does a late report bring it back
    EXPECT_TRUE(telephony.getConversations().empty());
    EXPECT_EQ(heard.words.back(), "removed");
    EXPECT_EQ(heard.words.size(), 9u);
}

TEST(PhoneLine, CallsTheLineReportsFirstAreTheServicesCalls) {
    TelephonyService telephony;
    telephony.setLine(std::make_shared<RecordingLine>());
    Heard heard(telephony);
    auto carol = std::make_shared<Contact>("carol@example.com", "Carol", "+15550104000");
    telephony.lineCallChanged(7, 3, {carol}, RingIn);   // rings in as it appears
    telephony.lineCallChanged(8, 2, {carol}, RingOut);  // placed in the phone itself
    telephony.lineCallChanged(9, 3, {carol}, OnHook);   // over before it was heard of
    telephony.lineCallChanged(9, 3, {carol}, RingIn);   // and stays over
    telephony.lineCallChanged(7, 3, {}, Connected);
    auto calls = telephony.getConversations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->getCallType(), 3);
    EXPECT_EQ(calls[0]->getParticipants()[0]->getContact(), carol);
    EXPECT_EQ(calls[1]->getCallType(), 2);
    EXPECT_EQ(heard.words, (std::vector<std::string>{"added3", "added12", "2", "5"}));
}

// The factory's telephony runs over the simulated Lync: a call ringing there
// is the services' call from the contact Lync knows, heard on the services
// dispatcher; a call the services place rings out there.
TEST(PhoneLine, TheSimulatedLyncIsTheFactorysPhone) {
    // No reset of the simulated Lync: the factory lives as long as the
    // program and remembers the line calls of earlier cases as ended, and a
    // reset would number new calls from 1 again.
    lyncsim::ContactSpec carol;
    carol.uri = L"sip:carol@example.com";
    carol.info[10] = L"Carol";
    carol.info[12] = L"carol@example.com";
    carol.phones[40] = L"+15550104000";
    lyncsim::Control::AddContact(carol);
    auto* factory = static_cast<ServiceFactoryImpl*>(ServiceFactory::getInstance());
    auto telephony = factory->getServiceByType<TelephonyService>();
    auto dispatcher = factory->getUnifiedFactory()->getServicesDispatcher();

    const int ringing = lyncsim::Control::StartCall({L"sip:carol@example.com"}, true);
    dispatcher->waitIdle();
    auto calls = telephony->getConversations();
    ASSERT_EQ(calls.size(), 1u);
    auto contact = calls[0]->getParticipants()[0]->getContact();
    EXPECT_EQ(calls[0]->getCallType(), 3);
    EXPECT_EQ(calls[0]->getCallState(), RingIn);
    EXPECT_EQ(contact->getJid(), "carol@example.com");
    EXPECT_EQ(contact->getDisplayName(), "Carol");
    EXPECT_EQ(contact->getUri(), "sip:carol@example.com");
    EXPECT_EQ(contact->getEmail(), "carol@example.com");
    EXPECT_EQ(contact->getNumber(), "+15550104000");
    lyncsim::Control::SetCallState(ringing, lyncsim::CallState::Connected);
    dispatcher->waitIdle();
    EXPECT_EQ(calls[0]->getCallState(), Connected);
    lyncsim::Control::SetCallState(ringing, lyncsim::CallState::Ended);
    dispatcher->waitIdle();
    EXPECT_TRUE(telephony->getConversations().empty());

    telephony->startCall("+15550102000", false);
    auto placed = lyncsim::Control::Calls().back();
    EXPECT_EQ(placed.parties, std::vector<std::wstring>{L"tel:+15550102000"});
    EXPECT_FALSE(placed.incoming);
    dispatcher->waitIdle();
    ASSERT_EQ(telephony->getConversations().size(), 1u);
    EXPECT_EQ(telephony->getConversations()[0]->getCallState(), RingOut);
    telephony->endConversation(telephony->getConversations()[0]);
    EXPECT_EQ(lyncsim::Control::Calls().back().state, lyncsim::CallState::Ended);
    dispatcher->waitIdle();
    EXPECT_TRUE(telephony->getConversations().empty());
}

} // namespace
