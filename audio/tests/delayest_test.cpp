// Delay estimation: finding a bulk delay in noise, the default delay, the
// uniqueness test, confirmation, hysteresis and the history fetches.
#include "delayest.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

using Spectrum = std::vector<float>;

struct Free {
    void operator()(delayEstimation* d) const { delayEstimation_free(d); }
};
using Estimator = std::unique_ptr<delayEstimation, Free>;

Estimator Make(float default_ms) {
    Estimator d(delayEstimation_create());
    delayEstimation_init(d.get());
    delayEstimation_set_default(d.get(), default_ms);
    return d;
}

Spectrum NoiseSpectrum(std::mt19937& rng) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    Spectrum s(AEC_SPECTRUM_FLOATS);
    for (auto& v : s)
        v = dist(rng);
    s[1] = 0.0f;
    return s;
}

// Loudspeaker noise; the microphone is the loudspeaker `delay` frames ago.
struct EchoScene {
    explicit EchoScene(int delay) : delay(delay), rng(42) {}
    // One frame: returns the estimator's result; l0 receives what it passed on.
    int Step(delayEstimation* d, Spectrum* l0_out = nullptr) {
        Spectrum l = NoiseSpectrum(rng);
        past.push_front(l);
        if (past.size() > 60)
            past.pop_back();
        Spectrum x =
            past.size() > size_t(delay) ? past[delay] : Spectrum(AEC_SPECTRUM_FLOATS, 0.0f);
        const int r = delayEstimation_process(d, x.data(), l.data());
        if (l0_out)
            *l0_out = l;
        return r;
    }
    int delay;
    std::mt19937 rng;
    std::deque<Spectrum> past; // past[k]: loudspeaker k frames ago
};

TEST(DelayEstimation, FindsTwelveFrameEchoAndReportsTheChange) {
    struct Case {
        float default_ms;
        int h_before, h_after, result;
    } cases[] = {
        {0.0f, 0, 7, -7},   // 12 - 0 > 8: h jumps to 12 - 5
        {40.0f, 4, 4, 0},   // 12 - 4 = 8: within the hysteresis window
        {30.0f, 3, 7, -4},  // 12 - 3 = 9: moves by 4
        {150.0f, 15, 7, 8}, // lag below h: moves down to 7
    };
    for (const auto& c : cases) {
        Estimator d = Make(c.default_ms);
        EchoScene scene(12);
        int frame = 0, accepted_at = -1, result = 0;
        for (; frame < 60; ++frame) {
            const int r = scene.Step(d.get());
            if (frame == 0) {
                EXPECT_EQ(r, -c.h_before) << "default delay reported as a change";
            }
            if (delayEstimation_current_lag(d.get()) != 0) {
                accepted_at = frame;
                result = r;
                break;
            }
            EXPECT_EQ(delayEstimation_applied_delay(d.get()), c.h_before);
        }
        SCOPED_TRACE(c.default_ms);
        // The lag-12 correlation first exists at frame 12; it must be found in
        // two frames before it is accepted.
        EXPECT_GE(accepted_at, 13);
        EXPECT_LE(accepted_at, 20);
        EXPECT_EQ(delayEstimation_current_lag(d.get()), 12);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(delayEstimation_applied_delay(d.get()), c.h_after);

        // From then on the loudspeaker spectrum comes out h frames late.
        for (int i = 0; i < 30; ++i) {
            Spectrum passed;
            EXPECT_EQ(scene.Step(d.get(), &passed), 0);
            EXPECT_EQ(passed, scene.past[c.h_after]);
        }
        EXPECT_EQ(delayEstimation_current_lag(d.get()), 12);
    }
}

TEST(DelayEstimation, SilentLoudspeakerKeepsTheDefaultDelay) {
    Estimator d = Make(40.0f);
    std::mt19937 rng(3);
    Spectrum silence(AEC_SPECTRUM_FLOATS, 0.0f);
    for (int frame = 0; frame < 200; ++frame) {
        Spectrum x = NoiseSpectrum(rng), l = silence;
        const int r = delayEstimation_process(d.get(), x.data(), l.data());
        EXPECT_EQ(r, frame == 0 ? -4 : 0);
        EXPECT_EQ(delayEstimation_applied_delay(d.get()), 4);
    }
    EXPECT_EQ(delayEstimation_current_lag(d.get()), 0);
}

TEST(DelayEstimation, DefaultDelayIsTruncatedAndKeptInsideTheHistory) {
    struct Case {
        float ms;
        int h;
    } cases[] = {{0, 0}, {9.9f, 0}, {40, 4}, {499, 49}, {500, 49}, {5000, 49}, {-30, 0}};
    Estimator d = Make(0.0f);
    Spectrum m(DELAYEST_HISTORY, 0.0f);
    int h = 0;
    for (const auto& c : cases) {
        delayEstimation_set_default(d.get(), c.ms);
        EXPECT_EQ(delayEstimation_decide(d.get(), m.data(), 0.0f), h - c.h) << c.ms;
        EXPECT_EQ(delayEstimation_applied_delay(d.get()), c.h) << c.ms;
        h = c.h;
    }
}

// Lag magnitudes with a peak of 1 at `peak` and further values.
Spectrum Lags(int peak, std::initializer_list<std::pair<int, float>> others = {}) {
    Spectrum m(DELAYEST_HISTORY, 0.1f);
    m[peak] = 1.0f;
    for (auto [lag, v] : others)
        m[lag] = v;
    return m;
}

TEST(DelayEstimation, PeakUniqueness) {
    struct Case {
        const char* what;
        Spectrum m;
        int f;
        bool unique;
    } cases[] = {
        {"lone peak", Lags(10), 10, true},
        {"falling neighbours on both sides",
         Lags(10, {{9, 0.7f}, {8, 0.6f}, {11, 0.9f}, {12, 0.8f}}), 10, true},
        {"longer side may reach the maximum", Lags(10, {{11, 1.0f}, {12, 0.99f}}), 10, true},
        {"shorter side above three quarters", Lags(10, {{9, 0.76f}}), 10, false},
        {"shorter side at three quarters", Lags(10, {{9, 0.75f}}), 10, true},
        {"shorter side rising away from the peak", Lags(10, {{9, 0.6f}, {8, 0.7f}}), 10, false},
        {"longer side rising away from the peak", Lags(10, {{11, 0.8f}, {12, 0.9f}}), 10, false},
        {"second lobe below", Lags(20, {{5, 0.6f}}), 20, false},
        {"second lobe above", Lags(20, {{30, 0.6f}}), 20, false},
        {"gap in the lobe", Lags(20, {{21, 0.8f}, {23, 0.6f}}), 20, false},
        {"half the maximum is ignored", Lags(20, {{5, 0.5f}, {40, 0.5f}}), 20, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delayEstimation_peak_is_unique(c.m.data(), c.f) != 0, c.unique) << c.what;
}

TEST(DelayEstimation, Hysteresis) {
    struct Case {
        int f, h, new_h;
    } cases[] = {
        {4, 10, 0},                 // below the margin
        {0, 3, 0},    {12, 4, 4},   // 3..8 above h: stays
        {7, 4, 4},    {13, 4, 8},   // 9 above: moves by 4
        {6, 4, 1},                  // 2 above: too close, moves to f - 5
        {9, 0, 4},    {20, 30, 15}, // below h
        {49, 20, 44},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delayEstimation_follow(c.f, c.h, 5), c.new_h) << c.f << " " << c.h;
}

TEST(DelayEstimation, CandidateMustBeConfirmed) {
    Estimator d = Make(0.0f);
    const float loud = 1.0f, quiet = 1e-6f;
    struct Step {
        Spectrum m;
        float power;
        int lag_after;
        int result;
    } steps[] = {
        {Lags(20), loud, 0, 0},              // candidate 20
        {Lags(30), loud, 0, 0},              // replaced by 30
        {Lags(20), quiet, 0, 0},             // silent: not counted
        {Lags(0), loud, 0, 0},               // lag 0: never
        {Lags(20, {{5, 0.9f}}), loud, 0, 0}, // not unique
        {Lags(30), loud, 30, -25},           // 30 found twice
        {Lags(33), loud, 30, 0},             // candidate 33
        {Lags(33), loud, 33, 0},             // accepted, 33 - 25 = 8 keeps h
        {Lags(40), loud, 33, 0},
        {Lags(40), loud, 40, -10}, // 40 - 25 > 8: h = 35
        {Lags(3), loud, 40, 0},
        {Lags(3), loud, 3, 35}, // below the margin: h = 0
    };
    int i = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(delayEstimation_decide(d.get(), s.m.data(), s.power), s.result) << "step " << i;
        EXPECT_EQ(delayEstimation_current_lag(d.get()), s.lag_after) << "step " << i;
        ++i;
    }
}

TEST(DelayEstimation, FetchesWrapIntoTheHistory) {
    Estimator d = Make(70.0f); // h = 7
    const int frames = 123;
    for (int t = 0; t < frames; ++t) {
        Spectrum x(AEC_SPECTRUM_FLOATS, 0.0f), l(AEC_SPECTRUM_FLOATS, float(t));
        delayEstimation_process(d.get(), x.data(), l.data());
    }
    const int t = frames - 1, h = 7;
    // The frame a slot holds: the latest frame <= t congruent to e mod 50.
    auto held = [&](int e) { return float(t - (((t - e) % 50) + 50) % 50); };
    struct Fetch {
        int a, b;
    } fetches[] = {{1, 0}, {3, 2}, {0, 0}, {-4, 0}, {-60, 1}, {45, 0}, {200, 7}};
    for (const auto& f : fetches) {
        Spectrum dst(AEC_SPECTRUM_FLOATS, -1.0f);
        delayEstimation_fetch(d.get(), dst.data(), f.a, f.b);
        EXPECT_EQ(dst[0], held(t - h - f.a + f.b)) << f.a << "," << f.b;
        EXPECT_EQ(dst[AEC_SPECTRUM_FLOATS - 1], dst[0]);
    }
    struct FetchBin {
        int a, b, c;
    } bins[] = {{-3, 35, 0}, {-3, 35, 2}, {-49, 12, 48}, {2, 35, 1}, {-1000, 0, 0}};
    for (const auto& f : bins) {
        float dst[2] = {-1.0f, -1.0f};
        delayEstimation_fetch_bin(d.get(), dst, f.a, f.b, 17, f.c);
        EXPECT_EQ(dst[0], held(t - h - f.a - f.b - f.c - 1)) << f.a << "," << f.b << "," << f.c;
    }
}

} // namespace
