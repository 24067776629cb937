// The analysis and synthesis banks: reconstruction with the 1056-sample
// delay over every impulse phase, and silence in, silence out.
#include "filterbank.h"
#include "filterbank_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// One frame through analysis and synthesis with every band passed.
void Step(analyse* a, synth* s, float* frame, float* out) {
    analyse_begin_frame(a);
    analyse_process(a, frame, analyse_window_for_frame(a));
    synth_begin_frame(s);
    synth_process(s, analyse_spectrum(a), out);
}

TEST(FilterBank, ImpulseComesBackAfterBankDelayAtEveryPhase) {
    float min_amp = 2, max_amp = -2, min_energy = 2, max_energy = -2;
    for (int phase = 0; phase < AEC_FRAME_LEN; ++phase) {
        filterbank_impulse_result r;
        ASSERT_EQ(filterbank_measure_impulse(phase, &r), 0);
        EXPECT_EQ(r.peak_delay, AEC_BANK_DELAY) << "phase " << phase;
        EXPECT_GE(r.amplitude, 0.989f) << "phase " << phase;
        EXPECT_LE(r.amplitude, 1.000f) << "phase " << phase;
        EXPECT_GE(r.energy, 0.98f) << "phase " << phase;
        EXPECT_LE(r.energy, 1.004f) << "phase " << phase;
        min_amp = std::min(min_amp, r.amplitude);
        max_amp = std::max(max_amp, r.amplitude);
        min_energy = std::min(min_energy, r.energy);
        max_energy = std::max(max_energy, r.energy);
    }
    RecordProperty("amplitude_min", std::to_string(min_amp));
    RecordProperty("amplitude_max", std::to_string(max_amp));
    RecordProperty("energy_min", std::to_string(min_energy));
    RecordProperty("energy_max", std::to_string(max_energy));
}

TEST(FilterBank, NoiseIsReconstructedDelayed) {
    // Beyond single impulses: a long noise signal comes back delayed, with
    // a small error relative to its level.
    analyse* a = analyse_create();
    synth* s = synth_create();
    ASSERT_TRUE(a && s);
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    const int frames = 40;
    std::vector<float> in(frames * AEC_FRAME_LEN), out(in.size());
    for (auto& v : in)
        v = dist(rng);
    for (int f = 0; f < frames; ++f) {
        std::vector<float> frame(in.begin() + f * AEC_FRAME_LEN,
                                 in.begin() + (f + 1) * AEC_FRAME_LEN);
        Step(a, s, frame.data(), out.data() + f * AEC_FRAME_LEN);
    }
    double err = 0, sig = 0;
    for (size_t t = 20 * AEC_FRAME_LEN; t < out.size(); ++t) {
        const double d = out[t] - in[t - AEC_BANK_DELAY];
        err += d * d;
        sig += double(in[t - AEC_BANK_DELAY]) * in[t - AEC_BANK_DELAY];
    }
    EXPECT_LT(10 * std::log10(err / sig), -20.0);
    analyse_free(a);
    synth_free(s);
}

TEST(FilterBank, SilenceGivesExactZeros) {
    analyse* a = analyse_create();
    synth* s = synth_create();
    ASSERT_TRUE(a && s);
    float frame[AEC_FRAME_LEN], out[AEC_FRAME_LEN];
    for (int f = 0; f < 12; ++f) {
        for (float& v : frame)
            v = 0.0f;
        analyse_begin_frame(a);
        analyse_process(a, frame, analyse_window_for_frame(a));
        const float* spec = analyse_spectrum(a);
        for (int i = 0; i < AEC_SPECTRUM_FLOATS; ++i)
            ASSERT_EQ(spec[i], 0.0f) << f << ":" << i;
        synth_begin_frame(s);
        synth_process(s, analyse_spectrum(a), out);
        for (float v : out)
            ASSERT_EQ(v, 0.0f);
    }
    analyse_free(a);
    synth_free(s);
}

TEST(FilterBank, InitResetsState) {
    // After init a bank behaves as a fresh one: the same input gives the
    // same output.
    analyse* a = analyse_create();
    synth* s = synth_create();
    ASSERT_TRUE(a && s);
    auto run = [&](std::vector<float>& outs) {
        std::mt19937 rng(9);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        float frame[AEC_FRAME_LEN], out[AEC_FRAME_LEN];
        for (int f = 0; f < 6; ++f) {
            for (float& v : frame)
                v = dist(rng);
            Step(a, s, frame, out);
            outs.insert(outs.end(), out, out + AEC_FRAME_LEN);
        }
    };
    std::vector<float> first, second;
    run(first);
    analyse_init(a);
    synth_init(s);
    run(second);
    EXPECT_EQ(first, second);
    analyse_free(a);
    synth_free(s);
}

} // namespace
