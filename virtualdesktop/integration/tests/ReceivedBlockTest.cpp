// Blocks from the thin client: each one handed to the integration object as
// the receive stream hands it, with what the object logs, sends back to the
// thin client and reports to its observers.
#include "IntegrationSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

using namespace vdtest;
namespace vc = KorvaneUCClientsVC;

namespace {

// What reached an observer, one text per call.
class RequestObserver : public DovrelObserver {
public:
    // Availability is already recorded by the harness's own observer, so this one ignores it and
    // records only the requests and tarnel status that each case compares.
    void communicationStreamAvailabilityChange(bool) override {}
    // The bool prints as 0 or 1, and empty texts leave bare separators, so a status with no device
    // name or number becomes "tarnel 1  " with two trailing spaces, as the table expects.
    void tarnelStatusUpdated(bool connected, std::string device, std::string number) override {
        add("tarnel " + std::to_string(connected) + " " + device + " " + number);
    }
    void onSrtpInfoRequired() override { add("srtp"); }
    void certificatesRequired() override { add("certificates"); }
    void onLSCRequired() override { add("lsc"); }

    // Returns the recorded calls and leaves the list empty under the lock, so each case sees only
    // the calls made since the previous case took its own.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    // Guarded by the mutex because take() on the test thread may run while an observer call is
    // still adding.
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A message's bytes, required fields or not.
std::string encoded(const std::function<void(vc::DovrelCMessage&)>& build) {
    vc::DovrelCMessage message;
    build(message);
    // Serializes even when required fields are unset, so the table can build blocks the object
    // must report as not initialized, such as a volume without its level.
    return message.SerializePartialAsString();
}

// A CONFIGURATION message carrying nothing but the configuration's type, which is the shape of
// each request the thin client sends.
std::string configuration(vc::ConfigurationType type) {
    return encoded([&](vc::DovrelCMessage& m) {
        m.set_type(vc::CONFIGURATION);
        m.mutable_configuration()->set_type(type);
    });
}

// A null text or an empty status leaves that field unset, so the case without status or texts
// checks the defaults the object logs: state 0 and empty device name and number.
std::string tarnelStatus(std::optional<vc::TarnelStatusType> status, const char* device,
                         const char* number) {
    return encoded([&](vc::DovrelCMessage& m) {
        m.set_type(vc::TARNEL_STATUS);
        auto* s = m.mutable_tarnelstatus();
        if (status)
            s->set_status(*status);
        if (device)
            s->set_devicename(device);
        if (number)
            s->set_directorynumber(number);
    });
}

// The dump line the object logs for a block: its first 128 bytes as
// "%x ", formatted here independently of the library.
std::string dumpLine(const std::string& bytes) {
    std::string out = "DEBUG HEX DATA: ";
    // Stops at 128 bytes, so the 200-byte noise block's line holds only its first 128; "%x" gives
    // no leading zero, which is why "\x08\x63" is expected as "8 63 ".
    for (size_t i = 0; i < bytes.size() && i < 128; ++i) {
        // Four chars hold the two hex digits of the largest byte plus the terminator.
        char number[4];
        std::snprintf(number, sizeof number, "%x", static_cast<unsigned char>(bytes[i]));
        out += number;
        out += ' ';
    }
    return out;
}

// An empty list of expected lines: the case is still compared and must log nothing that
// handlerLines keeps, unlike nullopt, which skips the comparison.
const std::vector<std::string> kNothing;
// The warning expected for every block that does not parse at all: empty, noise, or a type outside
// the enum.
const char kWithoutType[] = "WARN Message initialized, but there is something else wrong with it.";

TEST(ReceivedBlock, EachBlockIsLoggedAnsweredOrPassedOn) {
    registerRecorder();
    using namespace std::string_literals;
    // 200 bytes that are no message: the first field's tag is 0.
    std::string noise = "\x00\x0f\xff"s;
    // The three-byte prefix plus bytes 3 to 199 gives 200 bytes in all, more than the dump shows.
    for (int i = 3; i < 200; ++i)
        noise += static_cast<char>(i);
    const std::string volume = encoded([](vc::DovrelCMessage& m) {
        m.set_type(vc::CONFIGURATION);
        m.mutable_configuration()->set_type(vc::VOLUME);
        m.mutable_configuration()->mutable_volume()->set_volumetype(vc::RINGER);
        m.mutable_configuration()->mutable_volume()->set_volumelevel(5);
    });
    // Sets the volume type but not its level; the expected "not initialized" warning rests on
    // serializing it partially.
    const std::string volumeWithoutLevel = encoded([](vc::DovrelCMessage& m) {
        m.set_type(vc::CONFIGURATION);
        m.mutable_configuration()->set_type(vc::VOLUME);
        m.mutable_configuration()->mutable_volume()->set_volumetype(vc::RINGER);
    });
    // A certificate request, then a log text that claims 16 bytes and
    // breaks off after 2.
    const std::string truncated = configuration(vc::CERTIFICATEFILESREQUEST) + "\x1a\x10" "ab";
    // Values cut off: a field counts only when the block holds all of it.
    const std::string typeCutOff = "\x08\x01\x22\x01\x08"s;       // the configuration's type
    const std::string typeCutOffLong = "\x08\x01\x22\x0a\x08"s;   // the same, 10 bytes announced
    const std::string levelCutOff = "\x08\x01\x22\x08\x08\x0a\x1a\x04\x08\x00\x10\xff"s;
    const std::string logTextCutOff = "\x08\x00\x1a\x05" "he"s;
    const std::string deviceNameCutOff = "\x08\x02\x2a\x08\x08\x00\x12\x04" "SE"s;
    // Setup run before a case so that the object holds a stored value; the values persist in the
    // shared object for every later case, so the cases' order matters.
    const auto keepAddress = [](CKorvaneUcClientsDovrelCIntegration& o) {
        o._onAddressPropertyChanged("10.0.0.1");
    };
    const auto keepBoth = [](CKorvaneUcClientsDovrelCIntegration& o) {
        o._onAddressPropertyChanged("10.0.0.1");
        o._onSelectedPhoneDevicePropertyChanged("SEP1");
    };

    // what names the case in SCOPED_TRACE, before is optional setup, lines is matched against
    // handlerLines, sent holds the messages the thin client receives as ShortDebugString text, and
    // observed holds RequestObserver's texts.
    const struct {
        const char* what;
        std::string block;
        std::function<void(CKorvaneUcClientsDovrelCIntegration&)> before;
        std::optional<std::vector<std::string>> lines; // nullopt: not compared
        std::vector<std::string> sent;                  // to the thin client
        std::vector<std::string> observed;
    } cases[] = {
        {"empty block", "", {}, {{kWithoutType, "DEBUG HEX DATA: "}}, {}, {}},
        {"200 bytes that are no message", noise, {}, {{kWithoutType, dumpLine(noise)}}, {}, {}},
        {"a type outside the enum", "\x08\x63", {}, {{kWithoutType, "DEBUG HEX DATA: 8 63 "}}, {}, {}},
        {"cut off after a valid type and configuration",
         truncated,
         {},
         {{"INFO Received a request for the certificate files.", "INFO notifyCertificatesRequired",
           "DEBUG Checking Certificates Function", "DEBUG Checking Certificates Function"}},
         {},
         {"certificates"}},
        {"volume", volume, {}, {{"WARN Unknown configuration type received."}}, {}, {}},
        {"volume without its level",
         volumeWithoutLevel,
         {},
         {{"WARN Message is not initialized.", dumpLine(volumeWithoutLevel)}},
         {},
         {}},
        {"volume whose level breaks off mid-number",
         levelCutOff,
         {},
         {{"WARN Message is not initialized.", dumpLine(levelCutOff)}},
         {},
         {}},
        {"log text cut off", logTextCutOff, {}, kNothing, {}, {}},
        {"tarnel status whose device name is cut off",
         deviceNameCutOff,
         {},
         {{"INFO Tarnel Status: Devicename=; state=1; DN=",
           "DEBUG notifyObserversTarnelStatusUpdated(1, , )"}},
         {},
         {"tarnel 1  "}},
        {"address request, none kept",
         configuration(vc::TARNEL),
         {},
         {{"INFO Received a request for the TFTP address.",
           "WARN The address has no length, checking for a stored value."}},
         {},
         {}},
        {"address request, one kept",
         configuration(vc::TARNEL),
         keepAddress,
         {{"INFO Received a request for the TFTP address.",
           "WARN The address has no length, checking for a stored value.",
           "DEBUG Resending existing information."}},
         {R"(type: CONFIGURATION configuration { type: TARNEL value: "10.0.0.1" })"},
         {}},
        {"device name request, one kept",
         configuration(vc::DEVICENAME),
         keepBoth,
         {{"INFO Received a request for the device name.",
           "WARN The device name has no length, checking for a stored value.",
           "DEBUG Resending existing information."}},
         {R"(type: CONFIGURATION configuration { type: DEVICENAME value: "SEP1" })"},
         {}},
        // An address is kept now: a type read from past the block's end
        // would be an address request and send it back.
        {"configuration whose type value is cut off",
         typeCutOff,
         {},
         {{"WARN The message configuration does not have a type."}},
         {},
         {}},
        {"configuration announcing 10 bytes, its type value cut off",
         typeCutOffLong,
         {},
         {{"WARN The message configuration does not have a type."}},
         {},
         {}},
        {"tarnel connected",
         tarnelStatus(vc::TARNEL_CONNECTED, "SEP1", "100"),
         {},
         {{"INFO Tarnel Status: Devicename=SEP1; state=1; DN=100",
           "DEBUG notifyObserversTarnelStatusUpdated(1, SEP1, 100)"}},
         {},
         {"tarnel 1 SEP1 100"}},
        {"tarnel not connected",
         tarnelStatus(vc::TARNEL_NOT_CONNECTED, "SEP2", "200"),
         {},
         {{"INFO Tarnel Status: Devicename=SEP2; state=0; DN=200",
           "DEBUG notifyObserversTarnelStatusUpdated(0, SEP2, 200)"}},
         {},
         {"tarnel 0 SEP2 200"}},
        {"tarnel status without status or texts",
         tarnelStatus(std::nullopt, nullptr, nullptr),
         {},
         {{"INFO Tarnel Status: Devicename=; state=0; DN=",
           "DEBUG notifyObserversTarnelStatusUpdated(0, , )"}},
         {},
         {"tarnel 0  "}},
        {"log",
         encoded([](vc::DovrelCMessage& m) {
             // Expected back in the object's log as a single INFO line holding just this text.
             m.set_type(vc::LOG);
             m.set_logmessage("thin client says hello");
         }),
         {},
         {{"INFO thin client says hello"}},
         {},
         {}},
        {"log without text", encoded([](vc::DovrelCMessage& m) { m.set_type(vc::LOG); }), {}, kNothing, {}, {}},
        {"configuration missing",
         encoded([](vc::DovrelCMessage& m) { m.set_type(vc::CONFIGURATION); }),
         {},
         {{"WARN The message is missing the configuration field."}},
         {},
         {}},
        {"configuration without type",
         encoded([](vc::DovrelCMessage& m) {
             // Has a value but no type, so the object must stop at the missing type rather than
             // read the value.
             m.set_type(vc::CONFIGURATION);
             m.mutable_configuration()->set_value("x");
         }),
         {},
         {{"WARN The message configuration does not have a type."}},
         {},
         {}},
        {"a type the library only sends",
         encoded([](vc::DovrelCMessage& m) { m.set_type(vc::UC_CLIENT_STARTUP); }),
         {},
         {{"WARN Unknown message type received."}},
         {},
         {}},
        {"the library's own report coming back", configuration(vc::LOGLEVEL), {}, kNothing, {}, {}},
        {"call request without the client's window",
         configuration(vc::MAKECALL),
         {},
         {{"INFO Received MakeCall Event"}},
         {},
         {}},
        {"SRTP request",
         configuration(vc::SRTP),
         {},
         {{"INFO Received SRTP info request", "INFO notifyOnSrtpInfoRequired"}},
         {},
         {"srtp"}},
        {"LSC request",
         configuration(vc::LSC_AUTH_REQUEST),
         {},
         {{"INFO Received LSC Certificate Required request - Device has no LSC",
           "INFO notifyOnLSCRequired"}},
         {},
         {"lsc"}},
        {"thin client started: the kept values again",
         configuration(vc::DOVREL_STARTED),
         keepBoth,
         std::nullopt,
         {R"(type: CONFIGURATION configuration { type: TARNEL value: "10.0.0.1" })",
          R"(type: CONFIGURATION configuration { type: DEVICENAME value: "SEP1" })"},
         {}},
    };
    // One object for the table: the cases that find no value kept come
    // before those that keep one.
    RequestObserver requests;
    // Capture starts before the harness so nothing is missed, but each case clears the log before
    // its block is handed in.
    LogCapture log("DovrelCIntegration");
    Harness h;
    // Added next to the harness's AvailabilityObserver; both are notified by the same connection.
    h.object->connection()._addDovrelObserver(&requests);
    // Connecting first lets the object's answers reach the thin client; whatever the connect
    // itself sends is drained by the first case's messagesSoFar.
    ASSERT_TRUE(h.connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs before draining and clearing, so whatever the setup sends or logs does not count
        // against this case.
        if (c.before)
            c.before(*h.object);
        // Drains every message already sent, up to this call's marker, so that only messages sent
        // because of the block reach the comparison below.
        h.messagesSoFar();
        log.clear();
        // Handed in on the test thread, as the receive stream would hand it; the length is cast to
        // the unsigned size the method takes.
        h.object->OnRecvStreamMessageReceived(c.block.data(),
                                              static_cast<unsigned>(c.block.size()));
        // Only the thin-client-started case leaves this unset, since its lines are not compared.
        if (c.lines) {
            EXPECT_EQ(handlerLines(log), *c.lines);
        }
        // Taken straight after the block is handled, so only the observer calls made while
        // handling this block count.
        EXPECT_EQ(requests.take(), c.observed);
        // The marker is sent after the block, so every answer to the block must arrive before it.
        EXPECT_EQ(h.messagesSoFar(), c.sent);
    }
}

// The replay on the thin client's start makes no dispatcher: the agent
// hears nothing new.
TEST(ReceivedBlock, StartedReplaysWithoutANewDispatcher) {
    // Registered before the harness exists, so the recorder is in place before the object is
    // created.
    registerRecorder();
    Harness h;
    ASSERT_TRUE(h.connect());
    // Capture starts after the connect, so the dispatcher made for that availability is not in the
    // log; any creation line can only come from handling the started block.
    LogCapture log("DovrelCIntegration");
    const std::string started = configuration(vc::DOVREL_STARTED);
    // Handed in as a block from the thin client, which makes the object replay its stored values.
    h.object->OnRecvStreamMessageReceived(started.data(), static_cast<unsigned>(started.size()));
    // Waiting for the marker makes sure the replay has been sent before the log is inspected.
    h.messagesSoFar();
    // Every captured line is searched, at any level, for the dispatcher's creation.
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find("Creating DovrelSettingsDispatcher"), std::string::npos) << line;
}

} // namespace
