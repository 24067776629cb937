// The environment calls, the shell's folders and MoveFileExW, as the
// virtual-desktop agent and the integration library use them.
#include <windows.h>
#include <shlobj.h>
#include <win32/control.h>
#include <win32/profiles.h>

#include <win32_testing.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Widens by copying each char into one wchar_t, which keeps the text only for ASCII; every name,
// path and case text the tests pass through it is ASCII.
std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Sets (or removes) a variable of the process environment for one test.
class ScopedVariable {
public:
    // Remembers the current value before changing it, so the destructor can put it back. A null
    // value removes the variable, while an empty string sets it to empty; the size test depends on
    // that difference.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Puts the earlier value back, or removes the variable if it had none, so a later test sees
    // the environment as it was.
    ~ScopedVariable() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty when the variable did not exist at construction; this is what makes the destructor
    // unset rather than set.
    std::optional<std::string> old_;
};

// Expands through the ANSI form and checks that the returned count includes the terminating null.
// For "%%" the buffer holds two chars and n is 3.
std::string expandA(const char* text) {
    char buffer[16384];
    DWORD n = ExpandEnvironmentStringsA(text, buffer, sizeof buffer);
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, sizeof buffer);
    EXPECT_EQ(std::strlen(buffer) + 1, n);
    return buffer;
}

// True only for an existing directory; a missing path and a plain file both give false.
bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the whole file as bytes; a missing file gives an empty string because the stream simply
// fails.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes through a temporary stream, which is closed and flushed at the end of the statement,
// before the next line reads the file.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(Environment, VariablesFollowWindowsSizeRulesAndNamesIgnoreCase) {
    ScopedVariable set("OSTWICK_TEST_VALUE", "value");
    ScopedVariable empty("OSTWICK_TEST_EMPTY", "");
    WCHAR buffer[16];
    // With room, the result is the length without the null: 5 for "value".
    EXPECT_EQ(5u, GetEnvironmentVariableW(L"OSTWICK_TEST_VALUE", buffer, 16));
    EXPECT_EQ(L"value", std::wstring(buffer));
    // The lower-case name still finds the variable. A buffer of 6 holds the five chars plus the
    // null, so the length is still returned.
    EXPECT_EQ(5u, GetEnvironmentVariableW(L"ostwick_test_value", buffer, 6)) << "exact fit";
    // One char short, the call returns the size it needs with the null, 6, not the length.
    EXPECT_EQ(6u, GetEnvironmentVariableW(L"OSTWICK_TEST_VALUE", buffer, 5)) << "one short";
    EXPECT_EQ(6u, GetEnvironmentVariableW(L"OSTWICK_TEST_VALUE", nullptr, 0));

    char narrow[16];
    EXPECT_EQ(5u, GetEnvironmentVariableA("Ostwick_Test_Value", narrow, sizeof narrow));
    EXPECT_STREQ("value", narrow);
    EXPECT_EQ(6u, GetEnvironmentVariableA("OSTWICK_TEST_VALUE", narrow, 5));

    // Seeds the last error so the test can see that the call cleared it. An empty variable returns
    // 0 just as a missing one does, and only the last error tells them apart.
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_EQ(0u, GetEnvironmentVariableW(L"OSTWICK_TEST_EMPTY", buffer, 16));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError()) << "set, but empty";
    EXPECT_EQ(0u, GetEnvironmentVariableW(L"OSTWICK_TEST_MISSING", buffer, 16));
    EXPECT_EQ(DWORD(ERROR_ENVVAR_NOT_FOUND), GetLastError());
}

TEST(Environment, TheProfilesVariablesAnswerWithItsFoldersUnlessTheEnvironmentSetsThem) {
    ScopedVariable noAppData("APPDATA", nullptr);
    ScopedVariable noLocal("LOCALAPPDATA", nullptr);
    ScopedVariable noProfile("USERPROFILE", nullptr);
    ScopedVariable noTemp("TEMP", nullptr);
    ScopedVariable noTmp("TMP", nullptr);
    // TMPDIR ends in a slash on purpose: TEMP and TMP must report that folder without it.
    ScopedVariable noTmpDir("TMPDIR", "/var/tmp/");

    char buffer[4096];
    ASSERT_GT(GetEnvironmentVariableA("APPDATA", buffer, sizeof buffer), 0u);
    EXPECT_EQ(compat::win32::userRoamingFolder(), buffer);
    ASSERT_GT(GetEnvironmentVariableA("LocalAppData", buffer, sizeof buffer), 0u);
    EXPECT_EQ(compat::win32::userLocalFolder(), buffer);
    ASSERT_GT(GetEnvironmentVariableA("USERPROFILE", buffer, sizeof buffer), 0u);
    EXPECT_EQ(compat::win32::userProfileFolder(), buffer);
    ASSERT_GT(GetEnvironmentVariableA("TEMP", buffer, sizeof buffer), 0u);
    EXPECT_STREQ("/var/tmp", buffer) << "GetTempPathW's folder without its separator";
    ASSERT_GT(GetEnvironmentVariableA("TMP", buffer, sizeof buffer), 0u);
    EXPECT_STREQ("/var/tmp", buffer);

    // Set after the fallbacks were checked, to show that a value in the real environment takes
    // precedence over the profile's folder.
    ScopedVariable appData("APPDATA", "/elsewhere/roaming");
    ASSERT_GT(GetEnvironmentVariableA("APPDATA", buffer, sizeof buffer), 0u);
    EXPECT_STREQ("/elsewhere/roaming", buffer) << "the environment wins";
}

TEST(Environment, ExpansionReplacesKnownReferencesAndKeepsTheRestAsWritten) {
    ScopedVariable noAppData("APPDATA", nullptr);
    ScopedVariable noLocal("LOCALAPPDATA", nullptr);
    ScopedVariable unknown("OSTWICK_UNSET", nullptr);
    ScopedVariable set("OSTWICK_SET", "v");
    // Taken after APPDATA is cleared, so the expected strings name the fallback folder.
    const std::string roaming = compat::win32::userRoamingFolder();
    struct Case {
        const char* text;
        std::string expanded;
    };
    // Unknown references and lone percent signs stay as written. In "%OSTWICK_UNSET%OSTWICK_SET%"
    // the first reference is unknown, so its text is copied up to its second percent. That percent
    // then opens "%OSTWICK_SET%", which becomes v, giving "%OSTWICK_UNSETv".
    const Case cases[] = {
        {"%APPDATA%\\Korvane\\Unified Communications\\Virtualisation\\",
         roaming + "\\Korvane\\Unified Communications\\Virtualisation\\"},
        {"%LOCALAPPDATA%", compat::win32::userLocalFolder()},
        {"%appdata%", roaming},
        {"%OSTWICK_UNSET%\\x", "%OSTWICK_UNSET%\\x"},
        {"a%OSTWICK_SET%b%OSTWICK_SET%", "avbv"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"%OSTWICK_UNSET%OSTWICK_SET%", "%OSTWICK_UNSETv"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expanded, expandA(c.text));
        WCHAR buffer[4096];
        // The wide form must give the same text, and its count is characters plus the null: "avbv"
        // gives 5.
        DWORD n = ExpandEnvironmentStringsW(wide(c.text).c_str(), buffer, 4096);
        EXPECT_EQ(c.expanded.size() + 1, n);
        EXPECT_EQ(wide(c.expanded), std::wstring(buffer));
    }

    // A variable set in the environment replaces the fallback inside expansion too.
    ScopedVariable appData("APPDATA", "/set/by/the/environment");
    EXPECT_EQ("/set/by/the/environment\\x", expandA("%APPDATA%\\x"));
}

TEST(Environment, ExpansionReportsTheSizeItNeedsAndTheAnsiFormCountsBytes) {
    // In the environment é takes two UTF-8 bytes but only one UTF-16 unit, so "<café>" is six
    // units, 7 with the null.
    ScopedVariable set("OSTWICK_SET", "caf\xC3\xA9"); // UTF-8 in the environment
    WCHAR buffer[8] = {L'#', 0};
    // A buffer of 6 is one short of the 7 needed, so the call returns 7 and leaves the buffer
    // untouched.
    EXPECT_EQ(7u, ExpandEnvironmentStringsW(L"<%OSTWICK_SET%>", buffer, 6));
    EXPECT_EQ(L'#', buffer[0]) << "nothing written when it does not fit";
    EXPECT_EQ(7u, ExpandEnvironmentStringsW(L"<%OSTWICK_SET%>", nullptr, 0));
    EXPECT_EQ(7u, ExpandEnvironmentStringsW(L"<%OSTWICK_SET%>", buffer, 7));
    EXPECT_EQ(std::wstring(L"<caf\u00e9>"), buffer);

    char narrow[8];
    // The ANSI form also gives 7, because é is one byte in the code page, not the two bytes it
    // takes in the environment; a 6-byte buffer gets the same answer.
    EXPECT_EQ(7u, ExpandEnvironmentStringsA("<%OSTWICK_SET%>", narrow, sizeof narrow));
    EXPECT_STREQ("<caf\xE9>", narrow) << "text of the ANSI code page";
    EXPECT_EQ(7u, ExpandEnvironmentStringsA("<%OSTWICK_SET%>", narrow, 6));

    // A null source is refused with 0 and ERROR_INVALID_PARAMETER.
    EXPECT_EQ(0u, ExpandEnvironmentStringsW(nullptr, buffer, 8));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(ShellFolders, KnownFoldersAreTheProfilesFoldersInBothForms) {
    struct Case {
        int csidl;
        std::string folder;
    };
    const Case cases[] = {
        {CSIDL_APPDATA, compat::win32::userRoamingFolder()},
        {CSIDL_LOCAL_APPDATA, compat::win32::userLocalFolder()},
        {CSIDL_PROGRAMS, compat::win32::userProgramsFolder()},
        {CSIDL_COMMON_PROGRAMS, compat::win32::commonProgramsFolder()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        char narrow[MAX_PATH];
        WCHAR path[MAX_PATH];
        // The ANSI and wide forms must name the same folder. The call with CSIDL_FLAG_CREATE must
        // leave it existing on disk.
        ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, narrow));
        EXPECT_EQ(c.folder, narrow);
        ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path));
        EXPECT_EQ(wide(c.folder), path);
        EXPECT_EQ(S_OK, SHGetFolderPathW(nullptr, c.csidl | CSIDL_FLAG_CREATE, nullptr,
                                         SHGFP_TYPE_CURRENT, path));
        EXPECT_TRUE(isFolder(c.folder)) << "made with CSIDL_FLAG_CREATE";
    }
    EXPECT_NE(std::string::npos,
              compat::win32::userProgramsFolder().find(
                  "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"));
    EXPECT_EQ(win32testing::machineRoot() + "/ProgramData/Microsoft/Windows/Start Menu/Programs",
              compat::win32::commonProgramsFolder());

    // Seeded with "x" so the test can see that a refused call clears the buffer to an empty
    // string.
    char narrow[MAX_PATH] = "x";
    EXPECT_EQ(E_INVALIDARG, SHGetFolderPathA(nullptr, 0x0005, nullptr, SHGFP_TYPE_CURRENT, narrow))
        << "a folder not served";
    EXPECT_EQ(0, narrow[0]);
    // A type other than SHGFP_TYPE_CURRENT and a null buffer are both refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 7, narrow));
    EXPECT_EQ(E_INVALIDARG,
              SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, nullptr));
}

// On a machine of its own, new: exits with the number of shell folders
// that SHGetFolderPathW names but that are not there.
WIN32_TEST_CHILD(countMissingShellFolders) {
    // A failed lookup returns 100, well above the largest count of 4, so the parent can tell it
    // apart from missing folders.
    int missing = 0;
    for (int csidl : {CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}) {
        WCHAR path[MAX_PATH];
        if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK)
            return 100;
        const std::wstring wide = path;
        // Narrows one unit at a time, the reverse of wide().
        missing += !isFolder(std::string(wide.begin(), wide.end()));
    }
    return missing;
}

TEST(ShellFolders, TheyExistOnANewMachineAsOnWindows) {
    // Runs on a machine of its own, so folders made by other tests in this process cannot hide a
    // missing one; exit 0 means all four exist.
    auto child = win32testing::spawnChildOnItsOwnMachine("countMissingShellFolders");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ShellFolders, CreateDirectoryMakesEveryMissingParentAndReportsWhatIsThere) {
    // windowsRoot is the same path with backslashes, so the first call also tests separator
    // handling and a trailing separator.
    const std::string root = win32testing::machineRoot() + "/shell";
    std::string windowsRoot = root;
    for (char& c : windowsRoot)
        if (c == '/')
            c = '\\';
    const std::string nested = root + "/a/b/c";
    // Makes a, b and c in one call, though none of them existed.
    EXPECT_EQ(ERROR_SUCCESS, SHCreateDirectoryExA(nullptr, (windowsRoot + "\\a\\b\\c\\").c_str(),
                                                  nullptr));
    EXPECT_TRUE(isFolder(nested));
    // Repeating the call returns ERROR_ALREADY_EXISTS and also leaves it as the last error; the
    // wide form on the root answers the same.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, SHCreateDirectoryExA(nullptr, nested.c_str(), nullptr));
    EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ(ERROR_ALREADY_EXISTS, SHCreateDirectoryExW(nullptr, wide(root).c_str(), nullptr));

    writeFile(root + "/file", "x");
    // A file where a folder is asked for gives ERROR_FILE_EXISTS. A path through a file gives
    // ERROR_PATH_NOT_FOUND. A relative or empty path gives ERROR_BAD_PATHNAME.
    EXPECT_EQ(ERROR_FILE_EXISTS, SHCreateDirectoryExA(nullptr, (root + "/file").c_str(), nullptr));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND,
              SHCreateDirectoryExA(nullptr, (root + "/file/below").c_str(), nullptr));
    EXPECT_EQ(ERROR_BAD_PATHNAME, SHCreateDirectoryExA(nullptr, "relative\\folder", nullptr));
    EXPECT_EQ(ERROR_BAD_PATHNAME, SHCreateDirectoryExA(nullptr, "", nullptr));
}

// Every test starts with "new" and "old" holding known text. mkdir's failure on a folder that is
// already there is ignored, and writeFile truncates, so each test gets the contents afresh.
class MoveFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = win32testing::machineRoot() + "/move";
        mkdir(dir_.c_str(), 0700);
        writeFile(dir_ + "/new", "new content");
        writeFile(dir_ + "/old", "old content");
    }
    // path gives the backslash form for the Win32 calls; native gives the slash form for checks
    // made with the C and C++ libraries.
    std::wstring path(const std::string& name) const { return wide(dir_ + "\\" + name); }
    std::string native(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(MoveFile, ReplacingAnExistingFileTakesTheNewContentAtOnce) {
    ASSERT_TRUE(MoveFileExW(path("new").c_str(), path("old").c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ("new content", readFile(native("old")));
    // access failing shows the source name is gone after the move.
    EXPECT_NE(0, access(native("new").c_str(), F_OK));
}

TEST_F(MoveFile, AnExistingTargetStaysUnlessReplacingIsAskedFor) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS, and both files
    // keep their text.
    EXPECT_FALSE(MoveFileExW(path("new").c_str(), path("old").c_str(), 0));
    EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ("old content", readFile(native("old")));
    EXPECT_EQ("new content", readFile(native("new")));

    // The same flags succeed when the target name is free.
    ASSERT_TRUE(MoveFileExW(path("new").c_str(), path("renamed").c_str(), 0));
    EXPECT_EQ("new content", readFile(native("renamed")));
}

TEST_F(MoveFile, FailuresSayWhy) {
    // Made so that a directory can be tried as the target to replace.
    mkdir(native("folder").c_str(), 0700);
    struct Case {
        const char* what;
        std::wstring from, to;
        DWORD flags, error;
    };
    const Case cases[] = {
        {"missing source", path("none"), path("x"), 0, DWORD(ERROR_FILE_NOT_FOUND)},
        {"missing target folder", path("new"), path("nowhere\\x"), 0, DWORD(ERROR_PATH_NOT_FOUND)},
        {"a folder is not replaced", path("new"), path("folder"), MOVEFILE_REPLACE_EXISTING,
         DWORD(ERROR_ACCESS_DENIED)},
        {"a move at the next start", path("new"), path("x"), 0x4, DWORD(ERROR_INVALID_PARAMETER)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(MoveFileExW(c.from.c_str(), c.to.c_str(), c.flags));
        EXPECT_EQ(c.error, GetLastError());
    }
    // None of the failed moves touched the source.
    EXPECT_EQ("new content", readFile(native("new")));
}

} // namespace
