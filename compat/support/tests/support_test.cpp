// The compat libraries' shared helpers: UTF-8 coding, the machine root,
// key = value files and commands split into words.
#include <compat/keyvalue.h>
#include <compat/machine_root.h>
#include <compat/utf8.h>
#include <compat/words.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(Utf8, WideToUtf8JoinsPairsAndReplacesWhatIsNoCharacter) {
    struct Case {
        std::wstring wide;
        std::string utf8;
        bool valid;
    };
    const Case cases[] = {
        {L"", "", true},
        {L"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac", true},
        {std::wstring(1, wchar_t(0x1F600)), "\xf0\x9f\x98\x80", true},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xf0\x9f\x98\x80", true}, // a pair
        {std::wstring{wchar_t(0xD83D), L'x'}, "\xef\xbf\xbdx", false},              // lone lead
        {std::wstring{wchar_t(0xDE00)}, "\xef\xbf\xbd", false},                     // lone trail
        {std::wstring{wchar_t(0x110000)}, "\xef\xbf\xbd", false},
        {std::wstring(1, L'\0') + L"z", std::string("\0z", 2), true},
    };
    for (const Case& c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(compat::wideToUtf8(c.wide, &valid), c.utf8);
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(Utf8, Utf8ToWideIsStrictAndReplacesEachMaximalInvalidPart) {
    struct Case {
        std::string utf8;
        std::wstring wide;
        bool valid;
    };
    const std::wstring fffd(1, wchar_t(0xFFFD));
    const Case cases[] = {
        {"a\xc3\xa9\xe2\x82\xac", L"a\u00e9\u20ac", true},
        {"\xf0\x9f\x98\x80", std::wstring(1, wchar_t(0x1F600)), true},
        {"\xc0\xaf", fffd + fffd, false},                       // overlong
        {"\xed\xa0\x80", fffd + fffd + fffd, false},            // a surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, false}, // past U+10FFFF
        {"\xe2\x82", fffd, false},                              // cut short: one part
        {"\xe2\x82x", fffd + L"x", false},
        {"\xff", fffd, false},
    };
    for (const Case& c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(compat::utf8ToWide(c.utf8, &valid), c.wide);
        EXPECT_EQ(valid, c.valid);
    }
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MachineRoot, FromTheEnvironmentInOrder) {
    struct Case {
        std::optional<std::string> root, state, home;
        std::string expected;
    };
    const Case cases[] = {
        {"/m/root//", "/state", "/home/u", "/m/root"},
        {std::nullopt, "/state", "/home/u", "/state/ostwick"},
        {"", "relative", "/home/u", "/home/u/.local/state/ostwick"},
        {std::nullopt, std::nullopt, "/home/u/", "/home/u//.local/state/ostwick"},
    };
    for (const Case& c : cases) {
        ScopedEnv root("OSTWICK_MACHINE_ROOT", c.root), state("XDG_STATE_HOME", c.state),
            home("HOME", c.home);
        EXPECT_EQ(compat::machineRootFromEnvironment(), c.expected);
    }
}

// With no home at all, the machine root is a folder of the system's
// temporary one, which another user may have made first.
TEST(MachineRoot, TheLastFallbackIsTakenOnlyWhenItIsThisUsersPrivateFolder) {
    char pattern[] = "/tmp/support-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string temporary = pattern;
    const std::string folder = temporary + "/ostwick-state-" + std::to_string(getuid());
    const std::string elsewhere = temporary + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const struct {
        const char* what;
        std::function<bool()> stage; // on a folder made 0700 by the first case; false: cannot here
        const char* problem;         // null: taken, mode 0700
    } cases[] = {
        {"made anew", [] { return true; }, nullptr},
        {"this user's, closed", [] { return true; }, nullptr},
        {"others may read it", [&] { return chmod(folder.c_str(), 0755) == 0; }, nullptr},
        {"others may write in it", [&] { return chmod(folder.c_str(), 0777) == 0; },
         "is open to other users"},
        {"its group may write in it", [&] { return chmod(folder.c_str(), 0770) == 0; },
         "is open to other users"},
        {"a link to a folder of this user",
         [&] { return rmdir(folder.c_str()) == 0 && symlink(elsewhere.c_str(), folder.c_str()) == 0; },
         "is not a folder"},
        {"a file",
         [&] {
             unlink(folder.c_str());
             return bool(std::ofstream(folder) << "x");
         },
         "is not a folder"},
        {"another user's", // only root can stage it
         [&] {
             unlink(folder.c_str());
             return mkdir(folder.c_str(), 0700) == 0 && chown(folder.c_str(), 65534, 65534) == 0;
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.stage())
            continue;
        std::string problem;
        const std::string root = compat::fallbackMachineRoot(temporary + "/", &problem);
        if (!c.problem) {
            EXPECT_EQ(root, folder);
            EXPECT_EQ(problem, "");
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_EQ(root, "");
            EXPECT_EQ(problem, "the machine root " + folder + " " + c.problem);
        }
    }
    std::system(("rm -rf '" + temporary + "'").c_str());
}

TEST(KeyValueFile, TrimsSkipsCommentsAndMarksMalformedLines) {
    char path[] = "/tmp/keyvalue-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "# a comment\n"
                           "  hklm.writable = true  \n"
                           "\n"
                           "root=debug # trailing comment\n"
                           "no equals here\n"
                           "empty =\r\n"
                           "a = b = c\n";
    auto lines = compat::readKeyValueFile(path);
    std::remove(path);
    ASSERT_EQ(lines.size(), 5u);
    const compat::KeyValueLine expected[] = {
        {"hklm.writable", "true", 2, true},
        {"root", "debug", 4, true},
        {"no equals here", "", 5, false},
        {"empty", "", 6, true},
        {"a", "b = c", 7, true},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].key, expected[i].key) << i;
        EXPECT_EQ(lines[i].value, expected[i].value) << i;
        EXPECT_EQ(lines[i].number, expected[i].number) << i;
        EXPECT_EQ(lines[i].wellFormed, expected[i].wellFormed) << i;
    }
    EXPECT_TRUE(compat::readKeyValueFile("/nonexistent/file").empty());
}

TEST(Words, BlanksSeparateAndQuotesKeepBlanksInAWord) {
    struct Case {
        const char* text;
        bool complete;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", true, {}},
        {"  state \t", true, {"state"}},
        {"press \"Choose Number\" 20076", true, {"press", "Choose Number", "20076"}},
        {"a\"b c\"d\r\ne", true, {"ab cd", "e"}},
        {"\"\"", true, {""}},
        {"menu \"open", false, {"menu"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(compat::splitWords(c.text, &words), c.complete) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
}

} // namespace
