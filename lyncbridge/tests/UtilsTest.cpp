// The bridge's helpers: the address forms and the Lync up-and-running test
// over the process table and Lync's registry value.
#include "BridgeTestSupport.h"
#include "ModelInternals.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace LyncBridge;

TEST(AddressHelpers, PrefixPhoneNumberAndUriForms) {
    const struct {
        const wchar_t* address;
        bool sip, phone;
        const wchar_t* uri;
    } cases[] = {
        {L"sip:anna@example.com", true, false, L"sip:anna@example.com"},
        {L"SIP:anna@example.com", true, false, L"SIP:anna@example.com"},
        {L"sIp:anna@example.com", true, false, L"sIp:anna@example.com"},
        {L"sip:", true, false, L"sip:"},
        {L"sip", false, false, L"sip:sip"},
        {L"si:", false, false, L"sip:si:"},
        {L"anna@example.com", false, false, L"sip:anna@example.com"},
        // A number, written plain or with blanks, parentheses and hyphens.
        {L"5551234", false, true, L"tel:5551234"},
        {L"555-1234", false, true, L"tel:555-1234"},
        {L"555 1234", false, true, L"tel:555 1234"},
        {L"+15551234567", false, true, L"tel:+15551234567"},
        {L"+1 (555) 123-4567", false, true, L"tel:+1 (555) 123-4567"},
        {L"1(555)123-4567", false, true, L"tel:1(555)123-4567"},
        {L"+44 20 7946-0000", false, true, L"tel:+44 20 7946-0000"},
        // Only a whole number is one: addresses that begin with digits are not.
        {L"12345@corp.com", false, false, L"sip:12345@corp.com"},
        {L"1john@x.com", false, false, L"sip:1john@x.com"},
        {L"555-1234@corp.com", false, false, L"sip:555-1234@corp.com"},
        {L"555.1234", false, false, L"sip:555.1234"},
        {L"(555) 1234", false, false, L"sip:(555) 1234"},
        {L"+ 5551234", false, false, L"sip:+ 5551234"},
        {L"+", false, false, L"sip:+"},
        {L"", false, false, L"sip:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "address '" << std::wstring(c.address) << "'");
        EXPECT_EQ(hasSipPrefix(c.address), c.sip);
        EXPECT_EQ(isPhoneNumber(c.address), c.phone);
        EXPECT_EQ(toUri(c.address), c.uri);
    }
}

TEST(LyncUpAndRunning, NeedsALyncProcessAndTheValueTwo) {
    const struct {
        const char* process; // image name stand-in, or null for none
        long value;          // -1: no value
        bool up;
    } cases[] = {
        {nullptr, 2, false},       {nullptr, -1, false},       {"lync", 2, true},
        {"lync", 1, false},        {"lync", 0, false},         {"lync", -1, false},
        {"communicator", 2, true}, {"communicator", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.process ? c.process : "no process") << ", value " << c.value);
        win32testing::Process process;
        if (c.process) {
            process = bridgetest::runProgramNamed(c.process);
            const std::string image = std::string(c.process) + ".exe";
            ASSERT_TRUE(bridgetest::eventually([&] { return isProcessRunning(image); }));
        }
        bridgetest::setUpAndRunning(c.value);
        EXPECT_EQ(isLyncUpAndRunning(), c.up);
    }
}

// A second machine with Lync up: its "lync" runs and its value is 2. Once
// it sees its own Lync up it writes the ready file (args[0]); it ends when
// the done file (args[1]) appears.
WIN32_TEST_CHILD(lyncOnAnotherMachine) {
    win32testing::Process lync = bridgetest::runProgramNamed("lync");
    bridgetest::setUpAndRunning(2);
    if (!bridgetest::eventually([] { return isLyncUpAndRunning(); }))
        return 2;
    std::ofstream(args[0]) << "up\n";
    return bridgetest::eventually([&] { return std::filesystem::exists(args[1]); }) ? 0 : 3;
}

TEST(LyncUpAndRunning, ALyncOfAnotherMachineDoesNotCount) {
    const std::string ready = win32testing::machineRoot() + "/other.ready";
    const std::string done = win32testing::machineRoot() + "/other.done";
    auto other = win32testing::spawnChildOnItsOwnMachine("lyncOnAnotherMachine", {ready, done});
    ASSERT_TRUE(bridgetest::eventually([&] { return std::filesystem::exists(ready); }));
    bridgetest::setUpAndRunning(2);
    EXPECT_FALSE(isProcessRunning("lync.exe"));
    EXPECT_FALSE(isLyncUpAndRunning());
    std::ofstream(done) << "done\n";
    EXPECT_EQ(other.wait(), 0);
}

TEST(LyncUpAndRunning, ReadingTheValueReportsItsStatus) {
    bridgetest::setUpAndRunning(2);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\IM Providers\\Communicator", 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    DWORD value = 7;
    EXPECT_EQ(readUpAndRunningValue(key, nullptr), -1);
    EXPECT_EQ(readUpAndRunningValue(key, &value), 0);
    EXPECT_EQ(value, 2u);
    RegCloseKey(key);
    bridgetest::setUpAndRunning(-1);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\IM Providers\\Communicator", 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    value = 7;
    EXPECT_NE(readUpAndRunningValue(key, &value), 0);
    EXPECT_EQ(value, 7u); // left as it was
    RegCloseKey(key);
}

} // namespace

namespace {

// Lync's array answers as the model reads them: anything that is not an
// array reads as no elements.
TEST(LyncArrays, AnythingButAnArrayReadsAsEmpty) {
    SAFEARRAY* integers = SafeArrayCreateVector(VT_I4, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
        LONG value = 10 * i;
        SafeArrayPutElement(integers, &i, &value);
    }
    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_I4;
    array.parray = integers;
    std::vector<VARIANT> elements = LyncBridge::variantArrayElements(array);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(LyncBridge::integerOf(elements[2]), 20);
    LyncBridge::clearElements(elements);
    VariantClear(&array);

    VARIANT notArrays[3];
    for (VARIANT& v : notArrays)
        VariantInit(&v);
    notArrays[0].vt = VT_I4;
    notArrays[0].lVal = 7;
    notArrays[1].vt = VT_BSTR;
    notArrays[1].bstrVal = SysAllocString(L"text");
    notArrays[2].vt = VT_ARRAY | VT_I4; // an array type without an array
    for (VARIANT& v : notArrays) {
        EXPECT_TRUE(LyncBridge::variantArrayElements(v).empty());
        if (v.vt != (VT_ARRAY | VT_I4))
            VariantClear(&v);
    }
}

} // namespace
