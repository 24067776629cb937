// Measures the analysis/synthesis bank pair with an impulse at every phase
// of a frame: the delay of the output peak, its amplitude (the gain at the
// bank delay) and the output energy, and prints their ranges and the
// prototype filters' responses.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

#include "filterbank.h"
#include "filterbank_probe.h"

namespace {

// Evaluates the taps' transfer function at hz, Σ taps[t]·e^(−j2π·hz·t/AEC_SAMPLE_RATE), and
// divides its magnitude by the plain sum of the taps, so the result is in dB relative to 0 Hz and
// a flat response gives 0 dB.
double ResponseDb(const float* taps, int count, double hz) {
    std::complex<double> acc = 0, dc = 0;
    for (int t = 0; t < count; ++t) {
        const double a = -2.0 * M_PI * hz / AEC_SAMPLE_RATE * t;
        acc += double(taps[t]) * std::complex<double>(std::cos(a), std::sin(a));
        dc += taps[t];
    }
    return 20.0 * std::log10(std::abs(acc) / std::abs(dc));
}

// Largest response (dB re DC) between lo and hi bands, on a grid of 1/16
// band: the side lobes between band centres, not only at them.
double WorstDb(const float* taps, int count, double lo, double hi) {
    // Any real dB value replaces this starting value, so the first grid point always sets the
    // result.
    double worst = -400.0;
    // b counts bands and is turned into Hz by AEC_BIN_HZ; hi is excluded, so lo=1 and hi=2 checks
    // the 16 points 1, 1.0625, …, 1.9375.
    for (double b = lo; b < hi; b += 1.0 / 16)
        worst = std::max(worst, ResponseDb(taps, count, b * AEC_BIN_HZ));
    return worst;
}

void PrintWorst(const float* taps, int count) {
    // Four ranges of bands, each searched on its own 1/16-band grid.
    std::printf("\n  worst dB in bands [1,2) %.1f  [2,8) %.1f  [8,16) %.1f  [16,384) %.1f",
                WorstDb(taps, count, 1, 2), WorstDb(taps, count, 2, 8), WorstDb(taps, count, 8, 16),
                WorstDb(taps, count, 16, 384));
}

const char kAbout[] =
    "aec_bank_probe: the echo canceller's analysis/synthesis filter-bank pair,\n"
    "with an impulse at every phase of a frame: the delay of the output peak, its\n"
    "amplitude (the gain at the bank delay) and the output energy, as ranges over\n"
    "the phases; and the prototype filters' responses (dB re DC at some\n"
    "frequencies, the worst side lobe in ranges of bands). Its own figures, set\n"
    "against no other bank.\n";

const char kUsage[] = "usage: aec_bank_probe (no arguments; --help prints this)\n";

} // namespace

int main(int argc, char** argv) {
    // --help is honoured wherever it stands, even next to other arguments, and prints the help to
    // stdout with exit status 0.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s\n%s", kAbout, kUsage);
            return 0;
        }
    // Any other argument is refused with exit status 2, and only the first argument is named in
    // the message.
    if (argc > 1) {
        std::fprintf(stderr, "aec_bank_probe: unknown argument: %s\n%s", argv[1], kUsage);
        return 2;
    }
    // These start beyond any real result, so the first phase sets both ends of every range.
    int min_delay = 1 << 30, max_delay = -1;
    float min_gain = 1e9f, max_gain = -1e9f, min_energy = 1e9f, max_energy = -1e9f;
    int min_gain_phase = 0, max_gain_phase = 0;
    // One impulse measurement for each phase of a frame; a non-zero return is reported as a
    // failure to create the banks and ends the run with status 1.
    for (int phase = 0; phase < AEC_FRAME_LEN; ++phase) {
        filterbank_impulse_result r;
        if (filterbank_measure_impulse(phase, &r) != 0) {
            std::fprintf(stderr, "aec_bank_probe: could not create the filter banks\n");
            return 1;
        }
        if (r.peak_delay < min_delay)
            min_delay = r.peak_delay;
        if (r.peak_delay > max_delay)
            max_delay = r.peak_delay;
        // The strict comparisons keep the earliest phase when several phases reach the same
        // extreme.
        if (r.amplitude < min_gain) {
            min_gain = r.amplitude;
            min_gain_phase = phase;
        }
        if (r.amplitude > max_gain) {
            max_gain = r.amplitude;
            max_gain_phase = phase;
        }
        if (r.energy < min_energy)
            min_energy = r.energy;
        if (r.energy > max_energy)
            max_energy = r.energy;
    }
    // The delay is printed as a range only when it differs between phases; the milliseconds are
    // worked out from the smallest delay.
    std::printf("bank delay: %d samples", min_delay);
    if (max_delay != min_delay)
        std::printf(" .. %d", max_delay);
    std::printf(" (%.2f ms)\n", 1000.0 * min_delay / AEC_SAMPLE_RATE);
    std::printf("gain at the delay: min %.6f (phase %d), max %.6f (phase %d)\n", min_gain,
                min_gain_phase, max_gain, max_gain_phase);
    std::printf("energy ratio: min %.6f, max %.6f\n", min_energy, max_energy);

    // This sum is also the divisor that ResponseDb uses, so printing it shows what 0 dB refers to.
    double dc = 0;
    for (float v : aec_analysis_prototype)
        dc += v;
    std::printf("analysis prototype: DC sum %.5f; response dB", dc);
    for (double hz : {15.625, 31.25, 46.875, 62.5, 125.0, 500.0, 1000.0})
        std::printf("  %g Hz %.1f", hz, ResponseDb(aec_analysis_prototype, AEC_ANALYSIS_TAPS, hz));
    PrintWorst(aec_analysis_prototype, AEC_ANALYSIS_TAPS);
    dc = 0;
    for (float v : aec_synthesis_prototype)
        dc += v;
    std::printf("\nsynthesis prototype: DC sum %.5f; response dB", dc);
    for (double hz : {31.25, 62.5, 125.0, 500.0})
        std::printf("  %g Hz %.1f", hz,
                    ResponseDb(aec_synthesis_prototype, AEC_SYNTHESIS_TAPS, hz));
    PrintWorst(aec_synthesis_prototype, AEC_SYNTHESIS_TAPS);
    std::printf("\n");
    return 0;
}
