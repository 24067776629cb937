// The Lync record source over a stand-in bridge: the latency of one
// predictive search per keystroke at 1,000 and 10,000 records, equivalence
// searches per second at 1,000 records (through the source's pool thread),
// and the load of 1,000 contacts at sign-in. Each is set against a bare loop
// doing the least the same answer needs, in the same run.
#include "bench_command_line.h"
#include "FakeLyncHandler.h"
#include "LyncPeople.h"

#include <FennicLogControl.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/Searches.h>

#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace {

using fennic::person::EquivalenceSearchQuery;
using fennic::person::EquivalenceSearchQueryListener;
using fennic::person::PersonRecord;
using fennic::person::PredictiveSearchQuery;
using fennic::person::PredictiveSearchQueryListener;
using fennic::person::RecordList;
using fennic::person::lync::LyncPeople;
using people_test::FakeLyncHandler;

// There are eight first names and seven last names. Because 8 and 7 share no factor, the pair (i %
// 8, i % 7) repeats only every 56 records, and the index suffix keeps each user name distinct
// anyway.
const char* const kFirst[] = {"John", "Mary", "Ahmed", "Li", "Olga", "Pedro", "Aiko", "Sven"};
const char* const kLast[] = {"Smith", "Garcia", "Khan", "Wang", "Ivanova", "Silva", "Sato"};

// Widens one byte at a time, which is correct only for ASCII. makeContacts passes in nothing else.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

FakeLyncHandler::Contacts makeContacts(int count) {
    FakeLyncHandler::Contacts contacts;
    for (int i = 0; i < count; ++i) {
        const std::string first = kFirst[i % 8], last = kLast[i % 7];
        const std::string user = first + "." + last + std::to_string(i);
        contacts.push_back(FakeLyncHandler::contact(
            wide(user + "@example.com"), wide(first + " " + last), wide(user + "@corp.example"),
            {{LyncInfoType_WorkPhone, wide("+1555" + std::to_string(1000000 + i))}}));
    }
    return contacts;
}

// Holds one record set: a signed-in bridge, a source started over it, and the texts for the bare
// scan. The bridge is declared before the source, so the source, which is given the bridge's
// address, is destroyed first.
struct Loaded {
    FakeLyncHandler bridge;
    std::shared_ptr<LyncPeople> source;
    std::vector<std::string> bareTexts; // lower-cased name, address and e-mail per record

    explicit Loaded(int count) {
        bridge.setContacts(makeContacts(count));
        bridge.signIn();
        source = std::make_shared<LyncPeople>("Lync", &bridge);
        source->start();
        // makeContacts is deterministic, so this second call rebuilds the bridge's contacts in the
        // same order. It pushes exactly three texts per record, which is the grouping the bare
        // scan steps through.
        for (const auto& contact : makeContacts(count))
            for (int key :
                 {LyncInfoType_DisplayName, LyncInfoType_Uri, LyncInfoType_EmailAddress}) {
                std::string text(contact.information.at(key).begin(),
                                 contact.information.at(key).end());
                // Lower-cased here, once, so the bare scan pays nothing for case folding.
                std::transform(text.begin(), text.end(), text.begin(), ::tolower);
                bareTexts.push_back(text);
            }
    }
};

// Builds each record count once and never frees it. All benchmarks asking for the same count
// therefore share one started source, which stays alive until the process exits.
Loaded& loaded(int count) {
    static std::map<int, Loaded*> cache;
    auto& entry = cache[count];
    if (!entry)
        entry = new Loaded(count);
    return *entry;
}

// The keystrokes of typing "olga iv".
const char* const kKeystrokes[] = {"o", "ol", "olg", "olga", "olga ", "olga i", "olga iv"};

// A single listener is shared by every query of a run. found sums the sizes of all onRecordsFound
// batches.
struct CountingListener : PredictiveSearchQueryListener {
    void onRecordsFound(std::shared_ptr<PredictiveSearchQuery>, const std::string&,
                        const RecordList& records) override {
        found += records.size();
    }
    void onSearchComplete(std::shared_ptr<PredictiveSearchQuery>, const std::string&,
                          std::shared_ptr<fennic::Error>) override {}
    size_t found = 0;
};

void BM_PredictiveKeystroke(benchmark::State& state) {
    Loaded& data = loaded(static_cast<int>(state.range(0)));
    auto listener = std::make_shared<CountingListener>();
    size_t keystroke = 0;
    for (auto _ : state) {
        // Cycles through the seven keystrokes. For example, iteration 9 searches kKeystrokes[9 %
        // 7], which is "olg".
        auto query = data.source->createPredictiveSearchQuery(kKeystrokes[keystroke++ % 7], 0);
        query->addListener(listener);
        query->start();
    }
    // Average records reported per keystroke, to compare against how many records the bare scan
    // accepts.
    state.counters["found/keystroke"] =
        static_cast<double>(listener->found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PredictiveKeystroke)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Bare: prefix tests over texts lower-cased in advance.
void BM_BarePrefixScan(benchmark::State& state) {
    // Uses the same cached record set as the source benchmark, so both work on identical data.
    Loaded& data = loaded(static_cast<int>(state.range(0)));
    size_t keystroke = 0, found = 0;
    for (auto _ : state) {
        const std::string text = kKeystrokes[keystroke++ % 7];
        // Walks one record at a time, three texts each. The break counts a record once at most.
        // For example, "olga i" matches the display name "olga ivanova" but neither address, which
        // has a dot after "olga".
        for (size_t i = 0; i < data.bareTexts.size(); i += 3)
            for (size_t k = i; k < i + 3; ++k)
                if (data.bareTexts[k].compare(0, text.size(), text) == 0) {
                    ++found;
                    break;
                }
    }
    // Keeps the count observable so the scan is not optimized away.
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_BarePrefixScan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A promise can be set only once, so the benchmark creates a fresh listener for every query. The
// completed result's size is delivered through the promise.
struct DoneListener : EquivalenceSearchQueryListener {
    void onRecordsFound(std::shared_ptr<EquivalenceSearchQuery>, RecordList) override {}
    void onSearchComplete(std::shared_ptr<EquivalenceSearchQuery>, RecordList all) override {
        done.set_value(all.size());
    }
    std::promise<size_t> done;
};

// Through the source: a query queued on its pool thread, waited for.
void BM_EquivalenceSearch(benchmark::State& state) {
    Loaded& data = loaded(1000);
    // The source's own records serve as the queries, so each search looks for one record's
    // equivalents.
    RecordList queries = data.source->getRecords();
    size_t i = 0;
    for (auto _ : state) {
        auto listener = std::make_shared<DoneListener>();
        // The future is taken before the listener goes to the query. done.get() then blocks until
        // onSearchComplete sets it, so each iteration includes both the queueing and the wait.
        auto done = listener->done.get_future();
        auto query = data.source->createEquivalenceSearchQuery(queries[i++ % queries.size()]);
        query->addListener(listener);
        query->start();
        benchmark::DoNotOptimize(done.get());
    }
    state.SetItemsProcessed(state.iterations());
}
// The work happens on the pool thread, so the main thread's CPU time would mostly be waiting; wall
// time is what counts here.
BENCHMARK(BM_EquivalenceSearch)->UseRealTime();

// Peer: the same look-up called directly, without the pool hop.
void BM_EquivalenceLookupDirect(benchmark::State& state) {
    // Cycles through the same records as BM_EquivalenceSearch, so the gap between the two is the
    // cost of the pool hop.
    Loaded& data = loaded(1000);
    RecordList queries = data.source->getRecords();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            data.source->findEquivalentRecords(nullptr, queries[i++ % queries.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EquivalenceLookupDirect)->UseRealTime();

// Each iteration constructs and starts a new source over one signed-in bridge, then reads its
// records. The bridge and its contacts are built outside the timing.
void BM_ContactLoad(benchmark::State& state) {
    FakeLyncHandler bridge;
    bridge.setContacts(makeContacts(static_cast<int>(state.range(0))));
    bridge.signIn();
    for (auto _ : state) {
        auto source = std::make_shared<LyncPeople>("Lync", &bridge);
        source->start();
        benchmark::DoNotOptimize(source->getRecords().size());
        // Timing pauses around the reset, so the source's teardown is excluded.
        state.PauseTiming();
        source.reset(); // the pool thread ends outside the timing
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ContactLoad)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same load with the source's info lines (two per contact) not written.
void BM_ContactLoadQuiet(benchmark::State& state) {
    // Raising the source's log level to warning drops its info lines for this run only.
    fenniclogger::setLevel("LyncPeople", FennicLogLevel_Warning);
    BM_ContactLoad(state);
    fenniclogger::reconfigure();
}
BENCHMARK(BM_ContactLoadQuiet)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bare: the contacts' addresses converted and keyed in a map.
void BM_BareContactMap(benchmark::State& state) {
    // Built once outside the loop, so only the string conversion and the map insertions are timed.
    const FakeLyncHandler::Contacts contacts = makeContacts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::map<std::string, std::string> map;
        for (const auto& contact : contacts) {
            const std::wstring& uri = contact.information.at(LyncInfoType_Uri);
            map.emplace("Lync:" + std::string(uri.begin(), uri.end()), std::string());
        }
        benchmark::DoNotOptimize(map.size());
    }
}
BENCHMARK(BM_BareContactMap)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A console reporter that also records each run's real seconds per iteration, keyed by name, for
// the summary in main.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds; // real time per iteration
    // Run names carry the arguments and a "/real_time" suffix for UseRealTime benchmarks, which is
    // why main looks up names such as "BM_ContactLoad/1000/real_time". Runs with zero iterations
    // are skipped so that no division by zero happens.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.iterations > 0)
                seconds[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
    }
};

const char kAbout[] =
    "people_bench: the Lync record source of the person library over a stand-in\n"
    "bridge, each against a bare loop doing the least the same answer needs, in\n"
    "the same run: one predictive search per keystroke at 1,000 and 10,000\n"
    "records; equivalence searches per second at 1,000 records through the\n"
    "source's pool thread against a direct look-up; the load of 1,000 contacts at\n"
    "sign-in (with and without its info lines) against a bare address map.\n";

} // namespace

int main(int argc, char** argv) {
    bench::readCommandLine(&argc, argv, kAbout);
    // A private machine: the source logs every record it inserts.
    const auto root = std::filesystem::temp_directory_path() /
                      ("people_bench." + std::to_string(GetCurrentProcessId()));
    // The folder is named after the process id, so simultaneous runs do not share a machine.
    std::filesystem::create_directories(root);
    // Set before the logger is reconfigured and before any benchmark builds a source.
    setenv("OSTWICK_MACHINE_ROOT", root.c_str(), 1);
    fenniclogger::reconfigure();

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    auto& s = collector.seconds;
    // A benchmark excluded by a filter reads back as 0 from operator[]. ratio then prints 0 rather
    // than dividing by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("\nPredictive search per keystroke (target: 0.5 ms at 1,000, 5 ms at 10,000)\n");
    std::printf("  records   source ms   bare scan ms   ratio\n");
    for (int n : {1000, 10000}) {
        // Seconds times 1e3 gives milliseconds; for example, 0.0004 s becomes 0.4 ms.
        const double source = s["BM_PredictiveKeystroke/" + std::to_string(n)] * 1e3;
        const double bare = s["BM_BarePrefixScan/" + std::to_string(n)] * 1e3;
        std::printf("  %7d %11.3f %14.3f %7.1f\n", n, source, bare, ratio(source, bare));
    }
    const double pooled = s["BM_EquivalenceSearch/real_time"];
    const double direct = s["BM_EquivalenceLookupDirect/real_time"];
    // One over the seconds per search gives searches per second, so 50 µs becomes 20000/s. The
    // last figure is direct time over pooled time: 10 µs against 50 µs prints 0.20.
    std::printf("\nEquivalence searches at 1,000 records: %.0f/s through the pool thread, "
                "%.0f/s as a direct look-up; ratio %.2f\n",
                ratio(1, pooled), ratio(1, direct), ratio(direct, pooled));
    const double load = s["BM_ContactLoad/1000/real_time"] * 1e3;
    const double bareLoad = s["BM_BareContactMap/1000/real_time"] * 1e3;
    const double quietLoad = s["BM_ContactLoadQuiet/1000/real_time"] * 1e3;
    std::printf("Contact load of 1,000 contacts (target: under 20 ms): %.2f ms, %.2f ms without "
                "its info lines; bare address map %.3f ms; ratios %.1f and %.1f\n",
                load, quietLoad, bareLoad, ratio(load, bareLoad), ratio(quietLoad, bareLoad));
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing at exit.
    std::filesystem::remove_all(root, ignored);
    return 0;
}
