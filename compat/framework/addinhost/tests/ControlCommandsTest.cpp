// The control commands on their own: every text either reaches the runtime as
// one checked call with the answer it gives, or is refused with its reason
// and reaches nothing.
#include "ControlCommands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using addinhost::detail::ControlCommand;
using addinhost::detail::ControlTarget;
using addinhost::detail::parseControlCommand;
using addinhost::detail::runControlCommand;

namespace {

// Records each call as one line; answers as a runtime signed out with two plugins.
class RecordingTarget final : public ControlTarget {
public:
    std::vector<std::string> calls;

    bool signIn() override { return call("signIn", true); }
    bool signOut() override { return call("signOut", false); }
    bool shutdown() override { return call("shutdown", true); }
    bool signedIn() const override { return false; }
    std::size_t pluginCount() const override { return 2; }
    void fireEvent(const std::string& name) override { call("fireEvent " + name); }
    bool pressButton(const std::string& title, int id, std::string* why) override {
        *why = "no window \"" + title + "\"";
        return call("pressButton " + title + " " + std::to_string(id), title == "Dialer");
    }
    void showMenu(const std::string& menu, const std::vector<std::string>& selected) override {
        std::string line = "showMenu " + menu;
        for (const auto& jid : selected)
            line += " [" + jid + "]";
        call(line);
    }
    void menuCommand(int id) override { call("menuCommand " + std::to_string(id)); }
    int drop(const std::string& text) override { return call("drop " + text, 1); }
    bool defaultAction(const std::string& address) override {
        return call("defaultAction " + address, true);
    }
    void applicationState(long state) override {
        call("applicationState " + std::to_string(state));
    }
    std::string serviceRecords() override { return call("serviceRecords", "a\nb\n"); }
    std::vector<std::string> hostRecords() override {
        return call("hostRecords", std::vector<std::string>{"menu add 1", "notification"});
    }
    bool outsideCommand(const std::vector<std::string>& words, std::string* answer) override {
        std::string line = "outside";
        for (const auto& word : words)
            line += " [" + word + "]";
        *answer = "OK from outside";
        return call(line, true);
    }

private:
    template <class T = bool> T call(const std::string& line, T result = {}) {
        calls.push_back(line);
        return result;
    }
};

struct Case {
    const char* what;
    const char* text;
    bool ok;
    const char* answer;
    std::vector<std::string> calls = {}; // a refused text reaches nothing
};

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingTarget target;
        std::string answer;
        bool ok = false;
        ControlCommand command;
        if (parseControlCommand(c.text, &command, &answer))
            ok = runControlCommand(target, command, &answer);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(target.calls, c.calls);
    }
}

} // namespace

TEST(ControlCommands, EachVerbReachesTheRuntimeOnceWithItsArgumentsAndAnswers) {
    runCases({
        {.what = "sign-in", .text = "signin", .ok = true, .answer = "OK", .calls = {"signIn"}},
        {.what = "a refusal of the runtime",
         .text = "signout",
         .ok = false,
         .answer = "ERROR not signed in",
         .calls = {"signOut"}},
        {.what = "shut-down", .text = "shutdown", .ok = true, .answer = "OK",
         .calls = {"shutdown"}},
        {.what = "state", .text = "state", .ok = true, .answer = "OK signedIn=0 plugins=2"},
        {.what = "an event", .text = "event ContactsChanged", .ok = true, .answer = "OK",
         .calls = {"fireEvent ContactsChanged"}},
        {.what = "a quoted title with blanks and the top control id",
         .text = "press \"Multiple numbers\" 65535",
         .ok = false,
         .answer = "ERROR no window \"Multiple numbers\"",
         .calls = {"pressButton Multiple numbers 65535"}},
        {.what = "a button pressed", .text = "press Dialer 0", .ok = true, .answer = "OK",
         .calls = {"pressButton Dialer 0"}},
        {.what = "a menu without a selection", .text = "menu ContactMenu", .ok = true,
         .answer = "OK", .calls = {"showMenu ContactMenu"}},
        {.what = "a menu on two contacts",
         .text = "menu ContactMenu a@x.org \"b c@x.org\"",
         .ok = true,
         .answer = "OK",
         .calls = {"showMenu ContactMenu [a@x.org] [b c@x.org]"}},
        {.what = "the largest command id", .text = "command 2147483647", .ok = true,
         .answer = "OK", .calls = {"menuCommand 2147483647"}},
        {.what = "a drop, tabs and extra blanks between the words",
         .text = "  drop\t\"12345;a@x.org\"  ",
         .ok = true,
         .answer = "OK dropped=1",
         .calls = {"drop 12345;a@x.org"}},
        {.what = "a default action", .text = "default-action a@x.org", .ok = true,
         .answer = "OK handled=1", .calls = {"defaultAction a@x.org"}},
        {.what = "a negative state", .text = "app-state -2147483647", .ok = true,
         .answer = "OK", .calls = {"applicationState -2147483647"}},
        {.what = "the services' records on their own lines", .text = "records", .ok = true,
         .answer = "OK\na\nb\n", .calls = {"serviceRecords"}},
        {.what = "the host's records a line each", .text = "host-records", .ok = true,
         .answer = "OK\nmenu add 1\nnotification\n", .calls = {"hostRecords"}},
        {.what = "a search goes outside with its words", .text = "search \"Ann B\"", .ok = true,
         .answer = "OK from outside", .calls = {"outside [search] [Ann B]"}},
        {.what = "an invitation", .text = "invite a@x.org", .ok = true,
         .answer = "OK from outside", .calls = {"outside [invite] [a@x.org]"}},
        {.what = "a simulated Lync command of several words",
         .text = "lync contact add a@x.org",
         .ok = true,
         .answer = "OK from outside",
         .calls = {"outside [lync] [contact] [add] [a@x.org]"}},
        {.what = "the browser's journal", .text = "browser", .ok = true,
         .answer = "OK from outside", .calls = {"outside [browser]"}},
    });
}

TEST(ControlCommands, MalformedTextsAreRefusedWithTheirReasonAndReachNothing) {
    runCases({
        {.what = "nothing", .text = "", .ok = false, .answer = "ERROR empty command"},
        {.what = "blanks only", .text = " \t\r\n", .ok = false, .answer = "ERROR empty command"},
        {.what = "a quote left open", .text = "press \"Dialer 1", .ok = false,
         .answer = "ERROR malformed command (unterminated quote)"},
        {.what = "an unknown verb", .text = "launch rockets", .ok = false,
         .answer = "ERROR unknown command \"launch\" or wrong number of arguments"},
        {.what = "verbs are case-sensitive", .text = "SIGNIN", .ok = false,
         .answer = "ERROR unknown command \"SIGNIN\" or wrong number of arguments"},
        {.what = "an argument too many", .text = "signin now", .ok = false,
         .answer = "ERROR unknown command \"signin\" or wrong number of arguments"},
        {.what = "an argument missing", .text = "press Dialer", .ok = false,
         .answer = "ERROR unknown command \"press\" or wrong number of arguments"},
        {.what = "a menu without a name", .text = "menu", .ok = false,
         .answer = "ERROR unknown command \"menu\" or wrong number of arguments"},
        {.what = "a Lync command without words", .text = "lync", .ok = false,
         .answer = "ERROR unknown command \"lync\" or wrong number of arguments"},
        {.what = "a control id that is no number", .text = "press Dialer one", .ok = false,
         .answer = "ERROR bad control id \"one\""},
        {.what = "a control id over 16 bits", .text = "press Dialer 65536", .ok = false,
         .answer = "ERROR bad control id \"65536\""},
        {.what = "a negative control id", .text = "press Dialer -1", .ok = false,
         .answer = "ERROR bad control id \"-1\""},
        {.what = "digits followed by more", .text = "command 12x", .ok = false,
         .answer = "ERROR bad command id \"12x\""},
        {.what = "a blank inside a quoted number", .text = "command \" 12\"", .ok = false,
         .answer = "ERROR bad command id \" 12\""},
        {.what = "a command id past 31 bits", .text = "command 2147483648", .ok = false,
         .answer = "ERROR bad command id \"2147483648\""},
        {.what = "a number too long for any integer",
         .text = "app-state 99999999999999999999999",
         .ok = false,
         .answer = "ERROR bad state \"99999999999999999999999\""},
        {.what = "an empty quoted number", .text = "app-state \"\"", .ok = false,
         .answer = "ERROR bad state \"\""},
    });
}

TEST(ControlCommands, ARefusedTextKeepsTheWordsItWasReadAs) {
    // The runtime logs the verb of every command it could read.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"an unknown verb", "launch rockets", {"launch", "rockets"}},
        {"a bad number", "press Dialer x", {"press", "Dialer", "x"}},
        {"a quote left open", "press \"Dialer 1", {}},
        // The control window cuts its text at the first zero; the parser
        // takes every byte and never reads a number out of part of a word.
        {"a zero byte inside a number", std::string("command 12\0x", 12),
         {"command", std::string("12\0x", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlCommand command;
        std::string error;
        EXPECT_FALSE(parseControlCommand(c.text, &command, &error));
        EXPECT_EQ(error.rfind("ERROR ", 0), 0u) << error;
        EXPECT_EQ(command.words, c.words);
    }
}

TEST(ControlCommands, TheHelpShowsEachVerbAsTheParserTakesIt) {
    // Each line written as it reads, its upper-case words given as numbers
    // ("JID..." once, "[...]" left out), is a command the parser takes.
    std::istringstream help(addinhost::detail::controlCommandHelp());
    int lines = 0;
    for (std::string line; std::getline(help, line); ++lines) {
        SCOPED_TRACE(line);
        ASSERT_EQ(line.rfind("  ", 0), 0u);
        std::istringstream words(line);
        std::string command, word;
        words >> command;
        while (words >> word && !word.empty() && (std::isupper(uint8_t(word[0])) || word[0] == '['))
            if (word[0] != '[')
                command += " 1";
        ControlCommand parsed;
        std::string error;
        EXPECT_TRUE(parseControlCommand(command, &parsed, &error)) << command << ": " << error;
    }
    EXPECT_GT(lines, 0);
}
