// The integration object's kept state and its sends: the property handlers
// (result, kept values, message on the thin client, log lines), the replay
// when the send stream comes up and on the thin client's start, the values
// held for the next settings dispatcher, and the send faults.
#include "IntegrationSupport.h"

#include <DovrelCommunication.h>

#include <gtest/gtest.h>

#include <functional>
#include <log4cxx/logger.h>

using namespace vdtest;
using Object = CKorvaneUcClientsDovrelCIntegration;

namespace {

// The encoded size of a message, as the sender logs it.
size_t encodedSize(const std::function<void(KorvaneUCClientsVC::DovrelCMessage&)>& build) {
    // Builds the message through the callback and returns its encoded size, so the tests derive
    // the sizes in expected log lines instead of writing numbers.
    KorvaneUCClientsVC::DovrelCMessage message;
    build(message);
    return message.ByteSizeLong();
}

// The kept values that are set, as "name=value" words.
std::string keptText(const Object::KeptValues& k) {
    // Only non-empty values appear, space-separated, in this fixed order; a pair shows when either
    // half is set, e.g. a device name with no TFTP address reads auth=SEP8|.
    std::string out;
    auto add = [&](const char* name, const std::string& value) {
        if (!value.empty())
            out += std::string(out.empty() ? "" : " ") + name + "=" + value;
    };
    add("address", k.address);
    add("deviceName", k.deviceName);
    add("certificate", k.certificate);
    // Shown when either half is set; a pair with an empty string reads srtp=/k2.
    add("srtp", k.srtpString.empty() && k.srtpKey.empty() ? "" : k.srtpString + "/" + k.srtpKey);
    add("health", k.healthStatus);
    add("mediaStartOption", k.mediaStartOption);
    add("logLevel", k.logLevel);
    add("locale", k.locale);
    // Shown only when the name is set, so a version without a name is left out.
    add("client", k.clientName.empty() ? "" : k.clientName + "/" + k.clientVersion);
    // Zero means no identifier is held.
    add("storedLcid", k.storedLcid ? std::to_string(k.storedLcid) : "");
    add("auth", k.authDeviceName.empty() && k.authTftpAddress.empty()
                    ? ""
                    : k.authDeviceName + "|" + k.authTftpAddress);
    add("ringtone", k.ringtone);
    add("dnd", k.dndState);
    return out;
}

// The logger's own level, or (none) when it has none of its own and inherits one.
std::string logLevelOf(const char* logger) {
    log4cxx::LevelPtr level = log4cxx::Logger::getLogger(logger)->getLevel();
    return level ? level->toString() : "(none)";
}

// What the recorder received since `from` lines were recorded, without the
// object releases.
std::vector<std::string> agentCallsSince(size_t from) {
    std::vector<std::string> out;
    const auto calls = recordedMethodCalls();
    for (size_t i = from; i < calls.size(); ++i)
        if (calls[i] != "released")
            out.push_back(calls[i]);
    return out;
}

// One handler report: its answer and the thin-client messages, kept values, log lines and
// settings-agent calls expected after it.
struct HandlerCase {
    const char* what;
    // Runs after the connect and before the capture is cleared, so its own messages and lines are
    // not checked.
    std::function<void(Object&)> before = {}; // kept before
    std::function<int(Object&)> call;
    int result;
    std::vector<std::string> messages; // what the thin client received
    std::string keptAfter;
    std::vector<std::string> lines;
    std::vector<std::string> agentCalls = {}; // what reached the settings agent
    // Checked after every case, so a case that changes the level must say so here.
    const char* logLevelAfter = "ALL";        // the library logger's level
};

TEST(IntegrationState, PropertyHandlersKeepSendAndLog) {
    registerRecorder();
    HeldAgent agent;
    ASSERT_TRUE(agent.holds());
    // Among the rules: an empty address or device name answers 87 yet resends the kept value; an
    // empty health status clears the kept one and is still sent; an empty locale clears it without
    // sending; an unknown or lower-case log level keeps the old level and answers 87.
    const HandlerCase cases[] = {
        {.what = "address",
         .call = [](Object& o) { return o._onAddressPropertyChanged("10.0.0.1"); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: TARNEL value: "10.0.0.1" })"},
         .keptAfter = "address=10.0.0.1",
         .lines = {"INFO New address: 10.0.0.1"}},
        {.what = "empty address, nothing kept",
         .call = [](Object& o) { return o._onAddressPropertyChanged(""); },
         .result = 87,
         .messages = {},
         .keptAfter = "",
         .lines = {"WARN The address has no length, checking for a stored value."}},
        {.what = "empty address, one kept",
         .before = [](Object& o) { o._onAddressPropertyChanged("10.0.0.2"); },
         .call = [](Object& o) { return o._onAddressPropertyChanged(""); },
         .result = 87,
         .messages = {R"(type: CONFIGURATION configuration { type: TARNEL value: "10.0.0.2" })"},
         .keptAfter = "address=10.0.0.2",
         .lines = {"WARN The address has no length, checking for a stored value.",
                   "DEBUG Resending existing information."}},
        {.what = "device name",
         .call = [](Object& o) { return o._onSelectedPhoneDevicePropertyChanged("SEP001"); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: DEVICENAME value: "SEP001" })"},
         .keptAfter = "deviceName=SEP001",
         .lines = {"INFO Device name received: SEP001"}},
        {.what = "empty device name, one kept",
         .before = [](Object& o) { o._onSelectedPhoneDevicePropertyChanged("SEP002"); },
         .call = [](Object& o) { return o._onSelectedPhoneDevicePropertyChanged(""); },
         .result = 87,
         .messages = {R"(type: CONFIGURATION configuration { type: DEVICENAME value: "SEP002" })"},
         .keptAfter = "deviceName=SEP002",
         .lines = {"WARN The device name has no length, checking for a stored value.",
                   "DEBUG Resending existing information."}},
        {.what = "empty health status is sent too",
         .before = [](Object& o) { o._onHealthStatusPropertyChanged("OK"); },
         .call = [](Object& o) { return o._onHealthStatusPropertyChanged(""); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: STATUS value: "" })"},
         .keptAfter = "",
         .lines = {"INFO Health update:", "INFO "}},
        {.what = "media start option",
         .call = [](Object& o) { return o._onMediaStartOptionPropertyChanged("audio"); },
         .result = 0,
         .messages =
             {R"(type: CONFIGURATION configuration { type: MEDIATYPEPREF value: "audio" })"},
         .keptAfter = "mediaStartOption=audio",
         .lines = {"INFO MediaStartOption update:", "INFO audio"}},
        {.what = "log level DEBUG",
         .call = [](Object& o) { return o._onLogLevelPropertyChanged("DEBUG"); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: LOGLEVEL value: "DEBUG" })"},
         .keptAfter = "logLevel=DEBUG",
         .lines = {"INFO LogLevel update: VERBOSE / DEBUG"},
         .logLevelAfter = "DEBUG"},
        {.what = "log level INFO",
         .call = [](Object& o) { return o._onLogLevelPropertyChanged("INFO"); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: LOGLEVEL value: "INFO" })"},
         .keptAfter = "logLevel=INFO",
         .lines = {"INFO LogLevel update: DEFAULT / INFO"},
         .logLevelAfter = "INFO"},
        {.what = "log level ERROR (its own info line is below the new level)",
         .call = [](Object& o) { return o._onLogLevelPropertyChanged("ERROR"); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: LOGLEVEL value: "ERROR" })"},
         .keptAfter = "logLevel=ERROR",
         .lines = {},
         .logLevelAfter = "ERROR"},
        {.what = "log level debug in lower case",
         .before = [](Object& o) { o._onLogLevelPropertyChanged("INFO"); },
         .call = [](Object& o) { return o._onLogLevelPropertyChanged("debug"); },
         .result = 87,
         .messages = {},
         .keptAfter = "logLevel=INFO",
         .lines = {"INFO Unknown log level debug", "INFO Doing nothing with the unknown log level"},
         .logLevelAfter = "INFO"},
        {.what = "locale text",
         .call = [](Object& o) { return o._onLocalePropertyChanged("fr_CA"); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: LOCALE value: "fr_CA" })"},
         .keptAfter = "locale=fr_CA",
         .lines = {}},
        {.what = "empty locale text",
         .before = [](Object& o) { o._onLocalePropertyChanged("fr_CA"); },
         .call = [](Object& o) { return o._onLocalePropertyChanged(""); },
         .result = 0,
         .messages = {},
         .keptAfter = "",
         .lines = {"WARN Missing locale information. Not sending."}},
        {.what = "client start-up",
         .call = [](Object& o) { return o._onUcClientStartUp("Pellum", "9.1.2"); },
         .result = 0,
         .messages =
             {R"(type: UC_CLIENT_STARTUP ucClientStartUp { ucClientName: "Pellum" version: "9.1.2" })"},
         .keptAfter = "client=Pellum/9.1.2",
         .lines = {}},
        {.what = "client start-up without a name",
         .call = [](Object& o) { return o._onUcClientStartUp("", "9.1.2"); },
         .result = 0,
         .messages = {},
         .keptAfter = "",
         .lines = {"WARN Missing UC Client name and verson. Not sending."}},
        {.what = "volume -1",
         .call = [](Object& o) { return o._onVolumeChanged(-1); },
         .result = 0,
         .messages = {"type: CONFIGURATION configuration { type: VOLUME volume { volumeType: CALL "
                      "volumeLevel: -1 } }"},
         .keptAfter = "",
         .lines = {"INFO VolumeChanged: -1", "INFO VolumeChanged: message sent"}},
        {.what = "test audio sound",
         .call = [](Object& o) { return o._triggerTestAudioSound(); },
         .result = 0,
         .messages = {"type: TEST_AUDIO"},
         .keptAfter = "",
         .lines = {"INFO Trigger Test Audio Sound."}},
        {.what = "SRTP pair",
         .call = [](Object& o) { return o._onSrtpRetrievedEvent("inline:abc", "KEY-9f"); },
         .result = 0,
         .messages =
             {R"(type: SRTP_STRING configuration { type: SRTP } SRTPStatus { srtpString: "inline:abc" srtpKey: "KEY-9f" })"},
         .keptAfter = "srtp=inline:abc/KEY-9f",
         .lines = {"INFO Sending SRTP Certs over the channel"}},
        {.what = "certificate bytes",
         .call =
             [](Object& o) { return o._onCertificateEvent(std::string("\x30\x82\x00\x01", 4)); },
         .result = 0,
         .messages =
             {R"(type: CONFIGURATION configuration { type: CERTIFICATEFILESRESPONSE value: "0\202\000\001" })"},
         .keptAfter = std::string("certificate=") + std::string("\x30\x82\x00\x01", 4),
         .lines = {}},
        {.what = "ringtone",
         .call = [](Object& o) { return o._onRingtoneChangeEvent("chime"); },
         .result = 0,
         .messages = {R"(type: CHANGE_RINGTONE PersonalRingtone: "chime")"},
         .keptAfter = "ringtone=chime",
         .lines = {"ERROR _onRingtoneChangeEvent()"}},
        {.what = "mute ringtones (not kept)",
         .call = [](Object& o) { return o._onMuteRingtonesEvent("true"); },
         .result = 0,
         .messages = {R"(type: MUTE_RINGTONES MuteRingtones: "true")"},
         .keptAfter = "",
         .lines = {"ERROR _onMuteRingtonesEvent()"}},
        {.what = "do not disturb",
         .call = [](Object& o) { return o._onDNDStateChangedEvent("on"); },
         .result = 0,
         .messages = {R"(type: DNDSTATE_CHANGED DNDState: "on")"},
         .keptAfter = "dnd=on",
         .lines = {"ERROR _onDNDStateChangedEvent()"}},
        {.what = "locale identifier 1033 with a dispatcher",
         .call = [](Object& o) { return o._onCurrentLocalePropertyChanged(1033); },
         .result = 0,
         .messages = {R"(type: CONFIGURATION configuration { type: LOCALE value: "en_US" })"},
         .keptAfter = "locale=en_US storedLcid=1033",
         .lines = {"INFO New locale value 1033 received.", "DEBUG Language code: en.",
                   "DEBUG Country code: US.",
                   "DEBUG Full localisation string is: en_US, sending to Dovrel..."},
         .agentCalls = {"ChangeLocale 1033"}},
        {.what = "locale identifier the platform has no names for",
         .before = [](Object& o) { o._onLocalePropertyChanged("de_AT"); },
         .call = [](Object& o) { return o._onCurrentLocalePropertyChanged(1078); },
         .result = 0,
         .messages = {},
         .keptAfter = "locale=de_AT storedLcid=1078",
         .lines = {"INFO New locale value 1078 received."},
         .agentCalls = {"ChangeLocale 1078"}},
        {.what = "authentication with a dispatcher",
         .call =
             [](Object& o) { return o._onUserAuthenticationStatusChanged("SEP005", "10.0.0.5"); },
         .result = 0,
         .messages = {},
         .keptAfter = "",
         .lines = {"INFO onUserAuthenticationStatusChanged  -  device name: SEP005 tftp "
                   "address:10.0.0.5"},
         .agentCalls = {"onUserAuthenticationStatusChanged SEP005|10.0.0.5"}},
        {.what = "device menu",
         .call = [](Object& o) { return o._triggerDovrelSettingsDeviceMenu(4242); },
         .result = 0,
         .messages = {},
         .keptAfter = "",
         .lines = {},
         .agentCalls = {"TriggerDovrelSettingsLeftContextMenu 4242"}},
    };
    // Each case gets a fresh capture and harness with a connected thin client, so nothing kept by
    // one case reaches the next.
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("DovrelCIntegration");
        Harness h;
        ASSERT_TRUE(h.connect());
        if (c.before)
            c.before(*h.object);
        // Discards the messages of the connect and of the before step.
        h.messagesSoFar();
        // Agent calls add up across cases, so only those after this count are compared.
        const size_t agentBefore = recordedMethodCalls().size();
        log.clear();

        // Answer, log lines, messages, kept values and logger level are all checked for each case.
        EXPECT_EQ(c.call(*h.object), c.result);
        EXPECT_EQ(handlerLines(log), c.lines);
        EXPECT_EQ(h.messagesSoFar(), c.messages);
        EXPECT_EQ(keptText(h.object->kept()), c.keptAfter);
        EXPECT_EQ(logLevelOf("DovrelCIntegration"), c.logLevelAfter);
        // Agent calls come through the dispatcher, so each one is waited for.
        for (const std::string& call : c.agentCalls)
            EXPECT_TRUE(waitForCall(call));
        // The device menu request behind them proves nothing else is queued.
        const size_t fences = countOf(recordedCalls(), "TriggerDovrelSettingsLeftContextMenu 1");
        h.object->_triggerDovrelSettingsDeviceMenu(1);
        ASSERT_TRUE(waitForCall("TriggerDovrelSettingsLeftContextMenu 1", fences + 1));
        std::vector<std::string> expected = c.agentCalls;
        expected.push_back("TriggerDovrelSettingsLeftContextMenu 1");
        // Exactly the case's calls followed by the fence: nothing else reached the agent.
        EXPECT_EQ(agentCallsSince(agentBefore), expected);
    }
}

TEST(IntegrationState, SentMessagesAreLoggedByKindAndSizeOnly) {
    using namespace KorvaneUCClientsVC;
    LogCapture log("DovrelCIntegration");
    Harness h;
    ASSERT_TRUE(h.connect());
    log.clear();
    // Each value carries a recognisable marker, so a log line showing any of them is caught.
    h.object->_onSrtpRetrievedEvent("inline:SECRETSTRING", "SECRETKEY");
    h.object->_onCertificateEvent("SECRETCERT");
    // Collecting the messages also sends a MUTE_RINGTONES marker, the third send line expected
    // below.
    EXPECT_EQ(h.messagesSoFar().size(), 2u);
    // The send queue's thread logs the marker's send after the thin client
    // may have it.
    std::vector<std::string> sendLines;
    // Retried until all three send lines are in, since they can be logged after the messages
    // arrive.
    ASSERT_TRUE(eventually([&] {
        sendLines.clear();
        for (const std::string& line : log.leveled())
            if (line.find("SendMessage(") != std::string::npos)
                sendLines.push_back(line);
        return sendLines.size() >= 3;
    }));
    // No line, at any level, may carry the secret text.
    for (const std::string& line : log.leveled())
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    const size_t srtp = encodedSize([](DovrelCMessage& m) {
        m.set_type(SRTP_STRING);
        m.mutable_configuration()->set_type(SRTP);
        m.mutable_srtpstatus()->set_srtpstring("inline:SECRETSTRING");
        m.mutable_srtpstatus()->set_srtpkey("SECRETKEY");
    });
    const size_t certificate = encodedSize([](DovrelCMessage& m) {
        m.set_type(CONFIGURATION);
        m.mutable_configuration()->set_type(CERTIFICATEFILESRESPONSE);
        m.mutable_configuration()->set_value("SECRETCERT");
    });
    const size_t marker = encodedSize([](DovrelCMessage& m) {
        m.set_type(MUTE_RINGTONES);
        m.set_muteringtones("marker");
    });
    // A send line names the message type, then the configuration type when there is one, then the
    // encoded size; MUTE_RINGTONES has no configuration type.
    const std::string prefix = "DEBUG CKorvaneUcClientsDovrelCIntegration::SendMessage( ";
    EXPECT_EQ(sendLines,
              (std::vector<std::string>{
                  prefix + "SRTP_STRING SRTP, " + std::to_string(srtp) + " bytes ): message sent!",
                  prefix + "CONFIGURATION CERTIFICATEFILESRESPONSE, " +
                      std::to_string(certificate) + " bytes ): message sent!",
                  prefix + "MUTE_RINGTONES, " + std::to_string(marker) + " bytes ): message sent!",
              }));
}

TEST(IntegrationState, TheReplayOnAvailabilityAndOnTheThinClientsStart) {
    registerRecorder();
    LogCapture log("DovrelCIntegration");
    Harness h;
    // Reported while no thin client is connected: kept, and sent in vain.
    h.object->_onSelectedPhoneDevicePropertyChanged("SEP00AA");
    h.object->_onMediaStartOptionPropertyChanged("video");
    // Their sends fail on the send queue's thread.
    ASSERT_TRUE(eventually([&] { return errorLines(log).size() == 2; }));
    log.clear();

    // Only the two kept values, device name before media option.
    const std::vector<std::string> replayed = {
        R"(type: CONFIGURATION configuration { type: DEVICENAME value: "SEP00AA" })",
        R"(type: CONFIGURATION configuration { type: MEDIATYPEPREF value: "video" })",
    };
    // The replay goes over every kept value: each one set is reported again with its handler's own
    // lines, and locale, client and credentials warn when missing; the empty address logs nothing.
    const std::vector<std::string> replayLines = {
        "INFO Sending Cached Info ",
        "INFO Device name received: SEP00AA",
        "WARN Missing locale information. Not sending.",
        "INFO MediaStartOption update:",
        "INFO video",
        "WARN Missing UC Client name and verson. Not sending.",
        "WARN Missing credentials. Not sending.",
    };
    // The connect runs the replay between the queue-ready line and the availability notification.
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.messagesSoFar(), replayed);
    std::vector<std::string> expected = {"INFO PUSH Queue is ready for transmitting to TC"};
    expected.insert(expected.end(), replayLines.begin(), replayLines.end());
    expected.push_back("DEBUG notifyObserversCommunicationStreamAvailabilityChange(1)");
    expected.push_back("ERROR _onMuteRingtonesEvent()"); // the marker
    EXPECT_EQ(handlerLines(log), expected);

    // The thin client's start announcement replays the same, without the
    // dispatcher's part and the notification.
    log.clear();
    // The same two messages are sent again over the connected thin client.
    h.object->sendCachedSettingsToDovrel();
    EXPECT_EQ(h.messagesSoFar(), replayed);
    expected = replayLines;
    expected.push_back("ERROR _onMuteRingtonesEvent()");
    EXPECT_EQ(handlerLines(log), expected);
}

TEST(IntegrationState, TheReplaySendsEveryKeptValueTheThinClientNeedsInOrder) {
    registerRecorder();
    LogCapture log("DovrelCIntegration");
    Harness h;
    Object& o = *h.object;
    // Twelve reports, in an order different from the replay's.
    o._onHealthStatusPropertyChanged("OK");
    o._onRingtoneChangeEvent("chime");
    o._onDNDStateChangedEvent("on");
    o._onUcClientStartUp("Pellum", "9.1.2");
    o._onMediaStartOptionPropertyChanged("audio");
    o._onLocalePropertyChanged("sv_SE");
    o._onLogLevelPropertyChanged("INFO");
    o._onSrtpRetrievedEvent("inline:abc", "k");
    o._onSrtpRetrievedEvent("", "k2"); // half a pair is not replayed
    o._onCertificateEvent("cert");
    o._onSelectedPhoneDevicePropertyChanged("SEP1");
    o._onAddressPropertyChanged("10.1.1.1");
    // Twelve sends in vain while no thin client is connected; only the
    // replay reaches it.
    ASSERT_TRUE(eventually([&] {
        size_t failed = 0;
        for (const std::string& line : errorLines(log))
            failed +=
                line.rfind("CKorvaneUcClientsDovrelCIntegration::SendMessage failed: 109", 0) == 0;
        return failed == 12;
    }));
    // The connect runs the replay.
    ASSERT_TRUE(h.connect());
    // The replay order is fixed: address, device, certificate, log level, locale, media, client;
    // health, ringtone, DND and the half SRTP pair are not replayed.
    EXPECT_EQ(
        h.messagesSoFar(),
        (std::vector<std::string>{
            R"(type: CONFIGURATION configuration { type: TARNEL value: "10.1.1.1" })",
            R"(type: CONFIGURATION configuration { type: DEVICENAME value: "SEP1" })",
            R"(type: CONFIGURATION configuration { type: CERTIFICATEFILESRESPONSE value: "cert" })",
            R"(type: CONFIGURATION configuration { type: LOGLEVEL value: "INFO" })",
            R"(type: CONFIGURATION configuration { type: LOCALE value: "sv_SE" })",
            R"(type: CONFIGURATION configuration { type: MEDIATYPEPREF value: "audio" })",
            R"(type: UC_CLIENT_STARTUP ucClientStartUp { ucClientName: "Pellum" version: "9.1.2" })",
        }));
    // The INFO report set the shared logger's level; clearing it lets later tests inherit the
    // level again.
    log4cxx::Logger::getLogger("DovrelCIntegration")->setLevel(nullptr);
}

TEST(IntegrationState, ValuesHeldWithoutADispatcherReachTheNextOneOnce) {
    registerRecorder();
    HeldAgent agent;
    LogCapture log("DovrelCIntegration");
    Harness h;
    // With no connection there is no dispatcher: the identifier is accepted and the pair refused,
    // and both are held.
    EXPECT_EQ(h.object->_onCurrentLocalePropertyChanged(1033), 0);
    EXPECT_EQ(h.object->_onUserAuthenticationStatusChanged("SEP7", "10.0.0.7"), 6);
    EXPECT_EQ(keptText(h.object->kept()), "storedLcid=1033 auth=SEP7|10.0.0.7");
    EXPECT_TRUE(errorLines(log).empty()); // nothing was sent
    // The agent got nothing before a dispatcher existed.
    EXPECT_TRUE(recordedMethodCalls().empty());

    log.clear();
    // The connect brings a dispatcher, which gets the identifier and then the held pair, and the
    // locale text made from the identifier is sent.
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.messagesSoFar(),
              std::vector<std::string>{
                  R"(type: CONFIGURATION configuration { type: LOCALE value: "en_US" })"});
    ASSERT_TRUE(waitForCall("onUserAuthenticationStatusChanged SEP7|10.0.0.7"));
    EXPECT_EQ(recordedMethodCalls(),
              (std::vector<std::string>{"ChangeLocale 1033",
                                        "onUserAuthenticationStatusChanged SEP7|10.0.0.7"}));
    const auto lines = handlerLines(log);
    const auto missing =
        std::find(lines.begin(), lines.end(), "WARN Missing locale information. Not sending.");
    const auto received =
        std::find(lines.begin(), lines.end(), "INFO New locale value 1033 received.");
    EXPECT_LT(missing, received); // the replay runs before the dispatcher's part
    // The pair is cleared once handed on, and the identifier stays for later dispatchers.
    EXPECT_EQ(keptText(h.object->kept()), "locale=en_US storedLcid=1033");

    // The next dispatcher gets the identifier again, the pair not.
    ASSERT_TRUE(h.disconnect());
    ASSERT_TRUE(h.connect());
    // The second ChangeLocale 1033 comes from the new dispatcher.
    ASSERT_TRUE(waitForCall("ChangeLocale 1033", 2));
    // Fence: once it arrives, a second handing-on of the pair would already be recorded.
    h.object->_triggerDovrelSettingsDeviceMenu(1);
    ASSERT_TRUE(waitForCall("TriggerDovrelSettingsLeftContextMenu 1"));
    EXPECT_EQ(countOf(recordedCalls(), "onUserAuthenticationStatusChanged SEP7|10.0.0.7"), 1u);
}

TEST(IntegrationState, APairWithoutATftpAddressIsKeptButNotHandedOn) {
    registerRecorder();
    Harness h;
    // A pair with no TFTP address answers 6 and is kept.
    EXPECT_EQ(h.object->_onUserAuthenticationStatusChanged("SEP8", ""), 6);
    ASSERT_TRUE(h.connect());
    h.object->_triggerDovrelSettingsDeviceMenu(1);
    ASSERT_TRUE(waitForCall("TriggerDovrelSettingsLeftContextMenu 1"));
    // Only the fence reached the agent, so the pair was not handed on.
    EXPECT_EQ(recordedMethodCalls(),
              std::vector<std::string>{"TriggerDovrelSettingsLeftContextMenu 1"});
    EXPECT_EQ(keptText(h.object->kept()), "auth=SEP8|");
}

TEST(IntegrationState, TheLocaleReportedWhileADispatcherRunsGoesToTheNextOne) {
    registerRecorder();
    HeldAgent agent;
    Harness h;
    EXPECT_EQ(h.object->_onCurrentLocalePropertyChanged(1033), 0);
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(waitForCall("ChangeLocale 1033"));
    // Reported while a dispatcher runs, so it goes straight to that one.
    EXPECT_EQ(h.object->_onCurrentLocalePropertyChanged(1036), 0);
    ASSERT_TRUE(waitForCall("ChangeLocale 1036"));
    ASSERT_TRUE(h.disconnect());
    ASSERT_TRUE(h.connect());
    // The next dispatcher gets the newer identifier, and the older one was handed on only once.
    ASSERT_TRUE(waitForCall("ChangeLocale 1036", 2));
    EXPECT_EQ(countOf(recordedCalls(), "ChangeLocale 1033"), 1u);
    // The kept text follows the last identifier: 1036 gives fr_FR.
    EXPECT_EQ(h.object->kept().locale, "fr_FR");
}

TEST(IntegrationState, APairTheDispatcherCannotTakeIsKeptForTheNextOne) {
    // The first dispatcher cannot reach the agent: its thread ends, and a
    // report then finds no taker.
    registerRecorder("exit");
    LogCapture log("DovrelCIntegration");
    Harness h;
    ASSERT_TRUE(h.connect());
    // Each try changes the last part of the address, so the kept pair shows which report was
    // refused.
    int n = 0;
    ASSERT_TRUE(eventually([&] {
        ++n;
        return h.object->_onUserAuthenticationStatusChanged("SEP9",
                                                            "10.0.0." + std::to_string(n)) == 6;
    }));
    // The kept pair is the last report, the one refused.
    EXPECT_EQ(keptText(h.object->kept()), "auth=SEP9|10.0.0." + std::to_string(n));

    // Registered without exit, so the next dispatcher can reach the agent.
    registerRecorder();
    ASSERT_TRUE(h.disconnect());
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(waitForCall("onUserAuthenticationStatusChanged SEP9|10.0.0." + std::to_string(n)));
    // The pair is cleared once the new dispatcher has taken it.
    EXPECT_EQ(keptText(h.object->kept()), "");
}

TEST(IntegrationState, WithoutAThinClientEverySendIsTriedAndItsFailureLogged) {
    LogCapture log("DovrelCIntegration");
    Harness h;
    // Both streams were obtained, but with no thin client connected the send stream is not
    // available.
    EXPECT_FALSE(h.object->isSendStreamAvailable());
    EXPECT_TRUE(h.object->bothStreamsObtained());
    log.clear();
    // The report still answers 0; the failure shows only in the log.
    EXPECT_EQ(h.object->_onAddressPropertyChanged("10.0.0.1"), 0);
    // The send and its failure are logged by the send queue's thread.
    ASSERT_TRUE(eventually([&] { return errorLines(log).size() == 1; }));
    const size_t size = encodedSize([](KorvaneUCClientsVC::DovrelCMessage& m) {
        m.set_type(KorvaneUCClientsVC::CONFIGURATION);
        m.mutable_configuration()->set_type(KorvaneUCClientsVC::TARNEL);
        m.mutable_configuration()->set_value("10.0.0.1");
    });
    // The send is logged as sent, by kind and size, before the failure line from the same thread.
    EXPECT_EQ(log.leveled(),
              (std::vector<std::string>{
                  "INFO New address: 10.0.0.1",
                  "DEBUG CKorvaneUcClientsDovrelCIntegration::SendMessage( CONFIGURATION TARNEL, " +
                      std::to_string(size) + " bytes ): message sent!",
                  "ERROR CKorvaneUcClientsDovrelCIntegration::SendMessage failed: 109",
              }));
    // The value is kept despite the failed send, ready for the replay.
    EXPECT_EQ(keptText(h.object->kept()), "address=10.0.0.1");
}

TEST(IntegrationState, AStreamThatCannotBeOpenedLeavesTheObjectUsable) {
    const struct {
        const char* what;
        const char* taken; // a stream this process holds already
        int side;
        std::vector<std::string> errors;
        size_t nullStreamErrors; // of the two reports and the replay
    } cases[] = {
        {"send stream",
         "DovrelcLibQ",
         0,
         {"Failed to obtain stream: DovrelcLibQ", "Failed to subscribe SenderObserver"},
         4},
        {"receive stream",
         "DovrelQ",
         1,
         {"Failed to obtain stream: DovrelQ", "Failed to subscribe ReceiverObserver"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DovrelCommunication::IStream* taken = nullptr;
        // This process takes the stream first, so the object's own attempt to obtain it fails.
        ASSERT_EQ(CreateStream(&taken, c.taken, c.side, 0, 1), 0);
        LogCapture log("DovrelCIntegration");
        {
            // Scoped so the object is gone before the taken stream is released.
            Object object;
            EXPECT_FALSE(object.bothStreamsObtained());
            // The constructor logs that it could not obtain the stream and could not subscribe its
            // observer.
            EXPECT_EQ(errorLines(log), c.errors);
            log.clear();
            object._onAddressPropertyChanged("10.0.0.1");
            object._onSelectedPhoneDevicePropertyChanged("SEP1");
            object.sendCachedSettingsToDovrel(); // as on the thin client's start
            EXPECT_EQ(keptText(object.kept()), "address=10.0.0.1 deviceName=SEP1");
            const auto errors = errorLines(log);
            // Without the send stream, both reports and both replayed values fail on the null
            // stream, 2 + 2 = 4; with only the receive stream missing, none do.
            EXPECT_EQ(countOf(errors, "CKorvaneUcClientsDovrelCIntegration::SendMessage failed: "
                                      "m_pDovrelcLibQ_ is NULL"),
                      c.nullStreamErrors);
            // Either missing stream leaves the send stream unavailable.
            EXPECT_FALSE(object.isSendStreamAvailable());
        }
        ReleaseStream(taken);
    }
}

} // namespace
