// The log file's exact bytes: representative calls of every form, level and
// kind of text, from one thread and from several, compared with the file the
// library has always written for them (tests/data/logfile.golden). Times and
// thread ids differ from run to run: each is checked, then masked.
//
// FENNICLOGGER_WRITE_GOLDEN=<file> writes the masked file there instead of
// comparing; do that only for an intended change of what the file holds.
#include "FennicLogControl.h"
#include "FennicLogger.h"
#include "MachineRootTest.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lines carry local time: a zone half an hour off any whole-hour zone shows
// a time taken in the wrong zone. Set before the program writes any line.
[[maybe_unused]] const bool s_zoneSet = [] {
    setenv("TZ", "OST-5:30", 1);
    tzset();
    return true;
}();

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The thread's id as the layout writes it.
std::string threadToken() {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(pthread_self()));
    return text;
}

// "yyyy-MM-dd HH:mm:ss,SSS" in local time; such texts order as their times.
std::string localTimestamp(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ",%03d", static_cast<int>(ms.count() % 1000));
    return text;
}

class LogFileTest : public MachineRootTest {
protected:

    // Checks every line's time and masks it; replaces each known thread's id
    // with its name. Lines are records that start with a time: a message may
    // hold line breaks.
    std::string mask(const std::string& text, const std::string& earliest,
                     const std::string& latest,
                     const std::map<std::string, std::string>& threads) {
        static const std::regex record(
            R"((^|\n)(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (FATAL|ERROR|WARN |INFO |DEBUG|TRACE) \[(0x[0-9a-f]+)\])");
        std::string masked;
        auto last = text.cbegin();
        for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) {
            const std::smatch& m = *it;
            masked.append(last, m[0].first);
            const std::string when = m[2];
            EXPECT_GE(when, earliest) << "line time out of the test's span";
            EXPECT_LE(when, latest) << "line time out of the test's span";
            auto thread = threads.find(m[4]);
            EXPECT_NE(thread, threads.end()) << "unknown thread " << m[4];
            masked += m[1].str() + "<time> " + m[3].str() + " [" +
                      (thread != threads.end() ? thread->second : std::string("?")) + "]";
            last = m[0].second;
        }
        masked.append(last, text.cend());
        return masked;
    }
};

// One call of each kind the product makes, and the corners of each field.
void writeRepresentativeLines() {
    FennicLogger* people = FennicLogger_getLogger("LyncPeople");
    FennicLogger* person = FennicLogger_getLogger("fennic.person");
    FennicLogger* bridge = FennicLogger_getLogger("LyncBridge");
    FennicLogger* utils = FennicLogger_getLogger("LyncBridge::Utils");
    FennicLogger* imp = FennicLogger_getLogger("fennic-unified.imp.PresenceAdapterOstwick");
    FennicLogger* app = FennicLogger_getLogger("ostwick-app");
    FennicLogger* quiet = FennicLogger_getLogger("Quiet");
    FennicLogger* accented = FennicLogger_getLogger("Lync.\xC3\x9C");

    // The product's lines: stream-built narrow and wide texts, printf form.
    FennicLog(people, FennicLogLevel_Info, "src\\LyncPeople", 412,
              "fennic::person::lync::LyncPeople::insertContact",
              std::string("Inserting record Lync:sip:john.smith0@example.com (John Smith)"));
    FennicLog(person, FennicLogLevel_Debug, "src\\PersonRecord.cpp", 88,
              "fennic::person::PersonRecord::setValue", "(%p) %s = '%s' [%d/%u] %5.2f %-6s| %x %lld%%",
              static_cast<void*>(nullptr), "displayName", "John Smith", -3, 7u, 3.14159, "ab",
              255u, 1234567890123LL);
    FennicLog(bridge, FennicLogLevel_Info, "src\\LyncModel", 77,
              "LyncBridge::LyncModel::SetPresence",
              std::wstring(L"Setting presence to: Available (3500)"));
    FennicLog(utils, FennicLogLevel_Warning, "src\\Utils", 12,
              "LyncBridge::DispatchEventHandler<struct OCOM::IContact,struct "
              "OCOM::_IContactEvents>::SetupSink",
              std::string("Failed to find connection point."));
    FennicLog(imp, FennicLogLevel_Trace,
              "/work/services/imp/src/PresenceAdapterOstwick.cpp", 230, "onPresenceChanged",
              std::string("presence 3000 -> 6500 for sip:a@b"));
    FennicLog(app, FennicLogLevel_Error, "src\\Main", 42, "ostwick::main",
              std::string("Failed to start: 0x80004005"));

    // Every level, and levels out of range (taken as the nearest).
    for (int level = 0; level <= 7; ++level)
        FennicLog(app, static_cast<FennicLogLevel>(level), "src\\Levels", level, "Levels::each",
                  "level %d", level);
    // Lines below their logger's level are not written.
    FennicLog(quiet, FennicLogLevel_Info, "src\\Quiet", 1, "Quiet::info", "not written");
    FennicLog(quiet, FennicLogLevel_Warning, "src\\Quiet", 2, "Quiet::warn", "written");

    // The root logger, by a null handle and by the empty name.
    FennicLog(nullptr, FennicLogLevel_Warning, "src\\X", 1, "X::y", std::string("via null"));
    FennicLog(FennicLogger_getLogger(""), FennicLogLevel_Info, "src\\X", 2, "X::z",
              std::string("via empty name"));

    // Empty and missing fields, odd line numbers.
    FennicLog(app, FennicLogLevel_Info, "src\\E", 0, "E::empty", std::string());
    FennicLog(app, FennicLogLevel_Info, nullptr, 5, nullptr, std::string("no file, no function"));
    FennicLog(app, FennicLogLevel_Info, "", -1, "", std::wstring());
    const char* const noFormat = nullptr;
    FennicLog(app, FennicLogLevel_Info, "src\\E", INT_MAX, "E::max", noFormat);
    FennicLog(app, FennicLogLevel_Info, "src\\E", INT_MIN, "E::min", "%s", "");

    // Texts: control characters, '%' and long texts (over every buffer).
    FennicLog(app, FennicLogLevel_Info, "src\\T", 1, "T::breaks",
              std::string("first\nsecond\r\n\tthird\x01\x7F end"));
    FennicLog(app, FennicLogLevel_Info, "src\\T", 2, "T::percent", "%s", "100% %s %d %n");
    FennicLog(app, FennicLogLevel_Info, "src\\T", 3, "T::percentText",
              std::string("100% %s %d"));
    FennicLog(app, FennicLogLevel_Info, "src\\T", 4, "T::longPrintf", "%s|%d",
              std::string(2000, 'p').c_str(), 2000);
    FennicLog(app, FennicLogLevel_Info, "src\\T", 5, "T::longNarrow", std::string(1500, 'n'));
    FennicLog(app, FennicLogLevel_Info, "src\\T", 6, "T::longWide", std::wstring(3000, L'w'));
    std::string ruler;
    for (int i = 0; i < 300; ++i)
        ruler += std::to_string(i % 10);
    FennicLog(app, FennicLogLevel_Info, "src\\T", 7, "T::ruler", ruler);

    // Text beyond ASCII: UTF-8, wide (BMP, surrogate pairs, lone surrogates),
    // bytes that are no UTF-8, and such bytes in the other fields.
    FennicLog(app, FennicLogLevel_Info, "src\\U", 1, "U::narrow",
              std::string("Gr\xC3\xBC\xC3\x9F" "e Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end"));
    FennicLog(app, FennicLogLevel_Info, "src\\U", 2, "U::wide",
              std::wstring(L"B\u00FCro \u20AC \U0001F600 ") + wchar_t(0xD83D) + wchar_t(0xDE00) +
                  L" lone " + wchar_t(0xDC00) + L" " + wchar_t(0xD800) + L" \uFFFD end");
    FennicLog(app, FennicLogLevel_Info, "src\\U", 3, "U::latin1",
              std::string("caf\xE9 \x80\x80" "abc \xC3 \xE2\x82 end \xC3"));
    FennicLog(app, FennicLogLevel_Info, "src\\U", 4, "U::printf", "%s and %ls and %ls",
              "Jos\xC3\xA9", L"ascii wide", L"wide \u00E9");
    FennicLog(app, FennicLogLevel_Info, "src\\\xC3\x9C" "ber.cpp", 5,
              "\xC3\x9C" "ber::f\xE9", std::string("fields beyond ASCII"));
    FennicLog(accented, FennicLogLevel_Info, "src\\U", 6, "U::logger",
              std::string("logger name beyond ASCII"));
}

TEST_F(LogFileTest, TheFileHoldsTheSameBytesForTheSameCalls) {
    configure("root = trace\nQuiet = warn\n");
    const fs::path file = fenniclogger::logFilePath();
    ASSERT_FALSE(file.empty());
    const std::string earliest = localTimestamp(std::chrono::system_clock::now());
    std::map<std::string, std::string> threads{{threadToken(), "main"}};

    writeRepresentativeLines();

    // Several threads at once: each thread's lines keep their order.
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    std::vector<std::string> tokens(kThreads);
    // All run at once and live until all are done: no thread id is reused.
    std::latch started(kThreads), finished(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t, &tokens, &started, &finished] {
            tokens[t] = threadToken();
            started.arrive_and_wait();
            FennicLogger* logger = FennicLogger_getLogger(("worker." + std::to_string(t)).c_str());
            for (int i = 0; i < kLines; ++i) {
                if (i % 3 == 0)
                    FennicLog(logger, FennicLogLevel_Debug, "src\\Worker", i, "Worker::run",
                              "line %d of worker %d", i, t);
                else if (i % 3 == 1)
                    FennicLog(logger, FennicLogLevel_Info, "src\\Worker", i, "Worker::run",
                              "line " + std::to_string(i) + " of worker " + std::to_string(t));
                else
                    FennicLog(logger, FennicLogLevel_Warning, "src\\Worker", i, "Worker::run",
                              L"line " + std::to_wstring(i) + L" of worker " + std::to_wstring(t));
            }
            finished.arrive_and_wait();
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int t = 0; t < kThreads; ++t)
        threads[tokens[t]] = "worker " + std::to_string(t);
    const std::string latest = localTimestamp(std::chrono::system_clock::now());

    const std::string written = readFile(file);
    const mode_t creationMask = umask(0);
    umask(creationMask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(file).permissions() & fs::perms::all),
              0666 & ~creationMask);
    std::string masked = mask(written, earliest, latest, threads);

    // The workers' lines interleave as they please: keep the main thread's
    // lines in place, then each worker's lines in order.
    const std::string workerMark = " [worker ";
    std::istringstream in(masked);
    std::string main, perWorker[kThreads], line;
    bool inWorker = false;
    int worker = 0;
    while (std::getline(in, line)) {
        const std::size_t at = line.find(workerMark);
        if (line.rfind("<time> ", 0) == 0) {
            inWorker = at != std::string::npos;
            if (inWorker)
                worker = line[at + workerMark.size()] - '0';
        }
        (inWorker ? perWorker[worker] : main) += line + "\n";
    }
    std::string ordered = main;
    for (const std::string& lines : perWorker)
        ordered += lines;
    if (masked.empty() || masked.back() != '\n')
        ordered.pop_back(); // the file ends as it ends

    if (const char* goldenOut = std::getenv("FENNICLOGGER_WRITE_GOLDEN")) {
        std::ofstream(goldenOut, std::ios::binary) << ordered;
        GTEST_SKIP() << "wrote " << goldenOut;
    }
    const std::string golden = readFile(FENNICLOGGER_GOLDEN);
    ASSERT_FALSE(golden.empty()) << FENNICLOGGER_GOLDEN;
    EXPECT_EQ(ordered, golden);
}

} // namespace

namespace {

void writeMarker(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A rollover happens before the first line that finds the file at its limit,
// counting what the file held when it was opened; the numbered backups shift
// up by one as far as they run without a gap, and the oldest falls off.
TEST_F(LogFileTest, RollsOverBeforeTheLineThatFindsTheFileFull) {
    const fs::path logs = root / "logs";
    fs::create_directories(logs);
    configure("");
    const fs::path file = fenniclogger::logFilePath();
    ASSERT_FALSE(file.empty());
    fs::remove(file);
    auto backup = [&](int i) {
        fs::path p = file;
        p += "." + std::to_string(i);
        return p;
    };
    // Backups 1, 2, 3 and 5: the run 1-3 shifts to 2-4, 5 stays.
    for (int i : {1, 2, 3, 5})
        writeMarker(backup(i), "backup " + std::to_string(i) + "\n");
    // The file as an earlier run left it, 100 bytes short of the limit.
    const std::uintmax_t start = fenniclogger::kMaxLogFileBytes - 100;
    writeMarker(file, "");
    fs::resize_file(file, start);
    fenniclogger::reconfigure();

    FennicLogger* logger = FennicLogger_getLogger("Roll");
    FennicLog(logger, FennicLogLevel_Error, "src\\Roll", 1, "Roll::a", std::string(150, 'a'));
    const std::uintmax_t lineSize = fs::file_size(file) - start;
    EXPECT_GT(lineSize, 150u);
    FennicLog(logger, FennicLogLevel_Error, "src\\Roll", 2, "Roll::b", std::string(150, 'b'));

    EXPECT_EQ(fs::file_size(backup(1)), start + lineSize);
    const std::string appended = readFile(backup(1)).substr(start);
    EXPECT_NE(appended.find("Roll::a - aaaa"), std::string::npos) << appended;
    EXPECT_EQ(appended.back(), '\n');
    const std::string current = readFile(file);
    EXPECT_EQ(current.size(), lineSize);
    EXPECT_NE(current.find("Roll::b - bbbb"), std::string::npos) << current;
    EXPECT_EQ(readFile(backup(2)), "backup 1\n");
    EXPECT_EQ(readFile(backup(3)), "backup 2\n");
    EXPECT_EQ(readFile(backup(4)), "backup 3\n");
    EXPECT_EQ(readFile(backup(5)), "backup 5\n");

    // Lines of one size: each file holds as many as it takes to reach the
    // limit. Five backups at most: the oldest is dropped.
    const std::string big(64 * 1024, 'x');
    FennicLog(logger, FennicLogLevel_Error, "src\\Roll", 3, "Roll::c", big);
    const std::uintmax_t bigLine = fs::file_size(file) - lineSize;
    const std::uintmax_t perFile = (fenniclogger::kMaxLogFileBytes - lineSize + bigLine - 1) / bigLine;
    for (std::uintmax_t i = 1; i < perFile; ++i)
        FennicLog(logger, FennicLogLevel_Error, "src\\Roll", 3, "Roll::c", big);
    EXPECT_EQ(fs::file_size(file), lineSize + perFile * bigLine);
    FennicLog(logger, FennicLogLevel_Error, "src\\Roll", 4, "Roll::d", big);
    EXPECT_EQ(fs::file_size(backup(1)), lineSize + perFile * bigLine);
    EXPECT_EQ(fs::file_size(file), bigLine);
    EXPECT_EQ(readFile(backup(3)), "backup 1\n");
    EXPECT_EQ(readFile(backup(5)), "backup 3\n");
    EXPECT_FALSE(fs::exists(backup(6)));
}

} // namespace

namespace {

// Every line the burst threads wrote is in `all` once and whole, and each
// thread's lines are in the order it wrote them.
template <class TextOf>
void expectEveryLineOnceInOrder(const std::string& all, int threadCount, int lineCount,
                                const TextOf& textOf) {
    static const std::regex head(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO  \[0x[0-9a-f]+\] Burst Burst::run)");
    std::vector<int> next(threadCount, 0);
    std::size_t lines = 0, at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        const std::string_view line(all.data() + at, end - at);
        at = end + 1;
        ++lines;
        const std::size_t dash = line.find(" - ");
        ASSERT_NE(dash, std::string::npos) << line.substr(0, 200);
        ASSERT_TRUE(std::regex_match(std::string(line.substr(0, dash)), head))
            << line.substr(0, 200);
        int thread = -1, index = -1, consumed = 0;
        ASSERT_EQ(std::sscanf(line.data() + dash, " - thread %d line %d |%n", &thread, &index,
                              &consumed),
                  2)
            << line.substr(0, 200);
        ASSERT_TRUE(thread >= 0 && thread < threadCount) << line.substr(0, 200);
        ASSERT_EQ(index, next[thread]) << "thread " << thread;
        const std::string tail = "| (src\\Burst:" + std::to_string(thread) + ")";
        ASSERT_TRUE(line.ends_with(tail)) << line.substr(0, 200);
        const std::size_t textStart = dash + static_cast<std::size_t>(consumed);
        ASSERT_EQ(line.substr(textStart, line.size() - tail.size() - textStart),
                  textOf(thread, index))
            << "thread " << thread << " line " << index;
        ++next[thread];
    }
    EXPECT_EQ(lines, std::size_t(threadCount) * lineCount);
}

// Threads that log at once, with texts of many lengths (past every buffer)
// while the file is reopened and rolls over: every line is in the files once
// and whole, and each thread's lines keep their order.
TEST_F(LogFileTest, LinesOfThreadsLoggingAtOnceAreWrittenWholeOnceAndInOrder) {
    configure("root = info\n");
    const fs::path file = fenniclogger::logFilePath();
    ASSERT_FALSE(file.empty());
    constexpr int kThreads = 6;
    constexpr int kLines = 400;
    // Some lines are long enough that the files take one rollover.
    auto textOf = [](int thread, int line) {
        const std::size_t length = line % 50 == 7 ? 200000 + thread : (line * 37 + thread) % 3000;
        return std::string(length, static_cast<char>('a' + thread));
    };
    std::latch started(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &started, &textOf] {
            FennicLogger* logger = FennicLogger_getLogger("Burst");
            started.arrive_and_wait();
            for (int i = 0; i < kLines; ++i) {
                const std::string text = textOf(t, i);
                if (i % 2)
                    FennicLog(logger, FennicLogLevel_Info, "src\\Burst", t, "Burst::run",
                              "thread %d line %d |%s|", t, i, text.c_str());
                else
                    FennicLog(logger, FennicLogLevel_Info, "src\\Burst", t, "Burst::run",
                              "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                  " |" + text + "|");
            }
        });
    }
    started.arrive_and_wait();
    for (int i = 0; i < 20; ++i)
        fenniclogger::reconfigure(); // the same file, closed and opened again
    for (std::thread& thread : threads)
        thread.join();

    fs::path backup = file;
    backup += ".1";
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(fs::path(file) += ".2"));
    const std::string all = readFile(backup) + readFile(file);
    expectEveryLineOnceInOrder(all, kThreads, kLines, textOf);
}

// Far more threads logging at once than lines the file keeps waiting (and
// than cores): lines wait for room, threads fall asleep waiting for their
// turn and are woken, and still every line is written once and in order.
TEST_F(LogFileTest, MoreThreadsThanWaitingRoomAllGetTheirLinesWritten) {
    configure("root = info\n");
    constexpr int kThreads = 150;
    constexpr int kLines = 60;
    auto textOf = [](int thread, int line) {
        return std::string(static_cast<std::size_t>((thread * 7 + line * 13) % 300), 'x');
    };
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &started, &textOf] {
            FennicLogger* logger = FennicLogger_getLogger("Burst");
            started.arrive_and_wait();
            for (int i = 0; i < kLines; ++i)
                FennicLog(logger, FennicLogLevel_Info, "src\\Burst", t, "Burst::run",
                          "thread %d line %d |%s|", t, i, textOf(t, i).c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    expectEveryLineOnceInOrder(readFile(fenniclogger::logFilePath()), kThreads, kLines, textOf);
}

} // namespace
