// The registry: shared between processes, durable, case-insensitive, with Windows' sizes.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Key path shared by the cross-process test and its readThenWrite child; both must name the same
// key so the child sees the parent's value.
const wchar_t* kKey = L"Software\\Korvane Systems, Inc.\\Unified Communications\\Korvane Ostwick";

// Turns each byte into one wide character without decoding it, so it suits only ASCII text, such
// as the event and value names built from args here.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Creates the key and any missing keys above it for writing, stores value as REG_DWORD, then
// closes the key. Returns the first failing status; the handle is closed only when the create
// succeeded.
LSTATUS writeDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value) {
    HKEY key;
    LSTATUS status =
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof value);
    RegCloseKey(key);
    return status;
}

// Opens the key for reading and queries the value into a DWORD. size starts at four bytes, so
// larger data gives ERROR_MORE_DATA, and the stored type is never checked.
LSTATUS readDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD& value) {
    HKEY key;
    LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS)
        return status;
    DWORD size = sizeof value;
    status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                              &size);
    RegCloseKey(key);
    return status;
}

// Queries twice: first with no buffer to learn the type and byte size, then into a buffer of that
// many wide characters plus one. Returns "<no key>" when the key cannot be opened and "<no value>"
// when the value is missing or not REG_SZ, so a failure shows up as a mismatched string in
// EXPECT_EQ.
std::wstring readString(HKEY root, const std::wstring& path, const std::wstring& name) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"<no key>";
    DWORD size = 0, type = 0;
    std::wstring text;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // The extra element starts at zero, so the text stays terminated even if the stored data
        // has no terminator; the copy below stops at the first null.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
        RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer.data()), &size);
        text = buffer.data();
    } else {
        text = L"<no value>";
    }
    RegCloseKey(key);
    return text;
}

// The user's hive under a machine root.
std::string userHive(const std::string& root) {
    return root + "/registry/user.db";
}

// A machine root of its own, removed when done.
class ScratchMachine {
public:
    // mkdtemp rewrites the X's in place, which is why the pattern is a writable array; on failure
    // root_ stays empty.
    ScratchMachine() {
        char pattern[] = "/tmp/ostwick-hive-XXXXXX";
        root_ = mkdtemp(pattern) ? pattern : "";
    }
    // Removal is skipped when creation failed, so no command runs with an empty path.
    ~ScratchMachine() {
        if (!root_.empty())
            std::system(("rm -rf " + root_).c_str());
    }
    const std::string& root() const { return root_; }
    // Passed to spawnChild so that the child uses this directory as its machine root instead of
    // the test's own.
    win32testing::Environment environment() const { return {{"OSTWICK_MACHINE_ROOT", root_}}; }

private:
    std::string root_;
};

} // namespace

// Child: reading, writing and creating in the user's hive each fail with
// the error args[0]; exits 0 when they do.
WIN32_TEST_CHILD(expectHiveError) {
    // args[0] is the decimal error code made by std::to_string in the broken-hive test; std::stol
    // throws on text that is not a number.
    const LSTATUS expected = LSTATUS(std::stol(args[0]));
    HKEY key;
    DWORD value = 1;
    // The query and the set act on the HKEY_CURRENT_USER root itself. All four calls must reach
    // the hive and fail with the same code.
    LSTATUS results[] = {
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Concurrent", 0, KEY_READ, &key),
        RegQueryValueExW(HKEY_CURRENT_USER, L"v", nullptr, nullptr, nullptr, nullptr),
        RegSetValueExW(HKEY_CURRENT_USER, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                       sizeof value),
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr),
    };
    int mismatches = 0;
    for (LSTATUS result : results) {
        if (result != expected) {
            std::fprintf(stderr, "got %ld, expected %ld\n", long(result), long(expected));
            ++mismatches;
        }
    }
    // Exits with the count of calls that gave some other code, 0 to 4, so the parent's expected 0
    // needs all four to match.
    return mismatches;
}

// Child: holds a write transaction on the user's hive from when it sets
// event args[0] until event args[1] is set.
WIN32_TEST_CHILD(holdHive) {
    // Opens the hive file straight through SQLite, beside the registry layer, in the machine root
    // this process was given.
    sqlite3* db = nullptr;
    if (sqlite3_open(userHive(std::string(CompatWin32_MachineRoot())).c_str(), &db) != SQLITE_OK)
        return 2;
    // Lets BEGIN IMMEDIATE wait up to ten seconds if the parent is still writing, instead of
    // failing at once.
    sqlite3_busy_timeout(db, 10000);
    // Takes the write lock now rather than at a first write, so the lock is held before the parent
    // is told. Exit codes 2 to 4 tell which setup step failed.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 3;
    HANDLE held = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(args[0]).c_str());
    HANDLE release = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(args[1]).c_str());
    if (!held || !release)
        return 4;
    // Set only after the lock is taken, so the parent's write is certain to meet it.
    SetEvent(held);
    // The sixty-second bound keeps the child from hanging if the parent never sets the release
    // event.
    WaitForSingleObject(release, 60000);
    // Nothing was written; rolling back only releases the lock.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

// Child: checks "UpAndRunning" is args[0], then writes args[1].
WIN32_TEST_CHILD(readThenWrite) {
    DWORD value = 0;
    // Reads under a lower-case spelling and writes under an upper-case one, so the exchange also
    // checks that names match regardless of case across processes. Exit codes 2, 3 and 4 separate
    // a failed read, a wrong value and a failed write.
    if (readDword(HKEY_CURRENT_USER, kKey, L"upandrunning", value) != ERROR_SUCCESS)
        return 2;
    if (value != DWORD(std::stoul(args[0])))
        return 3;
    return writeDword(HKEY_CURRENT_USER, kKey, L"UPANDRUNNING", DWORD(std::stoul(args[1]))) ==
                   ERROR_SUCCESS
               ? 0
               : 4;
}

// Child: writes values args[1] of its own, each into the one shared key.
WIN32_TEST_CHILD(writeMany) {
    // args[0] is the prefix and args[1] the count. The value named "prefix-i" holds i, so the
    // parent can check each one. Each writeDword opens and closes the key again, so every value is
    // a separate write that can interleave with other writers.
    int count = std::stoi(args[1]);
    for (int i = 0; i < count; ++i) {
        std::wstring name = wide(args[0]) + L"-" + std::to_wstring(i);
        if (writeDword(HKEY_CURRENT_USER, L"Software\\Concurrent", name, DWORD(i)) != ERROR_SUCCESS)
            return 2;
    }
    return 0;
}

// Child on a machine without machine.conf: HKLM reads but refuses writes.
WIN32_TEST_CHILD(machineReadOnly) {
    HKEY key;
    // Runs on a fresh, empty machine root. Creating a key and setting a value on the HKLM root
    // must both be refused with ERROR_ACCESS_DENIED. Opening SOFTWARE for reading must get as far
    // as ERROR_FILE_NOT_FOUND, because the empty hive holds nothing.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_ACCESS_DENIED) {
        return 2;
    }
    DWORD value = 1;
    if (RegSetValueExW(HKEY_LOCAL_MACHINE, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                       4) != ERROR_ACCESS_DENIED) {
        return 3;
    }
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key) != ERROR_FILE_NOT_FOUND)
        return 4;
    // The user's own hive stays writable.
    return writeDword(HKEY_CURRENT_USER, L"Software\\Mine", L"v", 1) == ERROR_SUCCESS ? 0 : 5;
}

TEST(CoreRegistry, ValueWrittenByOneProcessIsReadByAnother) {
    // The parent writes 2, the child checks that it sees 2 and writes 0, and the parent then reads
    // 0, so values cross processes in both directions.
    ASSERT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, kKey, L"UpAndRunning", 2));
    EXPECT_EQ(0, win32testing::spawnChild("readThenWrite", {"2", "0"}).wait());
    // 99 is neither written value, so a read that left it untouched fails the check.
    DWORD value = 99;
    ASSERT_EQ(ERROR_SUCCESS, readDword(HKEY_CURRENT_USER, kKey, L"UpAndRunning", value));
    EXPECT_EQ(0u, value);
}

// Names compare as Windows compares them: through each character's upper-case
// form, in lookups and in the order keys are listed.
TEST(CoreRegistry, NamesCompareByTheirUpperCaseForms) {
    // writeDword creates each of the four sibling keys as a side effect of setting "v".
    const std::wstring base = L"Software\\NameRule";
    for (const wchar_t* name : {L"a", L"_b", L"Z", L"\u03c3"}) // sigma
        ASSERT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, base + L"\\" + name, L"v", 1));
    struct Case {
        const wchar_t* name;
        bool found;
    };
    // Each lookup differs from the stored spelling only in case, and the value is asked for as "V"
    // though it was written as "v". The pair "-b" and "_b" shows that only case is folded, not
    // other punctuation.
    const Case cases[] = {
        {L"A", true},      {L"z", true}, {L"\u03a3", true}, // capital sigma
        {L"\u03c2", true}, // final sigma: its upper-case form is capital sigma too
        {L"-b", false},
    };
    for (const Case& c : cases) {
        DWORD value = 0;
        EXPECT_EQ(readDword(HKEY_CURRENT_USER, base + L"\\" + c.name, L"V", value) == ERROR_SUCCESS,
                  c.found)
            << int(c.name[0]);
    }
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, base.c_str(), 0, KEY_READ, &key));
    // The upper-case forms are A (0x41), Z (0x5A), _ (0x5F) and capital sigma (0x3A3), which gives
    // the order a, Z, _b, sigma. A plain code-unit comparison would list Z, _b, a instead. Names
    // come back in their stored spelling.
    std::vector<std::wstring> listed;
    wchar_t name[64];
    // length is reset on every pass because RegEnumKeyExW overwrites it with the name's length,
    // terminator excluded. The loop stops at the first failure, which ends the list.
    for (DWORD i = 0;; ++i) {
        DWORD length = 64;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        listed.emplace_back(name, length);
    }
    RegCloseKey(key);
    // '_' lies after the upper-case letters.
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"a", L"Z", L"_b", L"\u03c3"}));
}

TEST(CoreRegistry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    HKEY key;
    DWORD disposition = 0;
    // The first create must report a new key, which assumes the path is absent from the hive when
    // the test starts.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wow6432Node\\IM Providers\\Lync", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition));
    EXPECT_EQ(DWORD(REG_CREATED_NEW_KEY), disposition);
    RegCloseKey(key);
    // The same path in other case opens the existing key rather than making a second one.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\wow6432node\\im providers\\LYNC", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition));
    EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disposition);
    const wchar_t text[] = L"C:\\Program Files\\";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"InstallDir", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text), sizeof text));
    RegCloseKey(key);
    // A third spelling of both the path and the value name still finds the value.
    EXPECT_EQ(
        std::wstring(text),
        readString(HKEY_CURRENT_USER, L"software\\WOW6432NODE\\Im Providers\\lync", L"INSTALLDIR"));

    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Wow6432Node", 0, KEY_READ, &key));
    wchar_t name[64];
    DWORD length = 64;
    // Wow6432Node has exactly one sub-key, listed in its first spelling. length is 12, its
    // characters without the terminator, and index 1 is past the end.
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(L"IM Providers", name);
    EXPECT_EQ(12u, length);
    length = 64;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(key);
}

TEST(CoreRegistry, SizesAndMoreData) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Sizes", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const wchar_t text[] = L"abc\u20ac"; // stored as 10 bytes of UTF-16LE
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Text", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text), sizeof text));
    DWORD type = 0, size = 0;
    // Asked for under other case; a null buffer returns only the type and size.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"text", nullptr, &type, nullptr, &size));
    EXPECT_EQ(DWORD(REG_SZ), type);
    EXPECT_EQ(DWORD(sizeof text), size); // in bytes of the caller's WCHARs, terminator included
    // Two wide characters cannot hold five, so the call fails with ERROR_MORE_DATA and puts the
    // needed size in size.
    wchar_t small[2];
    size = sizeof small;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, L"Text", nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(small), &size));
    EXPECT_EQ(DWORD(sizeof text), size);
    wchar_t exact[5];
    // Reuses size as set by the failed query, which equals sizeof exact, so a buffer of exactly
    // the reported size must succeed.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"Text", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(exact), &size));
    EXPECT_STREQ(text, exact);

    // The ANSI form counts bytes of ANSI text (windows-1252 here).
    char narrow[8];
    size = sizeof narrow;
    // Under windows-1252 the euro sign becomes the single byte 0x80, so the text is abc, 0x80 and
    // a terminator: 5 bytes.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "TEXT", nullptr, &type,
                                              reinterpret_cast<BYTE*>(narrow), &size));
    EXPECT_EQ(5u, size);
    EXPECT_STREQ("abc\x80", narrow);
    // A two-byte buffer fails but still reports the full 5 bytes.
    size = 2;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "Text", nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(narrow), &size));
    EXPECT_EQ(5u, size);
    // Four bytes, é, t, é and the terminator, are stored through the ANSI form and read back as
    // wide text.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Narrow", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>("\xe9t\xe9"), 4));
    wchar_t back[4];
    size = sizeof back;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"narrow", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(back), &size));
    EXPECT_STREQ(L"\u00e9t\u00e9", back);

    const BYTE blob[] = {0, 1, 2, 250};
    // REG_BINARY bytes come back unchanged, and size is set to the 4 bytes stored.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Blob", 0, REG_BINARY, blob, sizeof blob));
    BYTE blobBack[8];
    size = sizeof blobBack;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"Blob", nullptr, &type, blobBack, &size));
    EXPECT_EQ(DWORD(REG_BINARY), type);
    EXPECT_EQ(std::vector<BYTE>(blob, blob + 4), std::vector<BYTE>(blobBack, blobBack + size));

    // The key holds only Text, Narrow and Blob. The longest name is Narrow, at 6 characters
    // without the terminator, and the largest data is Text, at sizeof text.
    DWORD values = 0, longestName = 0, largest = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               &longestName, &largest, nullptr, nullptr));
    EXPECT_EQ(3u, values);
    EXPECT_EQ(6u, longestName);
    EXPECT_EQ(DWORD(sizeof text), largest);
    // Every value name here has at least four characters, so whichever is listed first needs room
    // for more than three.
    wchar_t valueName[3];
    DWORD nameLength = 3;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegEnumValueW(key, 0, valueName, &nameLength, nullptr, nullptr, nullptr, nullptr));
    // A missing value is reported as not found even when only its size is asked for.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size));
    RegCloseKey(key);
}

// Child: tells the event args[0] that it is ready, waits for the event
// args[1], then writes the value args[2]; exits with the error, 0 when none.
WIN32_TEST_CHILD(writeOnceAtTheSignal) {
    // Opens each event with only the right its use needs; every setup failure exits with 255.
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(args[0]).c_str());
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, wide(args[1]).c_str());
    if (!ready || !go || !SetEvent(ready) || WaitForSingleObject(go, 30000) != WAIT_OBJECT_0)
        return 255;
    const LSTATUS status = writeDword(HKEY_CURRENT_USER, L"Software\\Together", wide(args[2]), 1);
    // Keeps the exit code below the setup failure's 255 by folding larger codes to 254, so the two
    // cannot be confused.
    return status < 255 ? int(status) : 254;
}

// Processes that are the first to use a hive, all at once: each writes. Run
// on a new hive several times over (this process never opens it).
TEST(CoreRegistry, ProcessesThatOpenANewHiveTogetherAllWrite) {
    // Ten rounds of eight processes each.
    constexpr int kRounds = 10, kProcesses = 8;
    const std::string hive = win32testing::machineRoot() + "/registry";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Removing the registry folder makes every round start without a hive.
        std::system(("rm -rf '" + hive + "'").c_str());
        // The round number in the names keeps this round's events apart from any left over from an
        // earlier round.
        const std::string prefix = "Local\\OstwickNewHive" + std::to_string(round);
        // A manual-reset event that starts unset: once it is set, every child waiting on it is
        // released and stays released.
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, wide(prefix + "Go").c_str());
        std::vector<HANDLE> ready;
        std::vector<win32testing::Process> writers;
        for (int i = 0; i < kProcesses; ++i) {
            const std::string name = prefix + "Ready" + std::to_string(i);
            ready.push_back(CreateEventW(nullptr, TRUE, FALSE, wide(name).c_str()));
            writers.push_back(win32testing::spawnChild(
                "writeOnceAtTheSignal", {name, prefix + "Go", "p" + std::to_string(i)}));
        }
        // Go is set only after every child has signalled ready, so their first uses of the hive
        // start together. Eight handles are within WaitForMultipleObjects' limit of 64.
        ASSERT_EQ(WaitForMultipleObjects(kProcesses, ready.data(), TRUE, 30000), WAIT_OBJECT_0);
        SetEvent(go);
        for (auto& writer : writers)
            EXPECT_EQ(writer.wait(), 0); // 33: ERROR_LOCK_VIOLATION, the hive was busy
        for (HANDLE h : ready)
            CloseHandle(h);
        CloseHandle(go);
    }
}

TEST(CoreRegistry, ConcurrentWritersInSeveralProcessesLoseNothing) {
    // Four writers of 40 values each go into one key; the expected count of 160 assumes the key
    // held no other values before.
    constexpr int kWriters = 4, kValues = 40;
    std::vector<win32testing::Process> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(win32testing::spawnChild(
            "writeMany", {"writer" + std::to_string(i), std::to_string(kValues)}));
    }
    for (auto& writer : writers)
        EXPECT_EQ(0, writer.wait());
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Concurrent", 0, KEY_READ, &key));
    DWORD count = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, &count, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(DWORD(kWriters * kValues), count);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            // 999 is not among the written values 0 to 39, so an unfilled read shows.
            DWORD value = 999, size = sizeof value;
            std::wstring name = L"writer" + std::to_wstring(w) + L"-" + std::to_wstring(i);
            ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                                      reinterpret_cast<BYTE*>(&value), &size));
            EXPECT_EQ(DWORD(i), value);
        }
    }
    RegCloseKey(key);
}

TEST(CoreRegistry, MachineHiveIsReadOnlyUnlessTheMachineSaysSo) {
    // A new, empty directory serves as the child's machine root.
    char pattern[] = "/tmp/ostwick-readonly-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    EXPECT_EQ(0,
              win32testing::spawnChild("machineReadOnly", {}, {{"OSTWICK_MACHINE_ROOT", pattern}})
                  .wait());
    std::string cleanup = std::string("rm -rf ") + pattern;
    // system returns 0 when the removal succeeded.
    EXPECT_EQ(0, system(cleanup.c_str()));
    // This test machine allows it.
    EXPECT_EQ(ERROR_SUCCESS, writeDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane", L"x", 1));
}

// A key whose writes are denied, and the keys below it, refuse every write
// access while reads go on; neighbours and other hives are unaffected.
TEST(CoreRegistry, DeniedKeysRefuseWritesUntilAllowedAgain) {
    const std::wstring denied = L"Software\\Denied\\Policy";
    // Written before the denial, so a value exists to read back once writes are refused.
    ASSERT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, denied, L"kept", 7));
    // The path is given in other case than it was created with. The HKEY_CLASSES_ROOT call right
    // after is expected to report failure.
    ASSERT_TRUE(CompatWin32_DenyRegistryWrites(HKEY_CURRENT_USER, L"software\\DENIED\\policy"));
    EXPECT_FALSE(CompatWin32_DenyRegistryWrites(HKEY_CLASSES_ROOT, L"x"));
    struct Case {
        HKEY root;
        std::wstring path;
        LSTATUS write;
    } cases[] = {
        {HKEY_CURRENT_USER, denied, ERROR_ACCESS_DENIED},             // existing
        {HKEY_CURRENT_USER, denied + L"\\Below", ERROR_ACCESS_DENIED}, // missing, below
        {HKEY_CURRENT_USER, L"Software\\Denied", ERROR_SUCCESS},       // its parent
        {HKEY_CURRENT_USER, L"Software\\Denied\\PolicyTwo",
         ERROR_SUCCESS},                             // a name sharing the start
        {HKEY_LOCAL_MACHINE, denied, ERROR_SUCCESS}, // the other hive
    };
    // Only the denied key and keys below it are refused. "PolicyTwo" shows that a name sharing the
    // start of the denied one is not below it. The same path under HKEY_LOCAL_MACHINE is
    // untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(c.write, writeDword(c.root, c.path, L"v", 1));
    }
    HKEY key = nullptr;
    // The refusal comes at open time for any write access, while KEY_READ still opens the key and
    // its value stays readable.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegOpenKeyExW(HKEY_CURRENT_USER, denied.c_str(), 0, KEY_SET_VALUE, &key));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, denied.c_str(), 0, KEY_READ, &key));
    RegCloseKey(key);
    DWORD value = 0;
    EXPECT_EQ(ERROR_SUCCESS, readDword(HKEY_CURRENT_USER, denied, L"kept", value));
    EXPECT_EQ(7u, value);
    // Through a parent opened for writing, the denied key cannot be made either.
    HKEY parent = nullptr, child = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Denied", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &parent, nullptr));
    // The relative path "Policy\New", taken from a writable handle on the parent, still resolves
    // into the denied key.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(parent, L"Policy\\New", 0, nullptr, 0, KEY_WRITE,
                                                   nullptr, &child, nullptr));
    RegCloseKey(parent);

    // Called with no arguments, this lifts the denial, and afterwards the key below can be
    // created. The cleanup removes the trees the cases made in both hives.
    CompatWin32_AllowRegistryWrites();
    EXPECT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, denied + L"\\Below", L"v", 1));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Denied");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Denied");
}

TEST(CoreRegistry, ClassesRootMergesUserOverMachine) {
    // Shared exists in both hives, 1 on the machine and 2 for the user; Machine and the CLSID
    // sub-key exist only on the machine.
    ASSERT_EQ(ERROR_SUCCESS,
              writeDword(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Korvane.Phone", L"Shared", 1));
    ASSERT_EQ(ERROR_SUCCESS,
              writeDword(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Korvane.Phone", L"Machine", 1));
    ASSERT_EQ(ERROR_SUCCESS,
              writeDword(HKEY_CURRENT_USER, L"Software\\Classes\\Korvane.Phone", L"Shared", 2));
    ASSERT_EQ(ERROR_SUCCESS,
              writeDword(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Korvane.Phone\\CLSID", L"m", 1));
    DWORD value = 0;
    // Read through HKEY_CLASSES_ROOT under other case, the user's 2 wins over the machine's 1.
    EXPECT_EQ(ERROR_SUCCESS, readDword(HKEY_CLASSES_ROOT, L"korvane.phone", L"Shared", value));
    EXPECT_EQ(2u, value);
    EXPECT_EQ(ERROR_SUCCESS, readDword(HKEY_CLASSES_ROOT, L"Korvane.Phone", L"Machine", value));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(ERROR_SUCCESS, readDword(HKEY_CLASSES_ROOT, L"Korvane.Phone\\CLSID", L"m", value));
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Korvane.Phone", 0, KEY_READ, &key));
    DWORD values = 0, subKeys = 0;
    // The counts follow the merged view: Shared counted once plus Machine gives 2 values, and
    // CLSID gives 1 sub-key.
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2u, values);
    EXPECT_EQ(1u, subKeys);
    RegCloseKey(key);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Korvane.Phone");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\Korvane.Phone");
}

// Where a write through HKEY_CLASSES_ROOT lands: where the key already is
// (the user's first), else the machine's classes when the caller may write
// them and the user's when not.
TEST(CoreRegistry, ClassesRootWritesWhereTheKeyIsOrWhereTheCallerMay) {
    // Each case starts with machine writes allowed, so its setup can create machine keys. It
    // removes the test trees from both hives, builds the existing keys, then sets the permission
    // the case wants before the single write through HKEY_CLASSES_ROOT.
    const std::wstring classes = L"Software\\Classes\\";
    enum Where { None, User, Machine, Both };
    struct Case {
        const char* name;
        Where existing;          // where Korvane.Test\Key is before the write
        bool writable;     // the machine's classes may be written
        const wchar_t* written; // the key written through HKCR
        LSTATUS status;
        Where landed;
    } cases[] = {
        {"new key, administrator", None, true, L"Korvane.Test\\Key", ERROR_SUCCESS, Machine},
        {"new key, user", None, false, L"Korvane.Test\\Key", ERROR_SUCCESS, User},
        {"the user's key", User, true, L"Korvane.Test\\Key", ERROR_SUCCESS, User},
        {"in both", Both, true, L"Korvane.Test\\Key", ERROR_SUCCESS, User},
        {"the machine's key, administrator", Machine, true, L"Korvane.Test\\Key", ERROR_SUCCESS,
         Machine},
        {"the machine's key, user", Machine, false, L"Korvane.Test\\Key", ERROR_ACCESS_DENIED,
         None},
        {"below the machine's key, user", Machine, false, L"Korvane.Test\\Key\\Sub",
         ERROR_SUCCESS, User},
        {"below the machine's key, administrator", Machine, true, L"Korvane.Test\\Key\\Sub",
         ERROR_SUCCESS, Machine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompatWin32_SetMachineSetting("hklm.writable", "true");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + L"Korvane.Test").c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, (classes + L"Korvane.Test").c_str());
        if (c.existing == User || c.existing == Both) {
            ASSERT_EQ(ERROR_SUCCESS,
                      writeDword(HKEY_CURRENT_USER, classes + L"Korvane.Test\\Key", L"old", 1));
        }
        if (c.existing == Machine || c.existing == Both) {
            ASSERT_EQ(ERROR_SUCCESS,
                      writeDword(HKEY_LOCAL_MACHINE, classes + L"Korvane.Test\\Key", L"old", 1));
        }
        // The permission changes only after setup, so a case without machine writes can still have
        // a machine key to find.
        CompatWin32_SetMachineSetting("hklm.writable", c.writable ? "true" : "false");
        EXPECT_EQ(c.status, writeDword(HKEY_CLASSES_ROOT, c.written, L"v", 7));
        DWORD value = 0;
        // The value must be in exactly the hive named by landed and absent from the other; after a
        // denied write, neither hive has it.
        EXPECT_EQ(c.landed == User ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND,
                  readDword(HKEY_CURRENT_USER, classes + c.written, L"v", value));
        EXPECT_EQ(c.landed == Machine ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND,
                  readDword(HKEY_LOCAL_MACHINE, classes + c.written, L"v", value));
        // Wherever the write landed, reading back through HKEY_CLASSES_ROOT must give 7.
        if (c.landed != None) {
            EXPECT_EQ(ERROR_SUCCESS, readDword(HKEY_CLASSES_ROOT, c.written, L"v", value));
            EXPECT_EQ(7u, value);
        }
    }
    // Restores machine writes for the tests after this one.
    CompatWin32_SetMachineSetting("hklm.writable", "true");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + L"Korvane.Test").c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, (classes + L"Korvane.Test").c_str());
}

// A predefined key mapped to another key: everything done through it goes
// there (reads, writes, deletes) until the mapping is removed, even after
// the handle given is closed.
TEST(CoreRegistry, OverriddenClassesRootStandsForTheKeyGivenUntilRestored) {
    const std::wstring classes = L"Software\\Classes\\";
    // Machine writes are allowed, so a new key landing in the user's classes shows the mapping at
    // work, not a missing permission.
    CompatWin32_SetMachineSetting("hklm.writable", "true");
    ASSERT_EQ(ERROR_SUCCESS,
              writeDword(HKEY_LOCAL_MACHINE, classes + L"Korvane.Mapped", L"machine", 1));
    HKEY user = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &user, nullptr));
    // HKEY_CLASSES_ROOT now stands for the user's Software\Classes. The handle is closed at once,
    // and the mapping must outlive it.
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, user));
    RegCloseKey(user);
    DWORD value = 0;
    // The machine's classes are out of sight; a new key goes to the user's
    // although the machine may be written.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              readDword(HKEY_CLASSES_ROOT, L"Korvane.Mapped", L"machine", value));
    EXPECT_EQ(ERROR_SUCCESS, writeDword(HKEY_CLASSES_ROOT, L"Korvane.Mapped\\Sub", L"v", 7));
    EXPECT_EQ(ERROR_SUCCESS,
              readDword(HKEY_CURRENT_USER, classes + L"Korvane.Mapped\\Sub", L"v", value));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              readDword(HKEY_LOCAL_MACHINE, classes + L"Korvane.Mapped\\Sub", L"v", value));
    // Deleting through the mapped root removes only the user's tree; the machine's key of the same
    // name stays.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Korvane.Mapped"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              readDword(HKEY_CURRENT_USER, classes + L"Korvane.Mapped\\Sub", L"v", value));
    EXPECT_EQ(ERROR_SUCCESS,
              readDword(HKEY_LOCAL_MACHINE, classes + L"Korvane.Mapped", L"machine", value));

    // A null target removes the mapping and makes the machine's classes visible again. A handle of
    // 1, which is not a predefined key, is rejected.
    EXPECT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, readDword(HKEY_CLASSES_ROOT, L"Korvane.Mapped", L"machine", value));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOverridePredefKey(reinterpret_cast<HKEY>(1), nullptr));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + L"Korvane.Mapped").c_str());
}

TEST(CoreRegistry, DeletingKeysAndTrees) {
    // Builds Tree\A\B holding value v, plus a value top on Tree.
    ASSERT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B", L"v", 1));
    ASSERT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, L"Software\\Tree", L"top", 1));
    HKEY open;
    // This handle stays open across the tree deletion below, to check how a handle to a deleted
    // key behaves.
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B", 0, KEY_ALL_ACCESS, &open));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree\\A")); // has a sub-key
    // "V" matches "v"; the second delete finds nothing.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(open, L"V"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(open, L"v"));
    HKEY tree;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tree", 0, KEY_ALL_ACCESS, &tree));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(tree, nullptr)); // empties the key, keeps it
    DWORD value;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, readDword(HKEY_CURRENT_USER, L"Software\\Tree", L"top", value));
    HKEY gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tree\\A", 0, KEY_READ, &gone));
    DWORD one = 1;
    // The open handle outlives its key. Writes through it report ERROR_KEY_DELETED rather than
    // recreating the key.
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegSetValueExW(open, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
    // Tree was emptied, so a plain delete now succeeds where the one on A failed.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree"));
    RegCloseKey(open);
    RegCloseKey(tree);
}

TEST(CoreRegistry, WindowsLimitsOnNamesAndDepth) {
    // Key names are counted in UTF-16 units, and each emoji is a surrogate pair. So 127 emoji plus
    // "k" is 255 units and fits, while 128 emoji is 256 units and does not. One over-long middle
    // component fails the whole path.
    const std::wstring longest(255, L'k'), emoji(127, L'\U0001F600');
    struct KeyCase {
        std::wstring name;
        LSTATUS expected;
    } keyCases[] = {
        {longest, ERROR_SUCCESS},
        {longest + L"k", ERROR_INVALID_PARAMETER},
        {emoji + L"k", ERROR_SUCCESS}, // 255 UTF-16 units
        {emoji + L"\U0001F600", ERROR_INVALID_PARAMETER},
        {L"Fine\\" + longest + L"kk\\Fine", ERROR_INVALID_PARAMETER},
    };
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(c.name.size());
        HKEY key;
        std::wstring path = L"Software\\Limits\\" + c.name;
        EXPECT_EQ(c.expected, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                              KEY_ALL_ACCESS, nullptr, &key, nullptr));
        if (c.expected == ERROR_SUCCESS)
            RegCloseKey(key);
        // The rejected path was never created, so opening it fails with the same invalid-parameter
        // code rather than not found.
        EXPECT_EQ(c.expected, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));
        if (c.expected == ERROR_SUCCESS)
            RegCloseKey(key);
    }

    struct ValueCase {
        size_t length;
        LSTATUS expected;
    } valueCases[] = {{16383, ERROR_SUCCESS}, {16384, ERROR_INVALID_PARAMETER}};
    // Value names allow up to 16383 characters; the rejected name is afterwards simply not found.
    for (const ValueCase& c : valueCases) {
        std::wstring name(c.length, L'v');
        EXPECT_EQ(c.expected, writeDword(HKEY_CURRENT_USER, L"Software\\Limits", name, 7))
            << c.length;
        DWORD value = 0;
        EXPECT_EQ(c.expected == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND,
                  readDword(HKEY_CURRENT_USER, L"Software\\Limits", name, value))
            << c.length;
    }

    // 512 levels below the hive's root, and no deeper.
    std::wstring deepest = L"Software\\Deep";
    // Software and Deep are levels 1 and 2, and the loop adds 510 more, levels 3 to 512.
    for (int level = 2; level < 512; ++level)
        deepest += L"\\d";
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, deepest.c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    HKEY below;
    // One more level, asked for relative to the deepest handle, is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegCreateKeyExW(key, L"d", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &below, nullptr));
    RegCloseKey(key);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Deep"));
}

TEST(CoreRegistry, ABrokenHiveIsReportedAsSuchNotAsEmpty) {
    // Not a database at all.
    ScratchMachine garbage;
    // A registry folder holding an 8192-byte file of 'x' where the user's hive should be.
    ASSERT_EQ(0, mkdir((garbage.root() + "/registry").c_str(), 0700));
    std::ofstream(userHive(garbage.root())) << std::string(8192, 'x');
    // A hive whose pages after the first were overwritten.
    ScratchMachine damaged;
    // A child writes 50 values, so a real hive exists in this machine root.
    ASSERT_EQ(0, win32testing::spawnChild("writeMany", {"w", "50"}, damaged.environment()).wait());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(userHive(damaged.root()).c_str(), &db));
        // TRUNCATE copies the write-ahead log into the database file and empties the log, so the
        // damage below hits the data itself.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db); // the last connection: all is in the database file now
        // Opening for both reading and writing keeps the file's contents instead of truncating it.
        std::fstream file(userHive(damaged.root()), std::ios::in | std::ios::out);
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        ASSERT_GT(size, 4096);
        // Keeps the first 4096 bytes, which begin with the database header, and overwrites all the
        // rest with 0xA5 without changing the file's length.
        file.seekp(4096);
        file << std::string(size_t(size - 4096), '\xa5');
    }
    // No hive can be opened: its folder is taken by a file.
    ScratchMachine unreachable;
    // A plain file named registry takes the place of the folder.
    std::ofstream(unreachable.root() + "/registry") << "in the way";

    struct Case {
        const char* what;
        const ScratchMachine& machine;
        LSTATUS expected;
    } cases[] = {
        {"not a database", garbage, ERROR_BADDB},
        {"damaged", damaged, ERROR_REGISTRY_CORRUPT},
        {"cannot be opened", unreachable, ERROR_REGISTRY_IO_FAILED},
    };
    // Each child runs against its own machine and is told the code all four calls must return. The
    // three machines stay alive until the end of the test.
    for (const Case& c : cases) {
        EXPECT_EQ(0, win32testing::spawnChild("expectHiveError", {std::to_string(c.expected)},
                                              c.machine.environment())
                         .wait())
            << c.what;
    }
}

TEST(CoreRegistry, AWriterGivesUpOnAHiveAnotherProcessKeepsLocked) {
    // The process id in the names keeps the events of parallel runs apart.
    std::wstring suffix = std::to_wstring(GetCurrentProcessId());
    std::wstring heldName = L"hive-held-" + suffix, releaseName = L"hive-release-" + suffix;
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, heldName.c_str());
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
    // The hive and key exist, holding 1, before the child locks the file.
    ASSERT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, L"Software\\Locked", L"v", 1));
    auto holder =
        win32testing::spawnChild("holdHive", {std::string(heldName.begin(), heldName.end()),
                                              std::string(releaseName.begin(), releaseName.end())});
    // Waits until the child holds the write lock.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held, 10000));
    CompatWin32_SetTimeScale(1000); // the wait for the hive passes fast
    LSTATUS written = writeDword(HKEY_CURRENT_USER, L"Software\\Locked", L"v", 2);
    // Restored at once so that later waits run at normal speed.
    CompatWin32_SetTimeScale(1);
    // The writer gives up with ERROR_LOCK_VIOLATION instead of waiting for the child.
    EXPECT_EQ(ERROR_LOCK_VIOLATION, written);
    DWORD value = 0; // readers are not held up by a writer
    EXPECT_EQ(ERROR_SUCCESS, readDword(HKEY_CURRENT_USER, L"Software\\Locked", L"v", value));
    // The old value is still seen, so the refused write changed nothing.
    EXPECT_EQ(1u, value);
    SetEvent(release);
    EXPECT_EQ(0, holder.wait());
    // With the lock released, the same write succeeds.
    EXPECT_EQ(ERROR_SUCCESS, writeDword(HKEY_CURRENT_USER, L"Software\\Locked", L"v", 3));
    CloseHandle(held);
    CloseHandle(release);
}
