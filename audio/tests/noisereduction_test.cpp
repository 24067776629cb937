// Noise reduction: gain bounds, the noise floor, the tracker's modes, the
// suppression under echo and the comfort-noise generator.
#include "noisereduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

class Reducer {
public:
    Reducer() : nr_(noisereduction_create()), g_(NR_BINS), z_(2 * NR_BINS) {
        noisereduction_init(nr_);
    }
    ~Reducer() { noisereduction_free(nr_); }
    void Frame(const std::vector<float>& x, const std::vector<float>& y, float xgain = 1.0f) {
        noisereduction_process(x.data(), xgain, nr_, y.data(), g_.data(), z_.data(), 2.0f);
    }
    noisereduction* nr() const { return nr_; }
    const std::vector<float>& g() const { return g_; }
    const std::vector<float>& z() const { return z_; }

private:
    noisereduction* nr_;
    std::vector<float> g_, z_;
};

// A spectrum of complex Gaussian bins with the given level.
std::vector<float> Noise(std::mt19937& rng, float level) {
    std::normal_distribution<float> n(0.0f, level);
    std::vector<float> v(768);
    for (auto& x : v)
        x = n(rng);
    return v;
}

const std::vector<float> kZero(768, 0.0f);

TEST(NoiseReduction, GainNeverAboveOne) {
    Reducer r;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> lvl(0.0f, 3.0f);
    for (int f = 0; f < 400; f++) {
        auto x = Noise(rng, f % 50 < 25 ? lvl(rng) : 1e-3f);
        auto y = Noise(rng, (f % 7) * 0.3f);
        r.Frame(x, y, (f % 5) * 0.25f);
        for (float g : r.g()) {
            ASSERT_LE(g, 1.0f) << f;
            ASSERT_GE(g, 0.0f) << f;
        }
    }
}

// Stationary noise: the noise estimate tracks it and the gain settles at
// the floor, which is level dependent (-15 dB for faint noise, -6 dB for
// louder noise); comfort noise makes up for what the gain removed.
TEST(NoiseReduction, StationaryNoiseReachesTheFloor) {
    struct {
        float level, floor;
    } cases[] = {{1e-5f, 0.17782794f}, {1e-2f, 0.5011872f}};
    for (auto c : cases) {
        Reducer r;
        std::mt19937 rng(2);
        for (int f = 0; f < 1500; f++)
            r.Frame(Noise(rng, c.level), kZero);
        float floor = noisereduction_floor(r.nr());
        EXPECT_NEAR(floor, c.floor, 0.01f) << c.level;
        double mean = 0;
        for (float g : r.g())
            mean += g;
        mean /= NR_BINS;
        EXPECT_NEAR(mean, floor, 0.05 * floor) << c.level;
        double ez = 0;
        for (float v : r.z())
            ez += double(v) * v;
        EXPECT_GT(ez, 0.0) << c.level;
    }
}

TEST(NoiseReduction, SilenceGivesNoComfortNoiseAndFloorAtMinimum) {
    Reducer r;
    for (int f = 0; f < 1500; f++)
        r.Frame(kZero, kZero);
    EXPECT_NEAR(noisereduction_floor(r.nr()), 0.17782794f, 1e-3f);
    for (float v : r.z())
        ASSERT_LT(std::fabs(v), 1e-15f);
}

TEST(NoiseReduction, TrackerModeSequence) {
    Reducer r;
    std::mt19937 rng(3);
    // Start-up: fast for 60 frames, regardless of the signal.
    for (int f = 0; f < 59; f++) {
        r.Frame(Noise(rng, f % 2 ? 1.0f : 0.1f), kZero);
        ASSERT_TRUE(noisereduction_fast(r.nr())) << f;
    }
    // Then a level that jumps every frame, well above the noise estimate:
    // slow tracking.
    for (int f = 0; f < 40; f++)
        r.Frame(Noise(rng, f % 2 ? 10.0f : 40.0f), kZero);
    EXPECT_FALSE(noisereduction_fast(r.nr()));
    // A steady level for more than 30..42 frames switches to fast.
    int first_fast = -1;
    for (int f = 0; f < 60 && first_fast < 0; f++) {
        r.Frame(Noise(rng, 20.0f), kZero);
        if (noisereduction_fast(r.nr()))
            first_fast = f;
    }
    // The smoothed level first needs a few frames to settle within 1/16.
    EXPECT_GE(first_fast, 29);
    EXPECT_LE(first_fast, 55);
    // One departing frame restarts the count.
    r.Frame(Noise(rng, 80.0f), kZero);
    r.Frame(Noise(rng, 80.0f), kZero);
    EXPECT_FALSE(noisereduction_fast(r.nr()));
}

TEST(NoiseReduction, EchoDetectedMutesAllButComfortNoise) {
    Reducer r;
    std::mt19937 rng(4);
    for (int f = 0; f < 20; f++)
        r.Frame(Noise(rng, 1.0f), kZero, 0.0f);
    for (float g : r.g())
        ASSERT_EQ(g, 0.0f);
    EXPECT_EQ(noisereduction_suppression(r.nr()), 0.0f);
}

TEST(NoiseReduction, EchoExplainedByEstimateIsSuppressed) {
    Reducer r;
    std::mt19937 rng(5);
    for (int f = 0; f < 50; f++) {
        auto x = Noise(rng, 1.0f);
        r.Frame(x, x); // the estimate explains the microphone fully
    }
    for (float g : r.g())
        ASSERT_LT(g, 0.01f);
}

TEST(NoiseReduction, LfsrHasFullPeriod) {
    unsigned s = NR_LFSR_SEED;
    unsigned long steps = 0;
    do {
        s = noisereduction_lfsr_step(s);
        ASSERT_LT(s, 1u << 18);
        ASSERT_NE(s, 0u);
        steps++;
    } while (s != NR_LFSR_SEED && steps < (1ul << 19));
    EXPECT_EQ(steps, (1ul << 18) - 1);
}

} // namespace
