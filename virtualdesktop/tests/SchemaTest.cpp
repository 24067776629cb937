// The three message schemas on the wire: golden encodings, what a parse
// refuses, enum values out of range, and 8-bit texts passing unchanged.
#include "DeviceManagerMessages.pb.h"
#include "DovrelCMessage.pb.h"
#include "dovrelsettings.pb.h"

#include <LogCapture.h>
#include <ProtobufLog.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace KorvaneUCClientsVC;
using namespace DeviceManagerVC;

namespace {

// Writes lower-case hex, two digits per byte with single spaces between them and none at the ends.
// For example, bytes 0x08 and 0x0a give "08 0a", which is the form the golden wire strings below
// are written in.
std::string hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        // The high nibble comes first, so 0xff gives "ff" and 0x0a gives "0a".
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Each int is cut to a char, so 0xff gives a byte with all bits set, and a letter such as 'u' goes
// in as its character code.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// Serialises as the senders do: into a buffer of exactly the encoded size.
std::string encode(const google::protobuf::MessageLite& m) {
    std::string out(m.ByteSizeLong(), '\0');
    // A failed serialisation fails the test but still returns the buffer, so the comparison that
    // follows shows whatever bytes were written.
    EXPECT_TRUE(m.SerializeToArray(out.data(), static_cast<int>(out.size())));
    return out;
}

// Each case builds one message and compares the hex of its encoding with the expected text;
// SCOPED_TRACE names the failing case.
TEST(Schemas, GoldenEncodings) {
    const struct {
        const char* what;
        std::function<std::string()> build;
        const char* wire;
    } cases[] = {
        {"preferred head false",
         [] {
             DovsMessage m;
             m.set_ucclientispreferredhead(false);
             return encode(m);
         },
         "08 00"},
        {"preferred head true",
         [] {
             DovsMessage m;
             m.set_ucclientispreferredhead(true);
             return encode(m);
         },
         "08 01"},
        {"credentials",
         [] {
             DovsMessage m;
             m.mutable_emcredentials()->set_username("u");
             m.mutable_emcredentials()->set_password("p");
             m.mutable_emcredentials()->set_tftpaddress("t");
             return encode(m);
         },
         "12 09 0a 01 75 12 01 70 1a 01 74"},
        {"not authenticated, every field present though empty",
         [] {
             DovsMessage m;
             AuthenticationInfo* a = m.mutable_authenticationinfo();
             a->set_authenticationstatus(NOT_AUTHENTICATED);
             // In proto2, setting an empty string still marks the field present, so it is written
             // with a zero length rather than left out.
             a->set_devicename("");
             a->set_tftpaddress("");
             a->set_srtpcheck(true);
             return encode(m);
         },
         "1a 08 08 01 12 00 1a 00 20 01"},
        {"CONFIGURATION {TARNEL, \"a\"}",
         [] {
             DovrelCMessage m;
             m.set_type(CONFIGURATION);
             m.mutable_configuration()->set_type(TARNEL);
             m.mutable_configuration()->set_value("a");
             return encode(m);
         },
         "08 01 22 05 08 00 12 01 61"},
        {"volume -1: a ten-byte varint",
         [] {
             DovrelCMessage m;
             m.set_type(CONFIGURATION);
             m.mutable_configuration()->set_type(VOLUME);
             m.mutable_configuration()->mutable_volume()->set_volumetype(CALL);
             // A negative int32 is written sign-extended to 64 bits, which is why the expected
             // bytes hold a ten-byte varint.
             m.mutable_configuration()->mutable_volume()->set_volumelevel(-1);
             return encode(m);
         },
         "08 01 22 11 08 0a 1a 0d 08 00 10 ff ff ff ff ff ff ff ff ff 01"},
        {"device list request without devices",
         [] {
             DeviceManagerMessage m;
             m.set_type(eRequestList);
             return encode(m);
         },
         "08 0a"},
        {"a device in the list",
         [] {
             DeviceManagerMessage m;
             m.set_type(eSetDevice);
             Device* d = m.add_devices();
             d->set_id("7");
             d->set_type(eRinger);
             d->set_hwid("usb1");
             m.set_peakrequst(true);
             return encode(m);
         },
         "08 0e 12 0b 12 01 37 18 08 3a 04 75 73 62 31 20 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(c.build()), c.wire);
    }
}

// This is the reading side of the ten-byte varint: the 64-bit value must come back as -1 in the
// 32-bit field.
TEST(Schemas, ANegativeVolumeRoundTrips) {
    DovrelCMessage m;
    m.mutable_configuration()->mutable_volume()->set_volumetype(CALL);
    m.mutable_configuration()->mutable_volume()->set_volumelevel(-1);
    DovrelCMessage back;
    ASSERT_TRUE(back.ParseFromString(encode(m)));
    EXPECT_EQ(back.configuration().volume().volumelevel(), -1);
}

// Each case is a message type and bytes that its parse must refuse. Each message is allocated with
// new and deleted right after its check.
TEST(Schemas, ParsesThatFailForAMissingRequiredField) {
    const struct {
        const char* what;
        google::protobuf::Message* message;
        std::string wire;
    } cases[] = {
        {"device message without type, with a device", new DeviceManagerMessage,
         bytes({0x12, 0x02, 0x0a, 0x00})},
        {"device message type 22: unset, so missing", new DeviceManagerMessage, bytes({0x08, 0x16})},
        {"credentials without tftpaddress", new EmCredentials,
         bytes({0x0a, 0x01, 'u', 0x12, 0x01, 'p'})},
        {"an envelope holding credentials without password", new DovsMessage,
         bytes({0x12, 0x06, 0x0a, 0x01, 'u', 0x1a, 0x01, 't'})},
        {"a volume with only volumeLevel", new DovrelCMessage,
         bytes({0x22, 0x04, 0x1a, 0x02, 0x10, 0x05})},
        {"a volume with only volumeType", new DovrelCMessage,
         bytes({0x22, 0x04, 0x1a, 0x02, 0x08, 0x00})},
        {"SRTP information without infoType", new DovrelCMessage,
         bytes({0x22, 0x04, 0x22, 0x02, 0x10, 0x01})},
        {"bytes that are no encoding", new DovrelCMessage, bytes({0x0a, 0x05, 'a'})},
    };
    // The capture is made first and the routing is given the same logger, so the runtime's
    // complaints during the parses below are recorded.
    vdtest::LogCapture log("vdtest.protobuf");
    dovrel::routeProtobufLog(log4cxx::Logger::getLogger("vdtest.protobuf"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT rather than ASSERT, so the delete below runs for every case, even when a parse
        // wrongly succeeds.
        EXPECT_FALSE(c.message->ParseFromString(c.wire));
        delete c.message;
    }
    // The runtime names what is missing in the module's log.
    bool named = false;
    // One captured line naming the full path is enough. That line comes from the case holding a
    // volume with only volumeType. On failure, every captured text is printed.
    for (const std::string& line : log.texts())
        named = named || line.find("missing required fields: configuration.volume.volumeLevel") != std::string::npos;
    EXPECT_TRUE(named) << testing::PrintToString(log.texts());
}

// Empty input parses. An unset enum field then reads as its default, which is LOG for the message
// type.
TEST(Schemas, EnumValuesOutOfRangeAreKeptAsUnknownFields) {
    DovrelCMessage empty;
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_FALSE(empty.has_type());
    EXPECT_EQ(empty.type(), LOG);

    // Configuration type 14 is one past ConfigurationType's last valid value, 13, in the table
    // below. So the parse succeeds, the field stays unset and reads as TARNEL, and the number is
    // kept as one unknown field.
    const std::string configuration14 = bytes({0x08, 0x01, 0x22, 0x02, 0x08, 0x0e});
    DovrelCMessage m;
    ASSERT_TRUE(m.ParseFromString(configuration14));
    EXPECT_TRUE(m.has_configuration());
    EXPECT_FALSE(m.configuration().has_type());
    EXPECT_EQ(m.configuration().type(), TARNEL);
    EXPECT_EQ(m.configuration().GetReflection()->GetUnknownFields(m.configuration()).field_count(),
              1);
    // Serialisation writes the unknown field back, so the bytes equal the input exactly.
    EXPECT_EQ(hex(m.SerializeAsString()), hex(configuration14)); // written back as it came

    DeviceManagerMessage d;
    // A device type the enum lacks still leaves the device in the list, with its type unset and
    // read as eNone.
    ASSERT_TRUE(d.ParseFromString(bytes({0x08, 0x04, 0x12, 0x02, 0x18, 0x09})));
    ASSERT_EQ(d.devices_size(), 1);
    EXPECT_FALSE(d.devices(0).has_type());
    EXPECT_EQ(d.devices(0).type(), eNone);

    AuthenticationInfo a;
    // A status the enum lacks leaves the field unset, and the parse still succeeds.
    ASSERT_TRUE(a.ParseFromString(bytes({0x08, 0x02})));
    EXPECT_FALSE(a.has_authenticationstatus());

    // For each enum, every value from 0 to last must be valid, and -1 and last+1 invalid. A value
    // added to or removed from a schema therefore shows up here. For ConfigurationType, 0 to 13
    // pass and 14 fails, matching the unknown-field case above.
    const struct {
        const char* what;
        bool (*valid)(int);
        int last;
    } enums[] = {
        {"DovrelCMessageType", DovrelCMessageType_IsValid, 9},
        {"ConfigurationType", ConfigurationType_IsValid, 13},
        {"SrtpInfoType", SrtpInfoType_IsValid, 1},
        {"TarnelStatusType", TarnelStatusType_IsValid, 1},
        {"VolumeType", VolumeType_IsValid, 1},
        {"AuthenticationStatus", AuthenticationStatus_IsValid, 1},
        {"DeviceMessageType", DeviceMessageType_IsValid, 21},
        {"DeviceType", DeviceType_IsValid, 8},
        {"BucketType", BucketType_IsValid, 4},
    };
    for (const auto& e : enums) {
        SCOPED_TRACE(e.what);
        EXPECT_FALSE(e.valid(-1));
        for (int v = 0; v <= e.last; ++v)
            EXPECT_TRUE(e.valid(v)) << v;
        EXPECT_FALSE(e.valid(e.last + 1));
    }
}

// Pins names and numbers exactly as they appear on the wire. The full names show that DovsMessage
// has no package while the other two messages do.
TEST(Schemas, TheOddNamesOfTheWireContract) {
    EXPECT_EQ(SRTP_INFO_RESPONCE, 1);
    EXPECT_EQ(DovrelCMessage::descriptor()->full_name(), "KorvaneUCClientsVC.DovrelCMessage");
    EXPECT_EQ(DovsMessage::descriptor()->full_name(), "DovsMessage");
    EXPECT_EQ(DeviceManagerMessage::descriptor()->full_name(), "DeviceManagerVC.DeviceManagerMessage");
    const struct {
        const google::protobuf::Descriptor* message;
        const char* field;
        int number;
    } fields[] = {
        {DeviceManagerMessage::descriptor(), "peakRequst", 4},
        {EmCredentials::descriptor(), "tftpaddress", 3},
        {AuthenticationInfo::descriptor(), "tftpAddress", 3},
        {DovsMessage::descriptor(), "EmCredentials", 2},
        {DovrelCMessage::descriptor(), "SRTPStatus", 8},
        {DovrelCMessage::descriptor(), "MACAddress", 2},
        {Configuration::descriptor(), "srtp_info", 4},
        {SRTP_INFO::descriptor(), "srtp_number", 2},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        // FindFieldByName takes the schema's own spelling and is case-sensitive, so "tftpaddress"
        // and "tftpAddress" are each found only in their own message. ASSERT_NE stops the test
        // before a missing field's null descriptor is used.
        const google::protobuf::FieldDescriptor* d = f.message->FindFieldByName(f.field);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->number(), f.number);
    }
    // Required fields and presence on scalar fields, which the tests above rely on, depend on
    // proto2 syntax.
    EXPECT_EQ(DovsMessage::descriptor()->file()->syntax(),
              google::protobuf::FileDescriptor::SYNTAX_PROTO2);
}

// The text holds each byte from 0x80 to 0xFF, 128 bytes in all, none of them valid UTF-8 on its
// own. The text is put into string fields, and a round trip must return it byte for byte.
TEST(Schemas, EightBitTextPassesUnchangedAndTheRuntimeLogsNoContent) {
    vdtest::LogCapture log("vdtest.protobuf");
    dovrel::routeProtobufLog(log4cxx::Logger::getLogger("vdtest.protobuf"));
    std::string text;
    for (int c = 0x80; c <= 0xFF; ++c)
        text += static_cast<char>(c);
    DovrelCMessage m;
    m.set_logmessage(text);
    m.mutable_tarnelstatus()->set_devicename(text);
    DovsMessage d;
    d.mutable_emcredentials()->set_username(text);
    d.mutable_emcredentials()->set_password(text);
    // tftpaddress is set because credentials without it fail to parse, as the earlier test shows.
    d.mutable_emcredentials()->set_tftpaddress("t");

    DovrelCMessage m2;
    ASSERT_TRUE(m2.ParseFromString(encode(m)));
    EXPECT_EQ(m2.logmessage(), text);
    EXPECT_EQ(m2.tarnelstatus().devicename(), text);
    DovsMessage d2;
    ASSERT_TRUE(d2.ParseFromString(encode(d)));
    EXPECT_EQ(d2.emcredentials().password(), text);

    // The runtime's complaints went to the module's logger, naming fields
    // and never their bytes.
    for (const vdtest::LogLine& line : log.lines()) {
        // Each captured line must hold no raw 0x80 byte and not the text's first four bytes. rfind
        // at position 0 tests that the line begins with "protobuf: ".
        EXPECT_EQ(line.text.find('\x80'), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(text.substr(0, 4)), std::string::npos);
        EXPECT_EQ(line.text.rfind("protobuf: ", 0), 0u) << line.text;
    }
#ifndef NDEBUG
    // Builds without NDEBUG must log at least one line, and the first must be an ERROR naming
    // logMessage by its full path. ASSERT keeps the [0] below from reading an empty vector.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].level, "ERROR");
    EXPECT_NE(log.lines()[0].text.find("KorvaneUCClientsVC.DovrelCMessage.logMessage"),
              std::string::npos);
#endif
}

} // namespace
