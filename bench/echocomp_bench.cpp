// Echo compensator: microseconds per 10 ms frame, mono and stereo, and a
// loud passage followed by a decaying tail into silence with and without
// flush-to-zero on the processing thread.
#include "bench_command_line.h"
#include "echocomp_input.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

// CPU time of this thread, so that a busy machine does not skew the
// comparison of the two cases.
double ThreadSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

void PerFrame(benchmark::State& state, int64_t frames) {
    state.counters["time_per_frame"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

// Converged filters on a steady echo.
void BM_EchocompFrame(benchmark::State& state) {
    const int channels = int(state.range(0));
    EchocompFlushDenormals(true);
    EchocompInput in(channels, 64);
    EchocompRig rig(channels);
    int f = 0;
    for (; f < 500; f++)
        rig.Process(in, f, 1.0f);
    for (auto _ : state) {
        rig.Process(in, f++, 1.0f);
        benchmark::DoNotOptimize(rig.y.data());
    }
    PerFrame(state, 1);
}
BENCHMARK(BM_EchocompFrame)->ArgName("channels")->Arg(1)->Arg(2);

// 200 loud frames (not timed), then 300 frames whose level falls by 0.7
// per frame, from full scale through the denormal range to zero; only the
// fading frames are timed (thread CPU time). ftz:1 runs with flush-to-zero and
// denormals-are-zero, as the processing thread does; ftz:0 shows what the
// slow denormal path would cost.
void BM_EchocompLoudThenSilence(benchmark::State& state) {
    const bool ftz = state.range(0) != 0;
    if (!EchocompFlushDenormals(ftz)) {
        state.SkipWithError("no flush-to-zero mode on this CPU");
        return;
    }
    constexpr int kLoud = 200, kFade = 300;
    EchocompInput in(1, 64);
    EchocompRig rig(1);
    for (auto _ : state) {
        rig.Reset();
        for (int f = 0; f < kLoud; f++)
            rig.Process(in, f, 1.0f);
        const double t0 = ThreadSeconds();
        float scale = 1.0f;
        for (int f = kLoud; f < kLoud + kFade; f++) {
            scale *= 0.7f;
            rig.Process(in, f, scale);
        }
        benchmark::DoNotOptimize(rig.y.data());
        state.SetIterationTime(ThreadSeconds() - t0);
    }
    PerFrame(state, kFade);
    EchocompFlushDenormals(true);
}
BENCHMARK(BM_EchocompLoudThenSilence)->ArgName("ftz")->Arg(1)->Arg(0)->UseManualTime();

const char kAbout[] =
    "echocomp_bench: the echo compensator's time per 10 ms frame on converged\n"
    "filters, mono and stereo; and on a loud passage followed by a tail that fades\n"
    "through the denormal range into silence, with flush-to-zero on the processing\n"
    "thread (as the product runs it) against without it (the slow denormal path).\n"
    "Instruction counts for a fixed input: echocomp_callgrind.sh (echocomp_fixed_input).\n";

} // namespace

int main(int argc, char** argv) {
    bench::readCommandLine(&argc, argv, kAbout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
