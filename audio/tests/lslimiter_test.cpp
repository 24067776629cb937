// Loudspeaker limiter: bound, look-ahead, threshold and gain dynamics.
#include "lslimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Samples per channel in one call to lslimiter_process. Every buffer and every expected index in
// this file is counted in these frames.
constexpr int kFrame = 480;

// Owns one limiter state for a test. It also keeps one 240-sample buffer per channel, which every
// lslimiter_process call gets as its fourth argument, so whatever the limiter leaves there carries
// over from frame to frame.
struct Limiter {
    explicit Limiter(int channels = 1)
        : lim(lslimiter_create()), channels(channels), delay(channels, std::vector<float>(240)) {
        // The state is initialised once, right after creation. The destructor frees it with
        // lslimiter_free.
        lslimiter_init(lim);
    }
    ~Limiter() { lslimiter_free(lim); }
    // in and out channel-major, channels x 480.
    void Frame(const float* in, float* out, float echo_gain = 0.0f) {
        // Fixed tables of eight pointers give each channel its own view into the channel-major
        // blocks: channel c starts at c x 480 in both in and out.
        const float* i[8];
        float *o[8], *d[8];
        for (int c = 0; c < channels; c++) {
            i[c] = in + c * kFrame;
            o[c] = out + c * kFrame;
            d[c] = delay[c].data();
        }
        lslimiter_process(lim, i, o, d, channels, echo_gain, nullptr);
    }
    Lslimiter* lim;
    int channels;
    std::vector<std::vector<float>> delay;
};

TEST(Limiter, ThresholdTable) {
    Limiter l;
    struct {
        float echo_gain, threshold;
    } cases[] = {{0.0f, 0.89f}, {0.5f, 0.89f}, {1.0f, 0.6f}, {2.0f, 0.3f}, {100.0f, 0.006f}};
    for (auto c : cases)
        EXPECT_NEAR(lslimiter_threshold(l.lim, c.echo_gain), c.threshold, 1e-6f) << c.echo_gain;
}

TEST(Limiter, ImpulseComesOut240SamplesLater) {
    struct {
        int at, frame, index;
    } cases[] = {{0, 0, 240}, {300, 1, 60}, {239, 0, 479}, {479, 1, 239}};
    for (auto c : cases) {
        Limiter l;
        std::vector<float> in(kFrame, 0.0f), out(kFrame);
        in[c.at] = 0.1f; // below the threshold: gain stays 1
        for (int f = 0; f < 2; f++) {
            l.Frame(in.data(), out.data());
            for (int i = 0; i < kFrame; i++)
                EXPECT_EQ(out[i], (f == c.frame && i == c.index) ? 0.1f : 0.0f)
                    << "impulse " << c.at << " frame " << f << " sample " << i;
            // Only the first frame carries the impulse. The second frame is silent, so a sample
            // still held in the delay buffer must come out there and nowhere else.
            std::fill(in.begin(), in.end(), 0.0f);
        }
    }
}

TEST(Limiter, FullScaleNeverExceedsBoundAndRecovers) {
    Limiter l(2);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    std::vector<float> in(2 * kFrame), out(2 * kFrame);
    float peak = 0.0f;
    for (int f = 0; f < 50; f++) {
        for (auto& v : in)
            v = f < 25 ? u(rng) : (f < 30 ? 1.0f : 0.01f);
        l.Frame(in.data(), out.data(), f % 3 ? 0.0f : 2.0f);
        for (float v : out)
            peak = std::max(peak, std::fabs(v));
    }
    // The peak is taken over all 50 frames and both channels, so not one output sample may exceed
    // 1.0, even with inputs of 4.0.
    EXPECT_LE(peak, 1.0f);
    // A full-scale step: the gain falls toward b / env.
    Limiter s;
    std::vector<float> one(kFrame, 1.0f), o(kFrame);
    // Four full-scale frames, 1920 samples, let the gain settle near 0.89, the threshold the table
    // gives for echo gain 0.
    for (int f = 0; f < 4; f++)
        s.Frame(one.data(), o.data());
    EXPECT_NEAR(lslimiter_gain(s.lim), 0.89f, 1e-3f);
    // A last, higher peak restarts the hold: for 1200 samples the envelope
    // stays and the gain keeps falling even though the input is quiet.
    one.back() = 1.5f;
    s.Frame(one.data(), o.data());
    std::vector<float> quiet(kFrame, 0.01f);
    s.Frame(quiet.data(), o.data());
    s.Frame(quiet.data(), o.data());
    EXPECT_LT(lslimiter_gain(s.lim), 0.62f);
    // After two quiet frames the gain must lie between 0.89 / 1.5 = 0.593 and 0.62: still falling,
    // but not yet at the new target.
    EXPECT_GT(lslimiter_gain(s.lim), 0.89f / 1.5f);
    // Sixty quiet frames, 28800 samples, run well past the 1200-sample hold, so the gain must
    // climb back above 0.99.
    for (int f = 0; f < 60; f++)
        s.Frame(quiet.data(), o.data());
    EXPECT_GT(lslimiter_gain(s.lim), 0.99f);
}

TEST(Limiter, InPlaceMatchesSeparateBuffers) {
    Limiter a, b;
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> in(kFrame), out(kFrame), inplace(kFrame);
    for (int f = 0; f < 5; f++) {
        for (auto& v : in)
            v = u(rng);
        for (size_t i = 0; i < in.size(); i++)
            inplace[i] = in[i];
        a.Frame(in.data(), out.data());
        // Limiter b reads and writes the same buffer, and its output must equal a's bit for bit.
        // Processing therefore has to read each input sample before it writes that slot, or the
        // two outputs would differ.
        b.Frame(inplace.data(), inplace.data());
        ASSERT_EQ(out, inplace) << f;
    }
}

TEST(Limiter, ChannelsOutOfRangeWriteNothing) {
    Lslimiter* lim = lslimiter_create();
    lslimiter_init(lim);
    std::vector<float> in(kFrame, 0.5f), out(kFrame, 7.0f), d(240);
    const float* i[1] = {in.data()};
    float *o[1] = {out.data()}, *dd[1] = {d.data()};
    // Channel counts 0 and 9 are both refused. The output was preset to 7.0, and neither call may
    // touch it.
    lslimiter_process(lim, i, o, dd, 0, 0.0f, nullptr);
    lslimiter_process(lim, i, o, dd, 9, 0.0f, nullptr);
    EXPECT_EQ(out, std::vector<float>(kFrame, 7.0f));
    lslimiter_free(lim);
}

} // namespace
