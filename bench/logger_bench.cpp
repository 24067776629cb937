// The logging library's cost per line: FennicLog in its printf form and
// through the product's stream macros (fennic/LogLine.h: a narrow and a wide
// string stream the thread keeps from line to line), raw log4cxx with the layout and rolling file
// appender the library used to write through (the function name in the
// MDC), and the floor: the same line made with snprintf and written with one
// write(2). Each writes a 227-byte product line to its own file under a
// private folder of the temp folder, on one thread and on four at once; a
// line whose level is off is timed on its own. The figures are wall time per
// line on each thread.
#include "bench_command_line.h"

#include <FennicLogControl.h>
#include <FennicLogger.h>
#include <fennic/LogLine.h>

#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/mdc.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/fixedwindowrollingpolicy.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The people library's line for a contact it inserts.
const char* const kSource = "src\\LyncPeople";
const int kLine = 412;
const char* const kFunction = "fennic::person::lync::LyncPeople::insertContact";
const char* const kFormat = "Inserting record Lync:sip:%s, %s, %s, presence %d, seen";
const char* const kUri = "john.smith123@example.com";
const char* const kName = "Jon Smith";
const char* const kNumber = "+15551000123";
const wchar_t* const kWideUri = L"john.smith123@example.com";
const wchar_t* const kWideName = L"Jon Smith";
const wchar_t* const kWideNumber = L"+15551000123";
const int kPresence = 3500;

fs::path s_root;
FennicLogger* s_logger = nullptr;
FennicLogger* s_quiet = nullptr; // at warning: info and debug lines are off
int s_floorFd = -1;
log4cxx::LoggerPtr s_log4cxx;

void BM_Floor(benchmark::State& state) {
    if (state.thread_index() == 0)
        benchmark::DoNotOptimize(ftruncate(s_floorFd, 0));
    char thread[32];
    std::snprintf(thread, sizeof thread, "0x%lx", static_cast<unsigned long>(pthread_self()));
    char line[512];
    for (auto _ : state) {
        const int size = std::snprintf(
            line, sizeof line,
            "%s %-5s [%s] %s %s - Inserting record Lync:sip:%s, %s, %s, presence %d, seen "
            "(%s:%d)\n",
            "2026-12-14 06:06:26,123", "INFO", thread, "LyncPeople", kFunction, kUri, kName,
            kNumber, kPresence, kSource, kLine);
        benchmark::DoNotOptimize(write(s_floorFd, line, static_cast<size_t>(size)));
    }
}

void BM_FennicPrintf(benchmark::State& state) {
    for (auto _ : state)
        FennicLog(s_logger, FennicLogLevel_Info, kSource, kLine, kFunction, kFormat, kUri, kName,
                  kNumber, kPresence);
}

// As the product's narrow stream macros write a line.
void BM_FennicNarrowStream(benchmark::State& state) {
    for (auto _ : state)
        FENNIC_LOG(s_logger, FennicLogLevel_Info, kSource, kFunction,
                   "Inserting record Lync:sip:" << kUri << ", " << kName << ", " << kNumber
                                                << ", presence " << kPresence << ", seen");
}

// As the product's wide stream macros write a line.
void BM_FennicWideStream(benchmark::State& state) {
    for (auto _ : state)
        FENNIC_WLOG(s_logger, FennicLogLevel_Info, kSource, kFunction,
                    L"Inserting record Lync:sip:" << kWideUri << L", " << kWideName << L", "
                                                  << kWideNumber << L", presence " << kPresence
                                                  << L", seen");
}

// The path lines took before: the text formatted, the function put in the
// MDC, the event laid out and written by the rolling file appender.
void BM_Log4cxx(benchmark::State& state) {
    const log4cxx::LevelPtr info = log4cxx::Level::getInfo();
    for (auto _ : state) {
        char text[512];
        const int size = std::snprintf(text, sizeof text, kFormat, kUri, kName, kNumber, kPresence);
        log4cxx::MDC function("fennic.function", kFunction);
        s_log4cxx->forcedLogLS(info, std::string(text, static_cast<size_t>(size)),
                               log4cxx::spi::LocationInfo(kSource, kSource, kFunction, kLine));
    }
}

// A line whose level is off, as the macros test it, and as a bare call.
void BM_DisabledMacro(benchmark::State& state) {
    for (auto _ : state)
        FENNIC_LOG(s_quiet, FennicLogLevel_Info, kSource, kFunction,
                   "Inserting record Lync:sip:" << kUri);
}

void BM_DisabledCall(benchmark::State& state) {
    for (auto _ : state)
        FennicLog(s_quiet, FennicLogLevel_Debug, kSource, kLine, kFunction, kFormat, kUri, kName,
                  kNumber, kPresence);
}

const char* const kLogged[] = {"BM_Floor", "BM_FennicPrintf", "BM_FennicNarrowStream",
                               "BM_FennicWideStream", "BM_Log4cxx"};

BENCHMARK(BM_Floor)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FennicPrintf)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FennicNarrowStream)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FennicWideStream)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Log4cxx)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DisabledMacro);
BENCHMARK(BM_DisabledCall);

// Keeps each benchmark's wall time per line on each thread, in ns: the
// median of its repetitions, or its one run. Google Benchmark reports a
// threaded run's time per iteration of all threads together: a thread's own
// lines took `threads` times that.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> perLine;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.iterations <= 0 || (run.run_type == Run::RT_Aggregate && !median))
                continue;
            const std::string name = run.run_name.str();
            if (median || !perLine.count(name))
                perLine[name] = run.real_accumulated_time * 1e9 *
                                static_cast<double>(run.threads) /
                                static_cast<double>(run.iterations);
        }
    }
};

void setUp() {
    s_root = fs::temp_directory_path() / ("logger_bench." + std::to_string(getpid()));
    fs::create_directories(s_root);
    setenv("OSTWICK_MACHINE_ROOT", s_root.c_str(), 1);
    fs::create_directories(s_root / "config");
    FILE* config = std::fopen((s_root / "config" / "fenniclogger.conf").c_str(), "w");
    std::fputs("root = info\nBench.Quiet = warn\n", config);
    std::fclose(config);
    fenniclogger::reconfigure();
    s_logger = FennicLogger_getLogger("LyncPeople");
    s_quiet = FennicLogger_getLogger("Bench.Quiet");
    s_floorFd = open((s_root / "floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0666);

    // log4cxx as the library set it up: its layout and rolling appender.
    log4cxx::helpers::Pool pool;
    const std::string file = (s_root / "log4cxx.log").string();
    auto layout = std::make_shared<log4cxx::PatternLayout>(
        "%d{yyyy-MM-dd HH:mm:ss,SSS} %-5p [%t] %c %X{fennic.function} - %m (%F:%L)%n");
    auto rolling = std::make_shared<log4cxx::rolling::FixedWindowRollingPolicy>();
    rolling->setMinIndex(1);
    rolling->setMaxIndex(fenniclogger::kLogBackups);
    rolling->setFileNamePattern(file + ".%i");
    rolling->activateOptions(pool);
    auto trigger = std::make_shared<log4cxx::rolling::SizeBasedTriggeringPolicy>();
    trigger->setMaxFileSize(fenniclogger::kMaxLogFileBytes);
    auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
    appender->setLayout(layout);
    appender->setFile(file);
    appender->setAppend(true);
    appender->setRollingPolicy(rolling);
    appender->setTriggeringPolicy(trigger);
    appender->activateOptions(pool);
    s_log4cxx = log4cxx::Logger::getLogger("LyncPeople.log4cxx");
    s_log4cxx->setAdditivity(false);
    s_log4cxx->addAppender(appender);
}

const char kAbout[] =
    "logger_bench: the logging library's wall time per 227-byte line on each\n"
    "thread, on one thread and on four at once: FennicLog in its printf form and\n"
    "through the product's narrow and wide string stream macros, against raw\n"
    "log4cxx with the layout and rolling appender the library used before, and\n"
    "against the floor, snprintf + one write(2); and a line whose level is off.\n"
    "Each case runs five times in random order and the medians are kept (flags\n"
    "given here come after those and win). It writes to a private folder in the\n"
    "temp folder, removed at the end.\n";

} // namespace

int main(int argc, char** argv) {
    // Each case five times, the cases in random order, the medians kept: a
    // change of the machine's load during the run falls on all alike.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleaving, aggregatesOnly});
    int count = static_cast<int>(args.size());
    bench::readCommandLine(&count, args.data(), kAbout);
    setUp();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // The length of the line written, from the library's own file.
    FennicLog(s_logger, FennicLogLevel_Info, kSource, kLine, kFunction, kFormat, kUri, kName,
              kNumber, kPresence);
    const std::uintmax_t before = fs::file_size(fenniclogger::logFilePath());
    FennicLog(s_logger, FennicLogLevel_Info, kSource, kLine, kFunction, kFormat, kUri, kName,
              kNumber, kPresence);
    const std::uintmax_t lineBytes = fs::file_size(fenniclogger::logFilePath()) - before;

    auto& t = collector.perLine;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    auto one = [&](const std::string& name) { return t[name + "/real_time/threads:1"]; };
    auto four = [&](const std::string& name) { return t[name + "/real_time/threads:4"]; };
    const double floor = one("BM_Floor");
    std::printf("\nWall time per %ju-byte line on each thread, ns (targets: 1.5x the floor on one "
                "thread; four threads within 2x one)\n",
                lineBytes);
    std::printf("  %-36s %9s %9s %9s %13s\n", "", "1 thread", "x floor", "4 threads",
                "x its 1 thread");
    const char* const labels[] = {"floor: snprintf + write(2)", "FennicLog, printf form",
                                  "FennicLog, narrow string stream", "FennicLog, wide string stream",
                                  "log4cxx, the former layout+appender"};
    for (int i = 0; i < 5; ++i)
        std::printf("  %-36s %9.0f %9.2f %9.0f %13.2f\n", labels[i], one(kLogged[i]),
                    ratio(one(kLogged[i]), floor), four(kLogged[i]),
                    ratio(four(kLogged[i]), one(kLogged[i])));
    std::printf("A line whose level is off (target: under 20 ns): %.1f ns as the macros test it, "
                "%.1f ns as a bare FennicLog call\n",
                t["BM_DisabledMacro"], t["BM_DisabledCall"]);
    std::printf("log4cxx over FennicLog's printf form: %.1fx on one thread, %.1fx on four\n",
                ratio(one("BM_Log4cxx"), one("BM_FennicPrintf")),
                ratio(four("BM_Log4cxx"), four("BM_FennicPrintf")));

    close(s_floorFd);
    std::error_code ignored;
    fs::remove_all(s_root, ignored);
    return 0;
}
