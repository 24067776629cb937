// Wildcard matching: a pattern that makes backtracking matchers explode,
// at_astr_match against fnmatch.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>

#include <mtgutil/text.h>

namespace {

const char* const kPattern = "*a*a*a*a*a*b";
const std::string kText(40, 'a');

void BM_MatchMtgUtil(benchmark::State& state) {
    for (auto _ : state) {
        int r = at_astr_match(kText.c_str(), kPattern, ';', 1);
        benchmark::DoNotOptimize(r);
    }
}

void BM_MatchFnmatch(benchmark::State& state) {
    for (auto _ : state) {
        int r = fnmatch(kPattern, kText.c_str(), 0);
        benchmark::DoNotOptimize(r);
    }
}

} // namespace

BENCHMARK(BM_MatchMtgUtil);
BENCHMARK(BM_MatchFnmatch);
