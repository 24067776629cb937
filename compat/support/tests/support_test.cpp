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
#include <optional>
#include <string>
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
