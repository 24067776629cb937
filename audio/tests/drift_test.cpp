// Clock-rate estimation from position/time pairs and the drift resampler
// that applies the estimate.
#include "audio_settings.h"
#include "clockrate_manager.h"
#include "drift_resampler.h"
#include "signal_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Pairs of a device running at `hz`: position k x 480, time at that
// sample, plus an optional jitter in ns and a shift of the positions.
void Feed(ClockrateManager& m, double hz, int first, int count, double jitter_ns = 0.0,
          int position_shift = 0) {
    const int step = 480;
    for (int k = first; k < first + count; k++) {
        const double t = 1e9 * k * step / hz + ((k % 2) ? jitter_ns : -jitter_ns);
        m.Update(k * step + position_shift, static_cast<uint64_t>(std::llround(t + 1e6)));
    }
}

} // namespace

TEST(ClockrateManager, FitsEveryTwentyFifthPair) {
    ClockrateManager m;
    m.Reset(48000.0);
    double rate = 0, offset = 0;
    EXPECT_FALSE(m.CalculateRateCoeffs(&rate, &offset)); // no pairs yet
    Feed(m, 48000.0, 0, 24);
    EXPECT_EQ(m.history_count(), 1); // 24 pairs: no regression
    Feed(m, 48000.0, 24, 1);
    EXPECT_EQ(m.history_count(), 2); // the 25th triggers it
    Feed(m, 48000.0, 25, 25);
    EXPECT_EQ(m.history_count(), 3);
    ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
    EXPECT_NEAR(1.0 / rate, 48000.0, 1e-6);
}

TEST(ClockrateManager, ExactPairsReplaceTheEstimate) {
    // Timestamps that a line explains to well under 1 us: the estimate
    // jumps to the fit and the whole history follows.
    ClockrateManager m;
    m.Reset(48000.0);
    Feed(m, 48010.0, 0, 25);
    EXPECT_NEAR(1.0 / m.rate(), 48010.0, 1e-3);
    double rate = 0, offset = 0;
    ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
    EXPECT_NEAR(1.0 / rate, 48010.0, 1e-3);
    EXPECT_NEAR(offset, 0.0, 1e-9); // relative to the oldest pair
}

TEST(ClockrateManager, NoisyPairsMoveOneHertzPerFit) {
    // +-5 us of jitter: the fit does not replace the estimate, which moves
    // by 1 Hz towards 48010 Hz per regression.
    ClockrateManager m;
    m.Reset(48000.0);
    Feed(m, 48010.0, 0, 25, 5000.0);
    ASSERT_EQ(m.history_count(), 2);
    EXPECT_NEAR(1.0 / m.history_rate(1), 48001.0, 1e-6);
    double rate = 0, offset = 0;
    ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
    EXPECT_NEAR(rate, (1 / 48000.0 + 1 / 48001.0) / 2, 1e-15);
    // the next fit steps from the published mean, again by at most 1 Hz
    Feed(m, 48010.0, 25, 25, 5000.0);
    EXPECT_NEAR(1.0 / m.history_rate(2), 1.0 / rate + 1.0, 1e-6);
}

TEST(ClockrateManager, JumpClearsPairs) {
    ClockrateManager m;
    m.Reset(48000.0);
    Feed(m, 48000.0, 0, 30);
    EXPECT_EQ(m.pair_count(), 30);
    // the position jumps by a second while the clock moves on 10 ms
    Feed(m, 48000.0, 30, 1, 0.0, 48000);
    EXPECT_EQ(m.pair_count(), 1);
    const int fits = m.history_count();
    Feed(m, 48000.0, 31, 23, 0.0, 48000); // 24 pairs since the clearing
    EXPECT_EQ(m.history_count(), fits);
    Feed(m, 48000.0, 54, 1, 0.0, 48000);
    EXPECT_EQ(m.history_count(), fits + 1);
    // a position that does not advance counts as a jump too
    m.Update(54 * 480 + 48000, static_cast<uint64_t>(1e9 * 55 * 480 / 48000 + 1e6));
    EXPECT_EQ(m.pair_count(), 1);
}

TEST(ClockrateManager, DegeneratePairsGiveNoFit) {
    // Twenty-five identical pairs have no spread over positions: the fit is
    // skipped, no NaN reaches the estimate.
    ClockrateManager m;
    m.Reset(48000.0);
    for (int k = 0; k < 25; k++)
        m.Update(1000, 5000000);
    EXPECT_EQ(m.pair_count(), 25);
    EXPECT_EQ(m.history_count(), 1);
    double rate = 0, offset = 0;
    ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
    EXPECT_EQ(rate, 1.0 / 48000.0);
    EXPECT_EQ(offset, 0.0);
}

TEST(ClockrateManager, LogsTheEstimateAtLevel600) {
    std::vector<std::pair<int, std::string>> lines;
    audio_log_set_callback(
        [](int level, const char* text, void* user) {
            static_cast<std::vector<std::pair<int, std::string>>*>(user)->emplace_back(level, text);
        },
        &lines);
    ClockrateManager m;
    m.Reset(48000.0);
    Feed(m, 48000.0, 0, 3);
    double rate, offset;
    audio_log_set_level(500);
    m.CalculateRateCoeffs(&rate, &offset);
    EXPECT_TRUE(lines.empty());
    audio_log_set_level(600);
    m.CalculateRateCoeffs(&rate, &offset);
    audio_log_set_level(0);
    audio_log_set_callback(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 600);
    EXPECT_EQ(lines[0].second,
              "ClockrateManager::CalculateRateCoeffs: estimated rate = 48000.000000");
}

TEST(DriftResampler, NominalRateIsADelayOfFifteenSamples) {
    for (auto mode : {DriftResampler::kCapture, DriftResampler::kPlayout}) {
        DriftResampler r(mode);
        r.Configure(48000, 10);
        std::vector<float> in = Sine(997.0, 48000, 480 * 5, 0.7);
        for (int b = 0; b < 5; b++) {
            int n = 0, m = 0;
            r.SetRate(1.0 / 48000, 0.0, &n, &m);
            ASSERT_EQ(n, 480);
            ASSERT_EQ(m, 480);
            std::vector<float> out(480);
            ASSERT_TRUE(r.Process(in.data() + 480 * b, 480, out.data(), 480));
            for (int i = 0; i < 480; i++) {
                const int src = 480 * b + i - 15;
                ASSERT_NEAR(out[i], src < 0 ? 0.0f : in[src], 1e-6f) << b << " " << i;
            }
        }
    }
}

TEST(DriftResampler, BlockCountsPerRate) {
    // At 44.1 kHz a step is exactly 441 samples; at 11025 Hz the quarter
    // sample is carried: 110 110 110 111.
    struct Case {
        int fs;
        std::vector<int> counts;
    } cases[] = {{44100, {441, 441, 441, 441, 441}},
                 {11025, {110, 110, 110, 111, 110, 110, 110, 111}},
                 {22050, {220, 221, 220, 221}}};
    for (const Case& c : cases) {
        DriftResampler r(DriftResampler::kCapture);
        r.Configure(c.fs, 10);
        for (size_t b = 0; b < c.counts.size(); b++) {
            int n = 0, m = 0;
            r.SetRate(1.0 / c.fs, 0.0, &n, &m);
            EXPECT_EQ(n, c.counts[b]) << c.fs << " block " << b;
            EXPECT_EQ(m, c.counts[b]) << c.fs << " block " << b;
            std::vector<float> in(m), out(n);
            ASSERT_TRUE(r.Process(in.data(), m, out.data(), n));
        }
    }
}

// A device clock 10 Hz fast: capture takes 48010 device samples per second
// of engine audio (the rounding carried from block to block), playout
// hands the device as many, and a tone keeps its pitch at the engine's rate.
TEST(DriftResampler, FollowsAFastDevice) {
    const double device_hz = 48010.0, period = 1.0 / device_hz;
    for (auto mode : {DriftResampler::kCapture, DriftResampler::kPlayout}) {
        DriftResampler r(mode);
        r.Configure(48000, 10);
        const int blocks = 300;
        // capture: the device's tone at 48010 Hz is the engine's at 48000;
        // playout: the engine's tone must reach the device at 48010 Hz.
        const double in_rate = mode == DriftResampler::kCapture ? device_hz : 48000.0;
        const double out_rate = mode == DriftResampler::kCapture ? 48000.0 : device_hz;
        std::vector<float> out;
        long long device_total = 0, consumed = 0;
        for (int b = 0; b < blocks; b++) {
            int n = 0, m = 0;
            r.SetRate(period, 0.0, &n, &m);
            device_total += m;
            const int n_in = mode == DriftResampler::kCapture ? m : n;
            const int n_out = mode == DriftResampler::kCapture ? n : m;
            std::vector<float> in = Sine(1000.0, in_rate, n_in, 0.5, static_cast<int>(consumed));
            consumed += n_in;
            std::vector<float> buf(n_out);
            ASSERT_TRUE(r.Process(in.data(), n_in, buf.data(), n_out));
            out.insert(out.end(), buf.begin(), buf.end());
        }
        EXPECT_NEAR(static_cast<double>(device_total), device_hz * blocks / 100, 1.0);
        ToneFit fit =
            FitTone(out.data() + 960, static_cast<int>(out.size()) - 960, 1000.0, out_rate);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.005) << mode;
        EXPECT_LT(fit.thd_n_db(), -60.0) << mode;
    }
}

TEST(DriftResampler, ConstantInputStaysConstantAtEveryPhase) {
    // A drifting clock walks through all fractional phases; each has unity
    // gain at DC to within 1e-4.
    DriftResampler r(DriftResampler::kCapture);
    r.Configure(48000, 10);
    std::vector<float> in(600, 1.0f), out(480);
    for (int b = 0; b < 50; b++) {
        int n = 0, m = 0;
        r.SetRate(1.0 / 48137.0, 0.0, &n, &m);
        ASSERT_TRUE(r.Process(in.data(), m, out.data(), n));
        if (b > 0) {
            for (int i = 0; i < n; i++)
                ASSERT_NEAR(out[i], 1.0f, 1e-4f) << b << " " << i;
        }
    }
}

TEST(DriftResampler, RefusesABlockBeyondTheHistory) {
    DriftResampler r(DriftResampler::kPlayout);
    r.Configure(48000, 10);
    std::vector<float> in(DriftResampler::kHistory + 8, 0.25f), out(480, -9.0f);
    int n = 0, m = 0;
    r.SetRate(1.0 / 48000, 0.0, &n, &m);
    ASSERT_TRUE(r.Process(in.data(), 480, out.data(), 480));
    r.SetRate(1.0 / 48000, 0.0, &n, &m);
    std::fill(out.begin(), out.end(), -9.0f);
    EXPECT_FALSE(r.Process(in.data(), DriftResampler::kHistory, out.data(), 480));
    EXPECT_EQ(out[0], -9.0f);
    // The stream goes on from the last accepted block: a ramp continues
    // through the refusal with the usual 15-sample delay.
    std::vector<float> ramp(960);
    for (int i = 0; i < 960; i++)
        ramp[i] = i * 1e-3f;
    DriftResampler s(DriftResampler::kPlayout);
    s.Configure(48000, 10);
    for (int b = 0; b < 2; b++) {
        s.SetRate(1.0 / 48000, 0.0, &n, &m);
        if (b == 1) {
            EXPECT_FALSE(s.Process(in.data(), DriftResampler::kHistory, out.data(), m));
        }
        s.SetRate(1.0 / 48000, 0.0, &n, &m);
        ASSERT_TRUE(s.Process(ramp.data() + 480 * b, n, out.data(), m));
        EXPECT_NEAR(out[100], ramp[480 * b + 85], 1e-5f) << b;
    }
    // Absurd periods plan no more than the buffers hold.
    for (double period : {1e-12, 0.0, -1.0 / 48000, std::nan("")}) {
        r.SetRate(period, 0.0, &n, &m);
        EXPECT_EQ(n, 480);
        EXPECT_GE(m, 0);
        EXPECT_LE(m, 2 * 480 + 64);
        std::vector<float> device(m);
        EXPECT_TRUE(r.Process(in.data(), n, device.data(), m)) << period;
    }
    // sane periods afterwards plan normal blocks again, once the carried
    // timing error is paid out
    for (int b = 0; b < 3; b++) {
        r.SetRate(1.0 / 48000, 0.0, &n, &m);
        std::vector<float> device(m);
        EXPECT_TRUE(r.Process(in.data(), n, device.data(), m));
    }
    EXPECT_EQ(m, 480);
}
