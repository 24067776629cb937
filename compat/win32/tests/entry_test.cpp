// The wWinMain entry: the command-line text after the program name reaches
// wWinMain, and its result is the exit code. The process then ends as
// ExitProcess ends it: the thread it leaves working stops, then the static
// destructors run.
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

TEST(Entry, WinMainGetsTheTextAfterTheProgramName) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{}, ""},
        {{"-placecall", "Contacts=<sip:a@b>"}, "-placecall Contacts=<sip:a@b>"},
        {{"two words", "x"}, "\"two words\" x"},
        {{"\xC3\xA9t\xC3\xA9"}, "\xC3\xA9t\xC3\xA9"},
    };
    std::string file = win32testing::machineRoot() + "/entry-echo.txt";
    for (const auto& c : cases) {
        auto program = win32testing::spawnProgram(win32testing::programFolder() + "/entry_echo",
                                                  c.args, {{"ENTRY_ECHO_FILE", file}});
        EXPECT_EQ(7, program.wait());
        std::ifstream echoed(file, std::ios::binary);
        std::stringstream text;
        text << echoed.rdbuf();
        EXPECT_EQ(c.line + "\nstatic destructors ran after it stopped", text.str());
    }
}
