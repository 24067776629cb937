// The string class's conversion in a process whose ANSI code page is UTF-8,
// a child on a simulated machine set up so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <mtgutil/convert.h>

#include <win32_testing.h>

namespace {

// Runs in a child whose ANSI code page is UTF-8: a wide source of four
// UTF-8 bytes per element fits whole.
WIN32_TEST_CHILD(ansiIsUtf8) {
    AT::CStringA s("<");
    AT::_cstring_set(s, 1, L"\u00e9\u20ac\U0001F600", AT_NUL_TERMINATED);
    if (s.str() != "<\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")
        return 1;
    AT::CStringW w;
    AT::_cstring_set(w, 0, "\xc3\xa9", AT_NUL_TERMINATED);
    return w.str() == L"\u00e9" ? 0 : 2;
}

TEST(CStringSetTest, WideToNarrowHasRoomForUtf8) {
    char folder[] = "/tmp/mtgutil-machine-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::ofstream(std::string(folder) + "/machine.conf") << "ansi.codepage = UTF-8\n";
    auto child = win32testing::spawnChild("ansiIsUtf8", {}, {{"OSTWICK_MACHINE_ROOT", folder}});
    EXPECT_EQ(child.wait(), 0);
    std::filesystem::remove_all(folder);
}

} // namespace
