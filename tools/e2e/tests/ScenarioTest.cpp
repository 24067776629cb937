// The end-to-end scenario on this test's private simulated machine, with
// time running faster: every step must happen, as the account and the log
// show.
#include "ScenarioAccount.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using e2etest::readFile;

// Runs the scenario on this test's machine with time running faster and
// checks its account: every step ok, no fault reported by any program.
void expectAllStepsPass(const std::string& account) {
    std::string line = "OSTWICK_TIME_SCALE=10 '" + win32testing::programFolder() +
                       "/ostwick-scenario' > '" + account + "' 2>&1";
    int status = std::system(line.c_str());
    std::string text = readFile(account);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // The programs' own faults reach the account through their error output.
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    ASSERT_NO_FATAL_FAILURE(e2etest::expectEveryStepOk(
        text, {"Prepare the simulated machine", "Lync starts",
               "OstwickWatcher starts ostwick, the runtime and the plugins", "The user signs in",
               "Call a contact with one number", "Call a contact with several numbers",
               "Call several contacts: one conference", "Request a meeting with two contacts",
               "Search the contacts as the user types", "A contact's presence changes in Lync",
               "The user's own call: on-the-phone presence, do not disturb",
               "An incoming call pops the caller's page",
               "Click-to-call from a browser in another process",
               "A chat and a meeting invitation over Lync IM",
               "ostwick ends abruptly; the watcher restarts it", "Orderly shut-down"}));
    EXPECT_NE(text.find("16 steps, 0 failed"), std::string::npos) << text;
}

TEST(Scenario, EveryStepHappens) {
    ASSERT_NO_FATAL_FAILURE(expectAllStepsPass(win32testing::machineRoot() + "/account.txt"));

    // The log tells the same story: the five plugins, the adapter's feature
    // set and its presence, the browser pop and Lync IM, in order.
    std::string log = readFile(win32testing::machineRoot() + "/logs/ostwick.log");
    size_t at = 0;
    for (const char* entry : {"Starting new instance of Ostwick", "Loaded plugin Ostwick",
                              "Loaded plugin DialLink", "Loaded plugin IMOstwick",
                              "Loaded plugin Theme", "Loaded plugin UrlPop",
                              "OstwickPlugin loggedIn...", "StartFeatureSet: type: 1200",
                              "Making a call with number+15550102000", "Call from first label.",
                              "Creating a conference.", "Presence update from: anna@example.com",
                              "UrlPopPlugin::OnCallStateChange, call recieved: data = "
                              "sip:carol@example.com",
                              "Starting new instance of Ostwick", "Ostwick is shutting down"}) {
        at = log.find(entry, at);
        ASSERT_NE(at, std::string::npos) << "missing from the log, or out of order: " << entry;
        ++at;
    }
}

// One entry of a log file as the logging library writes it,
//   "<date> <time> <level> [<thread>] <logger> <function> - <text> (<file>:<line>)",
// its text possibly running over several lines.
struct LogEntry {
    std::string level, logger, function, file;
    int line = 0;
    std::string unreadable; // the entry's text, when its head or end cannot be read
};

// The entries of the log files of a machine's log folder (rolled-over files
// too). A line that starts with a date starts an entry; the lines after it
// continue its text.
std::vector<LogEntry> logEntries(const std::filesystem::path& folder) {
    std::vector<std::string> texts;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        if (file.path().filename().string().find(".log") == std::string::npos)
            continue;
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
            const bool starts = line.size() > 24 && line[4] == '-' && line[7] == '-' &&
                                line[10] == ' ' && line[13] == ':' && line[19] == ',';
            if (starts || texts.empty())
                texts.push_back(line);
            else
                texts.back() += "\n" + line;
        }
    }
    std::vector<LogEntry> entries;
    for (const std::string& text : texts) {
        LogEntry entry;
        // The head: date and time (24 characters), the level (5), the
        // thread in brackets, the logger, the function up to " - ".
        const size_t thread = text.find(" [", 24);
        const size_t loggerAt = text.find("] ", thread == std::string::npos ? 0 : thread);
        const size_t functionAt = text.find(' ', loggerAt == std::string::npos ? 0 : loggerAt + 2);
        const size_t dash = text.find(" - ", functionAt == std::string::npos ? 0 : functionAt);
        // The end: " (<file>:<line>)".
        const size_t open = text.rfind(" (");
        const size_t colon = text.rfind(':');
        if (thread == std::string::npos || loggerAt == std::string::npos ||
            functionAt == std::string::npos || dash == std::string::npos ||
            open == std::string::npos || open < dash || colon == std::string::npos ||
            colon < open || text.back() != ')') {
            entry.unreadable = text;
        } else {
            entry.level = text.substr(24, 5);
            entry.logger = text.substr(loggerAt + 2, functionAt - loggerAt - 2);
            entry.function = text.substr(functionAt + 1, dash - functionAt - 1);
            entry.file = text.substr(open + 2, colon - open - 2);
            entry.line = std::atoi(text.c_str() + colon + 1);
        }
        entries.push_back(entry);
    }
    return entries;
}

// The product's source files (tests and tools left out), read once.
struct SourceFile {
    std::string stem; // the name without folder and extension
    std::string text;
    std::vector<std::string> lines;
};
const std::vector<SourceFile>& productSources() {
    static const std::vector<SourceFile> files = [] {
        std::vector<SourceFile> found;
        const std::filesystem::path root = OSTWICK_SOURCE_ROOT;
        const std::set<std::string> skipped = {"build", ".git",    "tests", "fuzz",
                                               "bench", "testing", "tools"};
        for (auto it = std::filesystem::recursive_directory_iterator(root);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::filesystem::path& path = it->path();
            if (it->is_directory()) {
                if (skipped.count(path.filename().string()))
                    it.disable_recursion_pending();
                continue;
            }
            const std::string extension = path.extension().string();
            if (extension != ".cpp" && extension != ".h" && extension != ".c")
                continue;
            SourceFile file{path.stem().string(), readFile(path.string()), {}};
            std::istringstream in(file.text);
            for (std::string line; std::getline(in, line);)
                file.lines.push_back(line);
            found.push_back(std::move(file));
        }
        return found;
    }();
    return files;
}

// How many product files that may write under `source` (src\Name, Name or
// src\Name.cpp: the file Name, or one that speaks of Name) hold a log
// statement starting on `line`.
size_t statementsAt(const std::string& source, int line) {
    std::string name = source.substr(source.rfind('\\') + 1);
    name = name.substr(0, name.find('.'));
    static const std::regex logCall(
        "\\b(FennicLog|[A-Z][A-Z0-9_]*(LOG|INFO|DEBUG|TRACE|ERROR|WARNING)[A-Z0-9_]*)\\s*\\(");
    size_t count = 0;
    for (const SourceFile& file : productSources()) {
        if (line < 1 || size_t(line) > file.lines.size())
            continue;
        if (file.stem != name && file.text.find(name) == std::string::npos)
            continue;
        count += std::regex_search(file.lines[line - 1], logCall);
    }
    return count;
}

// At trace level every line of the scenario's log names the statement that
// wrote it: a source path of the product's own form (never the build's
// absolute path of a file), and no logger's source line standing for more
// functions than there are statements at that line, as it does when a helper
// logs for several callers. (Several files may write under one source name,
// the bridge's model or the main plugin's units: a line number there can be
// a line of each.)
TEST(Scenario, AtTraceLevelEveryLineNamesItsOwnStatement) {
    const std::filesystem::path root = win32testing::machineRoot();
    std::filesystem::create_directories(root / "config");
    std::ofstream(root / "config" / "fenniclogger.conf") << "root = trace\n";
    ASSERT_NO_FATAL_FAILURE(expectAllStepsPass((root / "account.txt").string()));

    const std::vector<LogEntry> entries = logEntries(root / "logs");
    size_t traceLines = 0;
    struct Place {
        std::string source;
        int line;
        std::set<std::string> functions;
    };
    std::map<std::string, Place> places; // by logger, source and line
    for (const LogEntry& entry : entries) {
        EXPECT_EQ(entry.unreadable, "");
        traceLines += entry.level == "TRACE";
        const bool absolute =
            !entry.file.empty() && (entry.file.front() == '/' ||
                                    entry.file.find(OSTWICK_SOURCE_ROOT) != std::string::npos);
        EXPECT_FALSE(absolute) << entry.logger << " " << entry.function << ": " << entry.file << ":"
                               << entry.line;
        Place& place = places[entry.logger + " " + entry.file + ":" + std::to_string(entry.line)];
        place.source = entry.file;
        place.line = entry.line;
        place.functions.insert(entry.function);
    }
    EXPECT_GT(traceLines, 0u) << "the log is not at trace level";
    for (const auto& [at, place] : places) {
        if (place.functions.size() < 2)
            continue;
        std::string names;
        for (const std::string& function : place.functions)
            names += "\n  " + function;
        EXPECT_GE(statementsAt(place.source, place.line), place.functions.size())
            << at << " stands for" << names;
    }
}

// A user's machine has been used before: a second run on the machine the
// first one used, with its log, registry and files, passes as the first did.
TEST(Scenario, ASecondRunOnTheSameMachinePassesToo) {
    ASSERT_NO_FATAL_FAILURE(expectAllStepsPass(win32testing::machineRoot() + "/first.txt"));
    ASSERT_NO_FATAL_FAILURE(expectAllStepsPass(win32testing::machineRoot() + "/second.txt"));
}

} // namespace
