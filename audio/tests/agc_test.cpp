// Microphone AGC, its engine wrapper, and the level meter with DC removal.
#include "agc.h"
#include "agc_control.h"
#include "engine_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

float Block(AgcState& st, float level) {
    float gain = 1.0f;
    agc_process(&st, 1, &level, &gain, AGC_VARIANT_MIC, 0);
    return gain;
}

} // namespace

TEST(Agc, FirstBlockWorkedExample) {
    AgcState st;
    agc_init(&st);
    // F = N = 0.01; F < 8N is noise: hold 64, R = 4F, gain 3.314 before the
    // noise rule, and F - 4N < 0 brings it back to 1.0.
    EXPECT_EQ(Block(st, 0.01f), 1.0f);
    EXPECT_FLOAT_EQ(st.fast_level, 0.01f);
    EXPECT_FLOAT_EQ(st.noise_level, 0.01f);
    EXPECT_EQ(st.hold, 64);
    EXPECT_FLOAT_EQ(st.speech_level, 0.009429931640625f);
    EXPECT_EQ(st.agc_gain, 1.0f);
    const float b = 0.743835f * st.speech_level + 0.0049591064453125f;
    EXPECT_NEAR(0.0396728515625f / std::max(0.176788f * 0.04f, b), 3.314f, 0.001f);
}

TEST(Agc, SilenceChangesNothing) {
    AgcState st, before;
    agc_init(&st);
    Block(st, 0.02f);
    before = st;
    EXPECT_EQ(Block(st, 0.0f), 1.0f);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
}

TEST(Agc, HoldCountsDownAndGainConverges) {
    AgcState st;
    agc_init(&st);
    for (int i = 0; i < 20; i++)
        Block(st, 0.001f); // noise floor
    EXPECT_EQ(st.hold, 64);
    const float speech = 0.1f;
    for (int i = 0; i < 63; i++)
        Block(st, speech);
    EXPECT_EQ(st.hold, 1);
    Block(st, speech);
    EXPECT_EQ(st.hold, 0);
    float gain = 0.0f;
    for (int i = 0; i < 3000; i++)
        gain = Block(st, speech);
    EXPECT_NEAR(st.speech_level, speech, 1e-4f);
    EXPECT_NEAR(gain, 0.0396728515625f / (0.743835f * speech + 0.0049591064453125f), 1e-3f);
}

TEST(Agc, QuietSpeechIsRaisedAndDisabledLeavesGain) {
    AgcState st;
    agc_init(&st);
    for (int i = 0; i < 20; i++)
        Block(st, 0.0002f);
    float gain = 0.0f;
    for (int i = 0; i < 100; i++)
        gain = Block(st, 0.005f);
    EXPECT_GT(gain, 1.5f);

    st.enabled = 0;
    float io = 0.5f;
    const float level = 0.005f;
    agc_process(&st, 1, &level, &io, AGC_VARIANT_MIC, 0);
    EXPECT_EQ(io, 0.5f);
    EXPECT_EQ(st.agc_gain, 1.0f);
    // only the microphone variant is provided
    st.enabled = 1;
    AgcState copy = st;
    agc_process(&st, 1, &level, &io, AGC_VARIANT_NETWORK, 0);
    EXPECT_EQ(std::memcmp(&st, &copy, sizeof st), 0);
}

TEST(AgcControl, ScalesTheBlockByTheGain) {
    AgcControl agc;
    std::vector<float> block(480);
    for (int round = 0; round < 3000; round++) {
        for (int i = 0; i < 480; i++)
            block[i] = (i % 2 ? 0.1f : -0.1f) * (round < 20 ? 0.01f : 1.0f);
        agc.Process(block.data(), 480);
    }
    const float expected = 0.0396728515625f / (0.743835f * 0.1f + 0.0049591064453125f);
    EXPECT_NEAR(agc.gain(), expected, 1e-3f);
    EXPECT_NEAR(block[1], 0.1f * agc.gain(), 1e-6f);
    // The level covers exactly the samples given: a block of 5 (an exact
    // allocation, so a read past it would be caught).
    std::vector<float> five(5, 0.1f);
    agc.Process(five.data(), 5);
    EXPECT_NEAR(agc.state().fast_level, 0.1f, 1e-6f);
}

TEST(LevelDc, ConstantOffsetDecaysWithoutSteps) {
    LevelDcState st;
    level_dc_init(&st, 480);
    std::vector<float> block(480);
    float last = 0.0f;
    for (int k = 1; k <= 200; k++) {
        std::fill(block.begin(), block.end(), 0.1f);
        int flags[2] = {0, 0};
        float level = -1.0f;
        findLevelAndDcRemove(&st, 1, &level, flags, block.data(), true, nullptr);
        EXPECT_EQ(flags[0], 1);
        // the estimate approaches 0.1 by 0.4 % of the rest per block
        ASSERT_NEAR(st.dc[0], 0.1f * (1.0f - std::pow(0.996f, (float)k)), 1e-6f) << k;
        // the ramp joins the previous block's end without a step
        if (k > 1) {
            ASSERT_NEAR(block[0], last, 1e-6f) << k;
        }
        for (int i = 1; i < 480; i++)
            ASSERT_LE(std::fabs(block[i] - block[i - 1]), 1e-6f);
        last = block[479];
        EXPECT_NEAR(level, std::fabs(block[240]), 1e-3f);
    }
}

TEST(LevelDc, ChannelsFlagsAndErrors) {
    LevelDcState st;
    level_dc_init(&st, 4);
    // Two channels, interleaved as separate buffers; the first already
    // processed keeps its samples.
    float left[4] = {1, 1, 1, 1}, right[4] = {0.5f, -0.5f, 0.5f, -0.5f};
    st.dc[0] = st.dc[1] = 0.2f;
    int flags[2] = {1, 0};
    float levels[2];
    findLevelAndDcRemove(&st, 2, levels, flags, left, false, right);
    EXPECT_EQ(left[0], 1.0f);
    EXPECT_FLOAT_EQ(right[3], -0.5f - 0.2f);
    EXPECT_EQ(flags[1], 1);
    EXPECT_FLOAT_EQ(levels[0], 1.0f);

    // Both processed: only measured, signal untouched.
    findLevelAndDcRemove(&st, 2, levels, flags, left, false, right);
    EXPECT_FLOAT_EQ(levels[1], 0.525f); // the ramp 0.05 .. 0.2 came off

    // Planar: channel 1 follows channel 0.
    float planar[8] = {0, 0, 0, 0, 0.25f, 0.25f, -0.25f, -0.25f};
    int fresh[2] = {0, 0};
    level_dc_init(&st, 4);
    findLevelAndDcRemove(&st, 2, levels, fresh, planar, true, nullptr);
    EXPECT_FLOAT_EQ(levels[1], 0.25f);

    struct Case {
        bool flagged;
        const char* message;
    } cases[] = {{false, "findLevelAndDcRemove: err, channels = 3\n"},
                 {true, "findlevel: err, channels = 3\n"}};
    for (const Case& c : cases) {
        int f[2] = {c.flagged, c.flagged};
        float one[4] = {0.5f, 0.5f, 0.5f, 0.5f};
        EngineLogCapture log(AUDIO_LOG_FAILURE);
        findLevelAndDcRemove(&st, 3, levels, f, one, true, nullptr);
        EXPECT_EQ(log.Text(), c.message);
        EXPECT_FLOAT_EQ(levels[0], 0.5f); // treated as one channel
    }
}
