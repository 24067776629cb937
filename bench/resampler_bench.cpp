// The engine's sample-rate converters against libsamplerate (fastest sinc),
// libsoxr (medium quality) and the speexdsp resampler (its default quality)
// at the ratios the devices need: microseconds per 10 ms block, and the
// quality of a converted tone (SNR of a 1 kHz tone, THD+N of a tone at 0.4
// of the slower rate), all in one run.
#include "bench_command_line.h"
#include "device_rate_converter.h"
#include "signal_measure.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A streaming mono float converter: one block in, whatever is ready out.
class Converter {
public:
    virtual ~Converter() = default;
    // Takes n input samples and writes at most capacity output samples. Returns how many it wrote.
    virtual int Process(const float* in, int n, float* out, int capacity) = 0;
};

class Ours : public Converter {
public:
    Ours(int in_rate, int out_rate) { conv_.Configure(in_rate, out_rate); }
    // The output count is taken before the block is processed. capacity is not passed on, so the
    // caller's buffer must already hold OutputCount(n) samples.
    int Process(const float* in, int n, float* out, int) override {
        const int produced = conv_.OutputCount(n);
        conv_.Process(in, out, n);
        return produced;
    }

private:
    DeviceRateConverter conv_;
};

class LibSamplerate : public Converter {
public:
    // The ratio is output rate over input rate; 48000 to 44100 gives 0.91875.
    LibSamplerate(int in_rate, int out_rate) : ratio_(double(out_rate) / in_rate) {
        int error = 0;
        state_ = src_new(SRC_SINC_FASTEST, 1, &error);
    }
    ~LibSamplerate() override { src_delete(state_); }
    int Process(const float* in, int n, float* out, int capacity) override {
        // Zero-initialization leaves end_of_input at 0, so the state keeps streaming across
        // blocks.
        SRC_DATA d{};
        d.data_in = in;
        d.input_frames = n;
        d.data_out = out;
        d.output_frames = capacity;
        d.src_ratio = ratio_;
        src_process(state_, &d);
        return int(d.output_frames_gen);
    }

private:
    SRC_STATE* state_;
    double ratio_;
};

class Soxr : public Converter {
public:
    Soxr(int in_rate, int out_rate) {
        soxr_error_t error;
        // Interleaved float32 on both sides; with one channel the layout is plain sample order.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
        state_ = soxr_create(in_rate, out_rate, 1, &error, &io, &q, nullptr);
    }
    ~Soxr() override { soxr_delete(state_); }
    int Process(const float* in, int n, float* out, int capacity) override {
        size_t done_in = 0, done_out = 0;
        soxr_process(state_, in, size_t(n), &done_in, out, size_t(capacity), &done_out);
        return int(done_out);
    }

private:
    soxr_t state_;
};

class Speex : public Converter {
public:
    Speex(int in_rate, int out_rate) {
        int error = 0;
        state_ = speex_resampler_init(1, spx_uint32_t(in_rate), spx_uint32_t(out_rate),
                                      SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
        // Drops the zeros the filter would otherwise emit first, while it fills.
        speex_resampler_skip_zeros(state_);
    }
    ~Speex() override { speex_resampler_destroy(state_); }
    int Process(const float* in, int n, float* out, int capacity) override {
        // Both lengths are in-out: they go in as the available counts and come back as the counts
        // used and produced.
        spx_uint32_t in_len = spx_uint32_t(n), out_len = spx_uint32_t(capacity);
        speex_resampler_process_float(state_, 0, in, &in_len, out, &out_len);
        return int(out_len);
    }

private:
    SpeexResamplerState* state_;
};

struct Pair {
    int in_rate, out_rate;
    std::string name() const { return std::to_string(in_rate) + "->" + std::to_string(out_rate); }
};
const Pair kPairs[] = {{48000, 44100}, {44100, 48000}, {8000, 48000},  {48000, 8000},
                       {16000, 48000}, {48000, 16000}, {32000, 48000}, {48000, 32000}};

const char* const kEngines[] = {"ours", "libsamplerate", "soxr", "speexdsp"};

// Any engine name other than the first three gets the speexdsp converter.
std::unique_ptr<Converter> Make(const std::string& engine, const Pair& p) {
    if (engine == "ours")
        return std::make_unique<Ours>(p.in_rate, p.out_rate);
    if (engine == "libsamplerate")
        return std::make_unique<LibSamplerate>(p.in_rate, p.out_rate);
    if (engine == "soxr")
        return std::make_unique<Soxr>(p.in_rate, p.out_rate);
    return std::make_unique<Speex>(p.in_rate, p.out_rate);
}

// THD+N (dB) of a tone at f converted in 10 ms blocks for two seconds; the
// first 200 ms of output (start-up and the converters' delay) are left out.
double ToneThdN(const std::string& engine, const Pair& p, double f) {
    auto conv = Make(engine, p);
    // block is 10 ms of input, for example 441 samples at 44100. 200 blocks make two seconds.
    const int block = p.in_rate / 100, blocks = 200;
    std::vector<float> in = Sine(f, p.in_rate, block * blocks, 0.5);
    // Room for four 10 ms output blocks plus 256 samples; at 48000 that is 480 × 4 + 256 = 2176.
    std::vector<float> out, buf(size_t(p.out_rate / 100) * 4 + 256);
    for (int b = 0; b < blocks; b++) {
        const int n = conv->Process(in.data() + b * block, block, buf.data(), int(buf.size()));
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    // skip is 200 ms of output, 9600 samples at 48000. At least another 100 ms must follow it,
    // otherwise 0.0 is returned.
    const int skip = p.out_rate / 5;
    if (int(out.size()) <= skip + p.out_rate / 10)
        return 0.0;
    return FitTone(out.data() + skip, int(out.size()) - skip, f, p.out_rate).thd_n_db();
}

void BM_Convert(benchmark::State& state, std::string engine, Pair p) {
    auto conv = Make(engine, p);
    const int block = p.in_rate / 100;
    // One second of input, 100 blocks, converted again and again.
    std::vector<float> in = Sine(997.0, p.in_rate, block * 100, 0.5);
    std::vector<float> out(size_t(p.out_rate / 100) * 4 + 256);
    int b = 0;
    for (auto _ : state) {
        const int n = conv->Process(in.data() + b * block, block, out.data(), int(out.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(n);
        // Wraps after 100 blocks, so reads stay inside the one second of input.
        b = (b + 1) % 100;
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps only iteration runs, not aggregates. Each benchmark name maps to its adjusted CPU time
    // per iteration.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    // CPU ns per 10 ms block: on a shared machine wall time mostly
    // measures the neighbours.
    std::map<std::string, double> times;
};

std::string Name(const std::string& engine, const Pair& p) {
    // Must match the registration name exactly, because main looks the times up by it.
    return "BM_Convert/" + engine + "/" + p.name();
}

const char kAbout[] =
    "resampler_bench: the engine's sample-rate converters against libsamplerate\n"
    "(fastest sinc), libsoxr (medium quality) and the speexdsp resampler (default\n"
    "quality) at the ratios the devices need, in one run: CPU microseconds per\n"
    "10 ms mono block with the ratio to ours, the SNR of a 1 kHz tone and the\n"
    "THD+N of a tone at 0.4 of the slower rate.\n";

} // namespace

int main(int argc, char** argv) {
    bench::readCommandLine(&argc, argv, kAbout);
    for (const Pair& p : kPairs)
        for (const char* engine : kEngines)
            benchmark::RegisterBenchmark(Name(engine, p).c_str(), BM_Convert, std::string(engine),
                                         p);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nConverters per 10 ms block (time ratio = theirs / ours; SNR of a 1 kHz tone,\n"
                "THD+N of a tone at 0.4 of the slower rate):\n");
    std::printf("  %-13s %-14s %9s %8s %9s %11s\n", "ratio", "converter", "cpu us", "x ours",
                "SNR dB", "THD+N dB");
    for (const Pair& p : kPairs) {
        auto ours = reporter.times.find(Name("ours", p));
        // For 48000 to 8000 this is 0.4 × 8000 = 3200 Hz, below the slower rate's 4000 Hz Nyquist
        // limit.
        const double edge = 0.4 * std::min(p.in_rate, p.out_rate);
        for (const char* engine : kEngines) {
            auto t = reporter.times.find(Name(engine, p));
            if (t == reporter.times.end())
                continue;
            // Time over ours' time. Prints 0 when ours was filtered out or measured zero.
            const double ratio =
                ours != reporter.times.end() && ours->second > 0 ? t->second / ours->second : 0;
            // Nanoseconds divided by 1e3 give microseconds. The SNR column is the negated THD+N of
            // the 1 kHz tone. Both tone conversions run here, after all the timing is done.
            std::printf("  %-13s %-14s %9.2f %7.2fx %9.1f %11.1f\n", p.name().c_str(), engine,
                        t->second / 1e3, ratio, -ToneThdN(engine, p, 1000.0),
                        ToneThdN(engine, p, edge));
        }
    }
    // Shutdown comes only after the summary, which reads times gathered by the reporter.
    benchmark::Shutdown();
    return 0;
}
