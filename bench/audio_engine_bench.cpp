// The audio engine's 10 ms processing step over a device that answers at
// once, without and with the echo canceller, beside the canceller chain
// alone; prints µs per step, the real-time factor (step time / 10 ms) and
// the ratios.
#include "bench_command_line.h"
#include "aec_control.h"
#include "audio_io.h"
#include "scripted_device.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// 480 samples is one 10 ms step at the 48 kHz rate the tones below are built for (48000 × 0.010 =
// 480).
constexpr int kCount = 480;

// Each benchmark writes its entry after its timed loop, and main reads all three after every
// benchmark has run. Google Benchmark may call a benchmark several times while it picks an
// iteration count, so the last call's value is the one kept.
std::map<std::string, double> seconds_per_step;

// Fills the first kCount samples, so the vector must hold at least that many. At 440 Hz a block is
// 4.4 cycles (440 × 480 / 48000), so consecutive identical blocks do not join smoothly.
void Far(std::vector<float>& far) {
    for (int i = 0; i < kCount; i++)
        far[i] = 0.2f * std::sin(i * 2 * M_PI * 440 / 48000);
}

void Step(benchmark::State& state, const char* name, int use_aec) {
    // A microphone that always has a block (a quiet 300 Hz tone) and a
    // loudspeaker that takes anything.
    auto device = std::make_unique<ScriptedDevice>();
    // 300 Hz over 480 samples is exactly 3 cycles (300 × 480 / 48000), so the repeated block joins
    // itself without a step.
    device->repeat.resize(kCount);
    for (int i = 0; i < kCount; i++)
        device->repeat[i] = 0.05f * std::sin(i * 2 * M_PI * 300 / 48000);
    device->keep_played = false;
    // The device is moved in here, so everything set on it has to be done before this line.
    AudioIO io(nullptr, 10, std::move(device));
    AudioIOSettings settings;
    audio_instance_init_settings(&settings);
    // The two step benchmarks differ only in this switch; the other processing switched off below
    // stays off in both.
    settings.use_aec = use_aec;
    settings.use_acc = 0;
    std::vector<float> far(kCount), out(kCount);
    Far(far);
    for (int i = 0; i < 50; i++) // past the first opens and the canceller's start
        io.Process(far.data(), out.data(), kCount, 1, 0, &settings);
    // The clock brackets the whole loop, so seconds_per_step includes the loop's own overhead. It
    // also serves when the benchmark's reported time is in different units.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        io.Process(far.data(), out.data(), kCount, 1, 0, &settings);
        benchmark::DoNotOptimize(out.data());
    }
    // Whole loop time divided by iterations; for example, 0.25 s over 1000 iterations gives 250 µs
    // per step.
    seconds_per_step[name] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        double(state.iterations());
}

void BM_StepWithoutCanceller(benchmark::State& state) {
    Step(state, "BM_StepWithoutCanceller", 0);
}
void BM_StepWithCanceller(benchmark::State& state) {
    Step(state, "BM_StepWithCanceller", 1);
}

// Times the canceller on its own, with a microphone that is pure echo: half the far signal.
void BM_CancellerChainAlone(benchmark::State& state) {
    AecControl aec;
    std::vector<float> far(kCount), mic(kCount), speaker(kCount), out(kCount);
    Far(far);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Far is rebuilt inside the timed loop, so its cost is part of this figure.
        Far(far);
        for (int i = 0; i < kCount; i++)
            mic[i] = 0.5f * far[i];
        aec.Process(far.data(), mic.data(), speaker.data(), out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    }
    seconds_per_step["BM_CancellerChainAlone"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        double(state.iterations());
}

BENCHMARK(BM_StepWithoutCanceller)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepWithCanceller)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CancellerChainAlone)->Unit(benchmark::kMicrosecond);

const char kAbout[] =
    "audio_engine_bench: the audio engine's 10 ms processing step over a device\n"
    "that answers at once (both directions open), without and with the echo\n"
    "canceller, beside the canceller chain alone; prints microseconds per step,\n"
    "the real-time factor (step time / 10 ms) and the ratios.\n";

} // namespace

int main(int argc, char** argv) {
    bench::readCommandLine(&argc, argv, kAbout);
    // Runs after readCommandLine, so --help or a wrong argument exits before GStreamer starts.
    gst_init(nullptr, nullptr);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a benchmark was filtered out, operator[] inserts 0 for it, and the check below then skips
    // the whole summary.
    const double without = seconds_per_step["BM_StepWithoutCanceller"];
    const double with = seconds_per_step["BM_StepWithCanceller"];
    const double chain = seconds_per_step["BM_CancellerChainAlone"];
    if (without > 0 && with > 0 && chain > 0) {
        // Real-time factor is step time over 10 ms: a 250 µs step gives 0.025, and anything under
        // 1 keeps up with real time.
        std::printf("\nstep without canceller: %8.2f us  real-time factor %.4f\n", without * 1e6,
                    without / 0.010);
        std::printf("step with canceller:    %8.2f us  real-time factor %.4f\n", with * 1e6,
                    with / 0.010);
        std::printf("canceller chain alone:  %8.2f us\n", chain * 1e6);
        std::printf("ratio with/without canceller: %.2f; step with canceller / chain alone: %.2f\n",
                    with / without, with / chain);
    }
    return 0;
}
