// One process's instances: window registration in the shared HWND table, its
// layout as another process reads it, the clean-up at destruction, and the
// listener that hands the hook programs' reports to the user.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OverlapTesting.h"
#include "WinOverlapImpl.h"

namespace {

using namespace overlaptest;
using winoverlap::WinOverlapImpl;

// Message number the listener window passes on; the tests post it directly, and posting
// neighbouring numbers shows that only this exact value reaches the listener.
constexpr UINT kNotify = 1357;

// Every test gets its own instance, so each starts from an empty table and a fresh listener
// window, and the destructor clears that instance's entries when the pointer is reset.
std::unique_ptr<WinOverlapImpl> newInstance() {
    return std::make_unique<WinOverlapImpl>(L"C:\\hooks", nullptr);
}

// The table holds 20 entries because it is 640 bytes and each entry is four 8-byte fields, so 640
// / 32 = 20.
TEST(Registration, TwentyWindowsFillTheTableAndTheTwentyFirstIsRefused) {
    auto overlap = newInstance();
    ASSERT_NE(nullptr, overlap->listenerWindow());
    // The view is opened after the instance exists, so the shared mapping has already been
    // created.
    TableView table(kHwndMapping, 640);
    for (uintptr_t i = 0; i < 20; ++i)
        ASSERT_TRUE(overlap->registerWindow(fakeWindow(0x20000 + 2 * i))) << i;
    EXPECT_FALSE(overlap->registerWindow(fakeWindow(0x30000)));
    for (size_t entry = 0; entry < 20; ++entry) {
        EXPECT_EQ(int64_t(0x20000 + 2 * entry), table.value(field(entry, 0)));
        // Field 1 of every entry is this instance's listener window, and the two remaining fields
        // start at zero.
        EXPECT_EQ(stored(overlap->listenerWindow()), table.value(field(entry, 1)));
        EXPECT_EQ(0, table.value(field(entry, 2)));
        EXPECT_EQ(0, table.value(field(entry, 3)));
    }
    // A freed entry is taken by the next registration.
    EXPECT_TRUE(overlap->unregisterWindow(fakeWindow(0x20000 + 2 * 7)));
    // Entry 7 is the only free one, so the refused handle now lands there and not at the end.
    EXPECT_TRUE(overlap->registerWindow(fakeWindow(0x30000)));
    EXPECT_EQ(0x30000, table.value(field(7, 0)));
}

TEST(Registration, ANullWindowIsRefusedWithoutTouchingTheTable) {
    auto overlap = newInstance();
    ASSERT_TRUE(overlap->registerWindow(fakeWindow(0x20000)));
    TableView table(kHwndMapping, 640);
    // Comparing whole snapshots proves that no byte changed, not just the fields checked
    // elsewhere.
    const auto before = table.snapshot();
    EXPECT_FALSE(overlap->registerWindow(nullptr));
    EXPECT_FALSE(overlap->unregisterWindow(nullptr));
    EXPECT_EQ(before, table.snapshot());
}

TEST(Registration, OneWindowTwiceTakesTwoEntriesAndTwoUnregistrations) {
    auto overlap = newInstance();
    TableView table(kHwndMapping, 640);
    const HWND window = fakeWindow(0x20000);
    ASSERT_TRUE(overlap->registerWindow(window));
    ASSERT_TRUE(overlap->registerWindow(fakeWindow(0x20002)));
    ASSERT_TRUE(overlap->registerWindow(window));
    EXPECT_EQ(stored(window), table.value(field(0, 0)));
    EXPECT_EQ(stored(window), table.value(field(2, 0)));
    // Unregistering clears the lowest matching entry, here entry 0, including its listener field;
    // entry 2 keeps the same handle.
    EXPECT_TRUE(overlap->unregisterWindow(window));
    EXPECT_EQ(0, table.value(field(0, 0)));
    EXPECT_EQ(0, table.value(field(0, 1)));
    EXPECT_EQ(stored(window), table.value(field(2, 0)));
    EXPECT_TRUE(overlap->unregisterWindow(window));
    EXPECT_EQ(0, table.value(field(2, 0)));
    // Both copies are gone, so a third unregistration finds nothing and fails.
    EXPECT_FALSE(overlap->unregisterWindow(window));
    EXPECT_FALSE(overlap->unregisterWindow(fakeWindow(0x40000))); // never registered
    // The other window's entry is untouched by all of this.
    EXPECT_EQ(0x20002, table.value(field(1, 0)));
}

// Writes the bytes of the named mapping args[0] (args[1] bytes) to the file
// args[2], two hex digits each.
WIN32_TEST_CHILD(dumpTable) {
    // Each char is widened one by one, which is only right for ASCII names.
    std::wstring name(args[0].begin(), args[0].end());
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (!mapping)
        return 1;
    // Only as many bytes as the parent asks for are mapped and written.
    const size_t bytes = std::stoul(args[1]);
    auto* view = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, bytes));
    if (!view)
        return 2;
    std::ofstream out(args[2]);
    for (size_t i = 0; i < bytes; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", view[i]);
        out << hex;
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    // The exit codes 1, 2 and 3 tell the parent which step failed; 0 means the whole dump was
    // written.
    return out.good() ? 0 : 3;
}

// Prints each value as two lowercase hex digits, the same format as the dump, so the strings
// compare directly; callers pass values 0 to 255 only.
std::string hexOf(std::initializer_list<unsigned> bytes) {
    std::string text;
    for (unsigned byte : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

// Lowest byte first, as the table stores it. For example, -1 gives "ff" eight times and 1 gives
// "01" followed by fourteen zeros.
std::string hexOf(int64_t value) {
    std::string text;
    for (int i = 0; i < 8; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", unsigned(uint64_t(value) >> (8 * i)) & 0xFF);
        text += hex;
    }
    return text;
}

TEST(Registration, AnotherProcessReadsLittleEndianSignExtendedHandles) {
    auto overlap = newInstance();
    // A handle with its 32nd bit set, as the system hands out too.
    const HWND high = fakeWindow(0x80001234), low = fakeWindow(0x7FFF0010);
    ASSERT_TRUE(overlap->registerWindow(high));
    ASSERT_TRUE(overlap->registerWindow(low));
    const std::string dump = win32testing::machineRoot() + "/hwnd-table.hex";
    auto child = win32testing::spawnChild(
        "dumpTable", {"Local\\HWNDMapping{62B7E648-B83E-4A01-9C26-F38CC53644E0}", "640", dump});
    ASSERT_EQ(0, child.wait());
    std::string bytes;
    std::ifstream(dump) >> bytes;
    // There are two hex characters per byte, so 640 bytes give 1280 characters.
    ASSERT_EQ(2u * 640, bytes.size());
    const std::string listener = hexOf(stored(overlap->listenerWindow()));
    const std::string zero = hexOf(0);
    EXPECT_EQ(hexOf({0x34, 0x12, 0x00, 0x80, 0xff, 0xff, 0xff, 0xff}) + listener + zero + zero,
              bytes.substr(0, 64));
    // 0x7FFF0010 has its top bit clear, so its upper four bytes are zero.
    EXPECT_EQ(hexOf({0x10, 0x00, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x00}) + listener + zero + zero,
              bytes.substr(64, 64));
    // The remaining 18 entries are all zero bytes.
    EXPECT_EQ(std::string(2 * 640 - 128, '0'), bytes.substr(128));
    // Compared as stored: the handle is found again.
    EXPECT_TRUE(overlap->unregisterWindow(high));
}

TEST(Registration, DestructionClearsOnlyThisInstancesListenerSlots) {
    auto first = newInstance();
    auto second = newInstance();
    ASSERT_NE(first->listenerWindow(), second->listenerWindow());
    TableView table(kHwndMapping, 640);
    ASSERT_TRUE(first->registerWindow(fakeWindow(0x20000)));
    ASSERT_TRUE(second->registerWindow(fakeWindow(0x20002)));
    // An entry a hook program added a listener of its own to.
    ASSERT_TRUE(first->registerWindow(fakeWindow(0x20004)));
    // Stands in for a hook program writing its own listener into field 2 of entry 2.
    table.set(field(2, 2), 0x4242);
    const int64_t secondListener = stored(second->listenerWindow());

    // Destroying the first instance clears only the fields holding its own listener; the second
    // instance's entry stays whole.
    first.reset();
    // Nobody is left to tell about 0x20000: its entry is free again.
    EXPECT_EQ(0, table.value(field(0, 0)));
    EXPECT_EQ(0, table.value(field(0, 1)));
    EXPECT_EQ(0x20002, table.value(field(1, 0)));
    EXPECT_EQ(secondListener, table.value(field(1, 1)));
    EXPECT_EQ(0x20004, table.value(field(2, 0)));
    // Entry 2 keeps its handle because field 2 still names a listener; only field 1 is cleared.
    EXPECT_EQ(0, table.value(field(2, 1)));
    EXPECT_EQ(0x4242, table.value(field(2, 2)));
}

TEST(Registration, WithoutAListenerWindowNothingIsRegisteredAndNothingHangs) {
    // Makes the next window creation fail, so the instance has no listener window.
    CompatWin32_FailNextCreateWindow(1, ERROR_NOT_ENOUGH_MEMORY);
    auto overlap = newInstance();
    EXPECT_EQ(nullptr, overlap->listenerWindow());
    EXPECT_FALSE(overlap->registerWindow(fakeWindow(0x20000)));
    RecordingListener listener;
    EXPECT_TRUE(overlap->setListener(&listener));
    // The reset must return without waiting, and no final notification is delivered.
    overlap.reset(); // the listener thread has ended already
    EXPECT_TRUE(listener.calls().empty());
}

TEST(Registration, TheHostProgramFolderIsThisProgramsFolder) {
    const std::string expected = win32testing::programFolder();
    // The expected folder is widened char by char, so this comparison holds for ASCII folders.
    EXPECT_EQ(std::wstring(expected.begin(), expected.end()), WinOverlapImpl::hostProgramFolder());
}

// The folder is made longer than 600 characters, well past MAX_PATH, and the probe is copied
// there. The probe writes the folder it finds to the answer file.
TEST(Registration, TheHostProgramFolderMayBeLongerThanAPath) {
    std::string folder = win32testing::machineRoot();
    while (folder.size() < 600)
        folder += "/a-rather-long-folder-name";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(win32testing::programFolder() + "/overlap_host_probe",
                               folder + "/probe.exe",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string answer = win32testing::machineRoot() + "/host-folder.txt";
    ASSERT_EQ(0, win32testing::spawnProgram(folder + "/probe.exe", {answer}).wait());
    std::string found;
    // The probe writes '?' for non-ASCII characters, so only the all-ASCII folder built here can
    // match.
    std::getline(std::ifstream(answer), found);
    EXPECT_EQ(folder, found);
}

// --- The listener ---------------------------------------------------------

TEST(Listener, NotificationsPassThroughWithTheSecondParameterSignExtended) {
    // wParam arrives unchanged, while lParam is sign-extended from its low 32 bits. For example,
    // 0x80000000 becomes -2147483648 and 0xFFFFFFFE becomes -2.
    auto overlap = newInstance();
    RecordingListener listener;
    ASSERT_TRUE(overlap->setListener(&listener));
    struct Case {
        WPARAM wParam;
        LPARAM lParam;
        int64_t delivered;
    } cases[] = {
        {7, LPARAM(0x80000000u), -2147483648ll},
        {0, LPARAM(0x7FFFFFFF), 2147483647},
        {WPARAM(0xFFFFFFFFu), 1, 1},
        {3, LPARAM(-1), -1},
        {4, LPARAM(0xFFFFFFFEu), -2},
    };
    std::vector<Notification> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(PostMessageW(overlap->listenerWindow(), kNotify, c.wParam, c.lParam));
        // Each notification pairs wParam with the value the listener should see.
        expected.emplace_back(c.wParam, c.delivered);
    }
    // waitFor blocks until that many calls have arrived, and the order must match the order of
    // posting.
    EXPECT_EQ(expected, listener.waitFor(expected.size()));
    EXPECT_TRUE(overlap->removeListener(&listener));
}

TEST(Listener, TheProcessListenerEventIsSetOnceTheWindowExists) {
    auto overlap = newInstance();
    ASSERT_NE(nullptr, overlap->listenerWindow());
    // The name the hook programs know: no namespace, two forward slashes.
    const std::wstring name = L"local//ListenerEvent" + std::to_wstring(GetCurrentProcessId());
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(nullptr, event);
    // A zero timeout checks that the event is already set once the constructor has returned with a
    // window.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

TEST(Listener, DestroyingWithAListenerSetDeliversALastZeroZero) {
    auto overlap = newInstance();
    RecordingListener listener;
    ASSERT_TRUE(overlap->setListener(&listener));
    overlap.reset();
    // A set listener gets exactly one call at destruction, (0, 0), and nothing else.
    EXPECT_EQ((std::vector<Notification>{{0, 0}}), listener.calls());
}

TEST(Listener, NothingArrivesAfterRemoveListener) {
    auto overlap = newInstance();
    RecordingListener listener;
    ASSERT_TRUE(overlap->setListener(&listener));
    ASSERT_TRUE(overlap->removeListener(&listener));
    ASSERT_TRUE(PostMessageW(overlap->listenerWindow(), kNotify, 1, 2));
    overlap.reset(); // the loop took every message posted before it stopped
    EXPECT_TRUE(listener.calls().empty());
}

TEST(Listener, OtherMessagesAreNeverTaken) {
    auto overlap = newInstance();
    RecordingListener listener;
    ASSERT_TRUE(overlap->setListener(&listener));
    const HWND window = overlap->listenerWindow();
    // WM_QUIT passes every filter of message numbers: the loop takes it and goes on.
    for (UINT other : {UINT(WM_USER), kNotify - 1, kNotify + 1, UINT(WM_CLOSE), UINT(0xC123),
                       UINT(WM_QUIT)})
        ASSERT_TRUE(PostMessageW(window, other, 99, 99));
    ASSERT_TRUE(PostMessageW(window, kNotify, 5, 6));
    EXPECT_EQ((std::vector<Notification>{{5, 6}}), listener.waitFor(1));
    overlap.reset();
    // The final (0, 0) follows the single real notification.
    EXPECT_EQ((std::vector<Notification>{{5, 6}, {0, 0}}), listener.calls());
}

TEST(Listener, SetAndRemoveActOnTheOneCurrentListener) {
    auto overlap = newInstance();
    RecordingListener a, b;
    // Both calls return true only when the current listener actually changes.
    EXPECT_FALSE(overlap->setListener(nullptr)); // already none
    EXPECT_TRUE(overlap->setListener(&a));
    EXPECT_FALSE(overlap->setListener(&a));
    EXPECT_TRUE(overlap->setListener(&b));
    // Removal succeeds only for the current listener; removing a different one, or null, fails.
    EXPECT_FALSE(overlap->removeListener(&a));
    EXPECT_FALSE(overlap->removeListener(nullptr));
    EXPECT_TRUE(overlap->removeListener(&b));
    EXPECT_FALSE(overlap->removeListener(&b));
    EXPECT_TRUE(overlap->setListener(&a));
    // Setting null clears the listener, so the posted message below reaches neither listener.
    EXPECT_TRUE(overlap->setListener(nullptr)); // clears it
    ASSERT_TRUE(PostMessageW(overlap->listenerWindow(), kNotify, 1, 1));
    overlap.reset();
    EXPECT_TRUE(a.calls().empty());
    EXPECT_TRUE(b.calls().empty());
}

TEST(Listener, ANotificationMayChangeTheListenerOnItsOwnThread) {
    auto overlap = newInstance();
    RecordingListener first, second;
    // Runs on the listener thread during the first notification; swapping listeners there sends
    // the second notification to the second listener.
    first.onCall = [&] {
        EXPECT_TRUE(overlap->removeListener(&first));
        EXPECT_TRUE(overlap->setListener(&second));
    };
    ASSERT_TRUE(overlap->setListener(&first));
    ASSERT_TRUE(PostMessageW(overlap->listenerWindow(), kNotify, 1, 0));
    ASSERT_TRUE(PostMessageW(overlap->listenerWindow(), kNotify, 2, 0));
    EXPECT_EQ((std::vector<Notification>{{2, 0}}), second.waitFor(1));
    EXPECT_EQ((std::vector<Notification>{{1, 0}}), first.calls());
    ASSERT_TRUE(overlap->removeListener(&second));
}

// Posts 1357 (args[0], args[1]) to the listener of the first entry of the
// HWND table, as a hook program reports about a window.
WIN32_TEST_CHILD(reportToListener) {
    TableView table(kHwndMapping, 640);
    if (!table.valid())
        return 1;
    // Field 1 of entry 0 is the listener window stored as 64 bits, cast back through intptr_t.
    HWND listener = reinterpret_cast<HWND>(static_cast<intptr_t>(table.value(field(0, 1))));
    // "2147483648" parses to 0x80000000, which the listener delivers as -2147483648.
    return PostMessageW(listener, kNotify, WPARAM(std::stoull(args[0])),
                        LPARAM(std::stoull(args[1])))
               ? 0
               : 2;
}

TEST(Listener, AHookProgramInAnotherProcessReachesTheListener) {
    auto overlap = newInstance();
    RecordingListener listener;
    ASSERT_TRUE(overlap->setListener(&listener));
    ASSERT_TRUE(overlap->registerWindow(fakeWindow(0x20000)));
    auto child = win32testing::spawnChild("reportToListener", {"42", "2147483648"});
    ASSERT_EQ(0, child.wait());
    EXPECT_EQ((std::vector<Notification>{{42, -2147483648ll}}), listener.waitFor(1));
    ASSERT_TRUE(overlap->removeListener(&listener));
}

} // namespace
