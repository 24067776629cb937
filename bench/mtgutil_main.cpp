// Runs the utility library's benchmarks and prints how each compares with
// the library it is measured against.
#include "bench_command_line.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Keeps each run's time per iteration, by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Passes the runs on to the console output, then keeps the per-iteration time of each plain
    // run and leaves out aggregate rows; a later run with the same name overwrites the earlier
    // one.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times; // in each run's time unit (ns)
};

void ratio(const RatioReporter& r, const std::string& ours, const std::string& theirs,
           const char* label) {
    auto a = r.times.find(ours);
    auto b = r.times.find(theirs);
    // A missing run, or a time of ours that is not above zero, prints nothing instead of dividing
    // by it.
    if (a == r.times.end() || b == r.times.end() || a->second <= 0)
        return;
    // Their time over ours, so above 1 means ours is faster: ICU at 300 ns against ours at 100 ns
    // prints 3.00x faster.
    double x = b->second / a->second;
    std::printf("  %-44s %6.2fx %s\n", label, x, x >= 1.0 ? "faster" : "SLOWER");
}

const char kAbout[] =
    "mtgutil_bench: the utility library against the libraries it stands beside,\n"
    "in one run: code-page conversion (at_str_convert) against ICU's converters and\n"
    "iconv, URL coding (ata_urlenc, ata_urldec) against libcurl, wildcard lists\n"
    "(at_astr_match, on a pattern that makes backtracking matchers explode)\n"
    "against fnmatch; prints the time of each and how many times faster ours is.\n";

} // namespace

int main(int argc, char** argv) {
    bench::readCommandLine(&argc, argv, kAbout);
    RatioReporter reporter;
    // Runs through the reporter, so times is filled before the ratios below read it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMtgUtil against the reference libraries (their time / ours):\n");
    // These match the Arg values that the registered names end with, 1 << 20 being 1048576.
    for (const char* size : {"200", "1048576"}) {
        std::string s(size);
        ratio(reporter, "BM_ConvertMtgUtil/" + s, "BM_ConvertIcu/" + s,
              ("at_str_convert vs ICU ucnv, " + s + " chars").c_str());
        ratio(reporter, "BM_ConvertMtgUtil/" + s, "BM_ConvertIconv/" + s,
              ("at_str_convert vs iconv, " + s + " chars").c_str());
    }
    ratio(reporter, "BM_UrlEncodeMtgUtil", "BM_UrlEncodeCurl", "ata_urlenc vs curl_easy_escape");
    ratio(reporter, "BM_UrlDecodeMtgUtil", "BM_UrlDecodeCurl", "ata_urldec vs curl_easy_unescape");
    ratio(reporter, "BM_MatchMtgUtil", "BM_MatchFnmatch", "at_astr_match vs fnmatch");
    auto match = reporter.times.find("BM_MatchMtgUtil");
    if (match != reporter.times.end())
        std::printf("  at_astr_match \"*a*a*a*a*a*b\" on 40 'a': %.2f us (%s 1 ms)\n",
                    match->second / 1e3, match->second < 1e6 ? "under" : "NOT under");
    benchmark::Shutdown();
    return 0;
}
