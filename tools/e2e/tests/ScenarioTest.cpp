// The end-to-end scenario on this test's private simulated machine, with
// time running faster: every step must happen, as the account and the log
// show.
#include "ScenarioAccount.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::string name; // the file's name, without its folder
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
            SourceFile file{path.filename().string(), readFile(path.string()), {}};
            std::istringstream in(file.text);
            for (std::string line; std::getline(in, line);)
                file.lines.push_back(line);
            found.push_back(std::move(file));
        }
        return found;
    }();
    return files;
}

// Whether a line of source holds a comment only.
bool commentLine(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t");
    return first != std::string::npos && (line.compare(first, 2, "//") == 0 ||
                                          line.compare(first, 2, "/*") == 0 || line[first] == '*');
}

// A source name as a string literal in C++: src\Name as "src\\Name".
std::string literalOf(const std::string& source) {
    std::string literal = "\"";
    for (char c : source)
        literal += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return literal + "\"";
}

// The names of the functions (and classes) that log in their caller's
// place: those with a parameter whose default is the caller's line.
const std::set<std::string>& callerLineHelpers() {
    static const std::set<std::string> names = [] {
        std::set<std::string> found;
        static const std::regex name("([A-Za-z_]\\w*)\\s*$");
        for (const SourceFile& file : productSources()) {
            for (size_t at = file.text.find("__builtin_LINE()"); at != std::string::npos;
                 at = file.text.find("__builtin_LINE()", at + 1)) {
                // The parameter list's opening parenthesis, and the name before it.
                int depth = 0;
                size_t open = at;
                while (open-- > 0) {
                    if (file.text[open] == ')')
                        ++depth;
                    else if (file.text[open] == '(' && depth-- == 0)
                        break;
                }
                if (open == std::string::npos)
                    continue;
                std::smatch match;
                const std::string before =
                    file.text.substr(open > 200 ? open - 200 : 0, open > 200 ? 200 : open);
                if (std::regex_search(before, match, name))
                    found.insert(match[1]);
            }
        }
        return found;
    }();
    return names;
}

// Whether `file` writes lines under `source`. src\Name.cpp names the file
// its lines were compiled from (its __FILE_NAME__): the file Name.cpp alone.
// Any other source name is written by the files that give it, outside
// comments: its literal, or a name a header binds to it (a constant defined
// as it, kModelSource = "src\\LyncModel", or a macro whose body holds it or
// another such name).
bool writesUnder(const SourceFile& file, const std::string& source) {
    const std::string name = source.substr(source.find_last_of("\\/") + 1);
    if (name.find('.') != std::string::npos)
        return file.name == name;
    static std::map<std::string, std::regex> giving; // by source
    auto found = giving.find(source);
    if (found == giving.end()) {
        std::string pattern;
        for (char c : literalOf(source))
            pattern += std::string(std::strchr("\\.^$|()[]{}*+?", c) ? "\\" : "") + c;
        static const std::regex constant("\\b([A-Za-z_]\\w*)\\s*(\\[\\s*\\])?\\s*=\\s*$");
        static const std::regex define("^\\s*#\\s*define\\s+([A-Za-z_]\\w*)");
        std::set<std::string> bound;
        size_t known;
        do {
            known = bound.size();
            std::string names;
            for (const std::string& b : bound)
                names += "|\\b" + b + "\\b";
            const std::regex giver(pattern + names);
            for (const SourceFile& header : productSources()) {
                if (header.name.size() < 2 || header.name.compare(header.name.size() - 2, 2, ".h"))
                    continue;
                for (size_t i = 0; i < header.lines.size(); ++i) {
                    std::smatch match;
                    const std::string& line = header.lines[i];
                    if (commentLine(line) || !std::regex_search(line, match, giver))
                        continue;
                    const std::string lead = match.prefix().str();
                    if (std::regex_search(lead, match, constant))
                        bound.insert(match[1]);
                    // The #define of the macro this line belongs to.
                    for (size_t j = i;; --j) {
                        if (std::regex_search(header.lines[j], match, define)) {
                            bound.insert(match[1]);
                            break;
                        }
                        if (j == 0 || header.lines[j - 1].empty() ||
                            header.lines[j - 1].back() != '\\')
                            break;
                    }
                }
            }
        } while (bound.size() != known);
        for (const std::string& b : bound)
            pattern += "|\\b" + b + "\\b";
        found = giving.emplace(source, std::regex(pattern)).first;
    }
    for (const std::string& line : file.lines)
        if (!commentLine(line) && std::regex_search(line, found->second))
            return true;
    return false;
}

// How many product files that write under `source` hold a log statement
// starting on `line`: a log call, or a call of a helper that logs in its
// caller's place (its definition, a qualified name, left out).
size_t statementsAt(const std::string& source, int line) {
    static const std::regex logCall(
        "\\b(FennicLog|[A-Z][A-Z0-9_]*(LOG|INFO|DEBUG|TRACE|ERROR|WARNING)[A-Z0-9_]*)\\s*\\(");
    static const std::regex helperCall = [] {
        std::string names;
        for (const std::string& name : callerLineHelpers())
            names += (names.empty() ? "" : "|") + name;
        return std::regex("(^|[^:\\w])(" + (names.empty() ? "$^" : names) +
                          ")\\b(\\s+\\w+)?\\s*[({]");
    }();
    size_t count = 0;
    for (const SourceFile& file : productSources()) {
        if (line < 1 || size_t(line) > file.lines.size())
            continue;
        const std::string& text = file.lines[line - 1];
        if (!std::regex_search(text, logCall) && !std::regex_search(text, helperCall))
            continue;
        count += writesUnder(file, source);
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
