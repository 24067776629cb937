// The level detector on its own: the level curve over the power ratio, the
// noise floor's slow climb under a steady signal and its fall in silence,
// smoothing fast up and slow down, disabling, and frames that are short or
// not finite.
#include "vad_level_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr float kFloor0 = 0.003052f;
constexpr float kFloorMin = 0.001923f;
constexpr float kFloorMax = 0.06104f;
constexpr double kScale = 0.000005821;

struct Deleter {
    void operator()(VadLevelDetector* d) const { vad_level_detector_free(d); }
};
using Detector = std::unique_ptr<VadLevelDetector, Deleter>;

Detector Enabled() {
    Detector d(vad_level_detector_create());
    vad_level_detector_enable(d.get());
    return d;
}

// A frame of 480 equal samples, so that the power is value^2.
std::vector<float> Constant(double value) {
    return std::vector<float>(480, static_cast<float>(value));
}

unsigned Update(VadLevelDetector* d, const std::vector<float>& frame) {
    vad_level_detector_process(d, frame.data(), static_cast<unsigned>(frame.size()));
    return vad_level_detector_level(d);
}

// A first frame above the initial floor leaves the floor where it is, so
// the ratio is (power - 2 floor^2) / scale.
TEST(VadLevelDetector, LevelOverThePowerRatio) {
    const struct {
        double ratio;
        unsigned level;
    } cases[] = {{0.5, 0},     {2.0, 14},    {10.0, 45},    {50.0, 76},
                 {2000.0, 96}, {5000.0, 98}, {20000.0, 99}, {1e9, 99}};
    for (const auto& c : cases) {
        Detector d = Enabled();
        const double power = c.ratio * kScale + 2.0 * kFloor0 * kFloor0;
        EXPECT_EQ(Update(d.get(), Constant(std::sqrt(power))), c.level) << c.ratio;
        EXPECT_EQ(vad_level_detector_floor(d.get()), kFloor0) << c.ratio;
    }
    Detector d = Enabled();
    EXPECT_EQ(Update(d.get(), Constant(0.0)), 0u);
}

// Under a steady signal the floor climbs one step of 6.25 % (plus a little)
// on the 11th frame and every 10th after, up to its maximum, so the level of
// a constant signal sinks.
TEST(VadLevelDetector, FloorClimbsUnderASteadySignal) {
    Detector d = Enabled();
    const std::vector<float> loud = Constant(0.5);
    float floor = kFloor0;
    for (int k = 1; k <= 1000; k++) {
        Update(d.get(), loud);
        if (k >= 11 && (k - 11) % 10 == 0)
            floor = std::min(kFloorMax,
                             static_cast<float>(static_cast<double>(floor * 1.0625f) + 0.00000763));
        ASSERT_EQ(vad_level_detector_floor(d.get()), floor) << k;
    }
    EXPECT_EQ(floor, kFloorMax);

    Detector quiet = Enabled();
    const std::vector<float> steady = Constant(0.035);
    const unsigned first = Update(quiet.get(), steady);
    for (int k = 0; k < 1000; k++)
        Update(quiet.get(), steady);
    EXPECT_GT(first, 85u);
    EXPECT_EQ(vad_level_detector_level(quiet.get()), 0u);
}

// In silence the floor falls a 32nd of the way to the amplitude per frame
// and stops at its minimum.
TEST(VadLevelDetector, FloorFallsInSilenceToItsMinimum) {
    Detector d = Enabled();
    float floor = kFloor0;
    for (int k = 0; k < 300; k++) {
        Update(d.get(), Constant(0.0));
        floor = std::max(kFloorMin, floor + (kFloorMin - floor) * 0.03125f);
        ASSERT_EQ(vad_level_detector_floor(d.get()), floor) << k;
        ASSERT_EQ(vad_level_detector_level(d.get()), 0u);
    }
    EXPECT_NEAR(vad_level_detector_floor(d.get()), kFloorMin, 1e-6);
}

// The smoothed level goes a fifth of the way up and a fortieth of the way
// down per frame, toward the mean of the last two raw levels.
TEST(VadLevelDetector, SmoothingRisesFastAndFallsSlowly) {
    Detector d = Enabled();
    const std::vector<float> loud = Constant(0.5);
    std::vector<unsigned> rise;
    for (int k = 0; k < 4; k++) {
        Update(d.get(), loud);
        rise.push_back(vad_level_detector_smoothed_level(d.get()));
    }
    EXPECT_EQ(rise, (std::vector<unsigned>{10, 28, 42, 53}));
    for (int k = 0; k < 200; k++) {
        Update(d.get(), loud);
        vad_level_detector_smoothed_level(d.get());
    }
    std::vector<unsigned> fall;
    for (int k = 0; k < 2; k++) {
        Update(d.get(), Constant(0.0));
        fall.push_back(vad_level_detector_smoothed_level(d.get()));
    }
    EXPECT_EQ(fall, (std::vector<unsigned>{98, 95}));
}

TEST(VadLevelDetector, DisabledUpdatesClearTheLevel) {
    Detector d = Enabled();
    EXPECT_EQ(Update(d.get(), Constant(0.5)), 99u);
    vad_level_detector_disable(d.get());
    EXPECT_FALSE(vad_level_detector_is_enabled(d.get()));
    EXPECT_EQ(Update(d.get(), Constant(0.5)), 0u);
    EXPECT_EQ(vad_level_detector_power(d.get()), 0.0f);
    // Both raw levels are 0 now, so smoothing heads down.
    EXPECT_EQ(vad_level_detector_smoothed_level(d.get()), 0u);
}

TEST(VadLevelDetector, ConstantLevelSetAndClear) {
    Detector d = Enabled();
    EXPECT_FALSE(vad_level_detector_has_const_level(d.get()));
    vad_level_detector_set_const_level(d.get(), 50);
    EXPECT_TRUE(vad_level_detector_has_const_level(d.get()));
    EXPECT_EQ(vad_level_detector_const_level(d.get()), 50);
    vad_level_detector_clear_const_level(d.get());
    EXPECT_FALSE(vad_level_detector_has_const_level(d.get()));
    EXPECT_EQ(vad_level_detector_const_level(d.get()), 0);
}

// Frames shorter than 480 samples are measured over their length; samples
// that are not finite count as silence, so the state stays usable.
TEST(VadLevelDetector, ShortAndNonFiniteFrames) {
    Detector d = Enabled();
    const std::vector<float> loud = Constant(0.5);
    vad_level_detector_process(d.get(), loud.data(), 100);
    EXPECT_FLOAT_EQ(vad_level_detector_power(d.get()), 0.25f);
    vad_level_detector_process(d.get(), nullptr, 0);
    EXPECT_EQ(vad_level_detector_power(d.get()), 0.0f);
    EXPECT_EQ(vad_level_detector_level(d.get()), 0u);

    for (float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> frame = Constant(0.5);
        frame[0] = bad;
        Update(d.get(), frame);
        EXPECT_TRUE(std::isfinite(vad_level_detector_floor(d.get()))) << bad;
        EXPECT_EQ(vad_level_detector_level(d.get()), 99u) << bad;
        EXPECT_EQ(Update(d.get(), Constant(bad)), 0u) << bad;
    }
}

} // namespace
