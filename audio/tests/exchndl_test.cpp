// Exchange handling: the exchange gain follows whether the residual still
// correlates with the loudspeaker band.
#include "exchndl.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

struct Exchange {
    explicit Exchange(int channels) : channels(channels), mic(micexchndl_create()) {
        for (int c = 0; c < channels; c++) {
            ls[c] = lsexchndl_create();
            lsexchndl_init(ls[c]);
        }
        micexchndl_init(mic, channels);
    }
    ~Exchange() {
        for (int c = 0; c < channels; c++)
            lsexchndl_free(ls[c]);
        micexchndl_free(mic);
    }
    // One frame: loudspeaker spectra per channel, microphone x, estimate y.
    float Frame(const std::vector<float>* l, const std::vector<float>& x,
                const std::vector<float>& y) {
        for (int c = 0; c < channels; c++)
            lsexchndl_process(ls[c], l[c].data(), 1.0f);
        const lsexchndl* h[2] = {ls[0], ls[1]};
        micexchndl_process(h, mic, x.data(), y.data());
        return micexchndl_gain(mic);
    }
    int channels;
    lsexchndl* ls[2] = {nullptr, nullptr};
    micexchndl* mic;
};

std::vector<float> Random(std::mt19937& rng, float level) {
    std::normal_distribution<float> n(0.0f, level);
    std::vector<float> v(768);
    for (auto& x : v)
        x = n(rng);
    return v;
}

TEST(Exchange, StartsOpenAndSilentLoudspeakerKeepsItOpen) {
    Exchange e(1);
    EXPECT_EQ(micexchndl_gain(e.mic), 1.0f);
    std::mt19937 rng(1);
    std::vector<float> silent[1] = {std::vector<float>(768, 0.0f)}, zero(768, 0.0f);
    for (int f = 0; f < 20; f++)
        EXPECT_EQ(e.Frame(silent, Random(rng, 1.0f), zero), 1.0f);
}

TEST(Exchange, EchoInResidualClosesThenRecovers) {
    Exchange e(1);
    std::mt19937 rng(2);
    std::vector<float> zero(768, 0.0f);
    // Full echo: the microphone is the loudspeaker, nothing estimated.
    const float expect[] = {0.75f, 0.5625f, 0.421875f};
    for (int f = 0; f < 3; f++) {
        std::vector<float> l[1] = {Random(rng, 1.0f)};
        EXPECT_FLOAT_EQ(e.Frame(l, l[0], zero), expect[f]) << f;
    }
    for (int f = 0; f < 20; f++) {
        std::vector<float> l[1] = {Random(rng, 1.0f)};
        e.Frame(l, l[0], zero);
    }
    EXPECT_LT(micexchndl_gain(e.mic), 0.01f);
    // Echo fully estimated: the residual is zero. Once the smoothed
    // correlations have decayed the decisions are clean again and the gain
    // recovers: 1 - x shrinks by 0.75 per clean frame.
    float prev = micexchndl_gain(e.mic);
    for (int f = 0; f < 100; f++) {
        std::vector<float> l[1] = {Random(rng, 1.0f)};
        float x = e.Frame(l, l[0], l[0]);
        if (x > prev) {
            EXPECT_NEAR(1.0f - x, 0.75f * (1.0f - prev), 1e-6f);
        }
        prev = x;
    }
    EXPECT_GT(prev, 0.99f);
}

TEST(Exchange, UncorrelatedNearEndStaysOpen) {
    Exchange e(1);
    std::mt19937 rng(3);
    std::vector<float> zero(768, 0.0f);
    // The smoothed energies and correlations start from zero and settle at
    // different rates, which reads as echo for a while; after that an
    // unrelated microphone leaves the path open.
    int closed = 0;
    for (int f = 0; f < 160; f++) {
        std::vector<float> l[1] = {Random(rng, 1.0f)};
        float x = e.Frame(l, Random(rng, 1.0f), zero);
        if (f >= 60 && x < 0.9f)
            closed++;
    }
    EXPECT_LT(closed, 5);
}

TEST(Exchange, EchoFromEitherChannelIsEnough) {
    for (int echo_channel : {0, 1}) {
        Exchange e(2);
        std::mt19937 rng(4 + echo_channel);
        std::vector<float> zero(768, 0.0f);
        for (int f = 0; f < 5; f++) {
            std::vector<float> l[2] = {Random(rng, 1.0f), Random(rng, 1.0f)};
            e.Frame(l, l[echo_channel], zero);
        }
        EXPECT_LT(micexchndl_gain(e.mic), 0.3f) << echo_channel;
    }
}

} // namespace
