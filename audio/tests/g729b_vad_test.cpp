// The G.729 Annex B detector on its own: the Levinson-Durbin recursion on a
// known second-order process, line spectral pairs, the frame counter, the
// comfort-noise payload, the entry points' refusals, and per-frame decision
// agreement with libbcg729's detector on synthesised speech in noise.
#include "dravon_ipp_vad.h"
#include "g729b_vad.h"
#include "gst_test_env.h"
#include "vad_signals.h"

extern "C" {
#include <bcg729/encoder.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct VadDeleter {
    void operator()(G729bVad* v) const { g729b_vad_free(v); }
};
using Vad = std::unique_ptr<G729bVad, VadDeleter>;

// x(n) = 1.2 x(n-1) - 0.6 x(n-2) + e(n): A(z) = 1 - 1.2 z^-1 + 0.6 z^-2.
constexpr double kA1 = -1.2, kA2 = 0.6;

TEST(G729bLevinson, RecoversASecondOrderProcess) {
    // Normalised autocorrelation from the Yule-Walker equations.
    float r[G729B_ORDER + 1];
    double rho[G729B_ORDER + 1] = {1.0, -kA1 / (1.0 + kA2)};
    for (int k = 2; k <= G729B_ORDER; k++)
        rho[k] = -kA1 * rho[k - 1] - kA2 * rho[k - 2];
    for (int k = 0; k <= G729B_ORDER; k++)
        r[k] = static_cast<float>(rho[k]);
    float a[G729B_ORDER + 1];
    float k[G729B_ORDER];
    ASSERT_EQ(g729b_levinson(r, a, k), 0);
    EXPECT_FLOAT_EQ(a[0], 1.0f);
    EXPECT_NEAR(a[1], kA1, 1e-5);
    EXPECT_NEAR(a[2], kA2, 1e-5);
    EXPECT_NEAR(k[0], -0.75, 1e-5); // -r(1) / r(0)
    EXPECT_NEAR(k[1], kA2, 1e-5);
    for (int i = 3; i <= G729B_ORDER; i++) {
        EXPECT_NEAR(a[i], 0.0, 1e-5) << i;
        EXPECT_NEAR(k[i - 1], 0.0, 1e-5) << i;
    }
}

TEST(G729bLevinson, RefusesUnstableInput) {
    const struct {
        const char* what;
        float r[G729B_ORDER + 1];
    } cases[] = {
        {"zero energy", {0.0f}},
        {"negative energy", {-1.0f, 0.5f}},
        {"perfectly predictable",
         {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
        {"not positive definite", {1.0f, 0.9f, -0.9f}},
    };
    for (const auto& c : cases) {
        float a[G729B_ORDER + 1], k[G729B_ORDER];
        EXPECT_EQ(g729b_levinson(c.r, a, k), -1) << c.what;
    }
}

// The process generated and analysed frame by frame: the detector's
// reflection coefficients come close to the process's (the window and the
// lag window bias them a little).
TEST(G729bLevinson, DetectorFindsTheProcessInItsFrames) {
    std::vector<float> e = WhiteNoise(100 * kG729Frame, 1000.0, 3);
    std::vector<int16_t> x(e.size());
    double x1 = 0.0, x2 = 0.0;
    for (size_t n = 0; n < e.size(); n++) {
        const double v = e[n] - kA1 * x1 - kA2 * x2;
        x2 = x1;
        x1 = v;
        x[n] = static_cast<int16_t>(std::lrint(v));
    }
    Vad vad(g729b_vad_create());
    double k1 = 0.0, k2 = 0.0, rest = 0.0;
    int frames = 0;
    for (size_t f = 0; f < e.size() / kG729Frame; f++) {
        g729b_vad_process(vad.get(), &x[f * kG729Frame]);
        if (f < 3)
            continue; // the history is still filling
        const float* k = g729b_vad_reflection(vad.get());
        k1 += k[0];
        k2 += k[1];
        for (int i = 2; i < G729B_ORDER; i++)
            rest = std::max(rest, std::fabs(double(k[i])));
        frames++;
    }
    EXPECT_NEAR(k1 / frames, -0.75, 0.03);
    EXPECT_NEAR(k2 / frames, kA2, 0.05);
    EXPECT_LT(rest, 0.3);
}

// The pairs of a filter lie in (-1, 1) in decreasing order; a filter without
// ten roots is refused.
TEST(G729bLsp, PairsAreOrderedCosines) {
    const float ar2[G729B_ORDER + 1] = {1.0f, float(kA1), float(kA2)};
    const float flat[G729B_ORDER + 1] = {1.0f};
    for (const float* a : {ar2, flat}) {
        float lsp[G729B_ORDER];
        ASSERT_EQ(g729b_lpc_to_lsp(a, lsp), 0);
        for (int i = 0; i < G729B_ORDER; i++) {
            EXPECT_LT(std::fabs(lsp[i]), 1.0f);
            if (i > 0) {
                EXPECT_LT(lsp[i], lsp[i - 1]);
            }
        }
    }
    // A flat filter's frequencies are equally spaced: pi i / 11.
    float lsp[G729B_ORDER];
    ASSERT_EQ(g729b_lpc_to_lsp(flat, lsp), 0);
    for (int i = 0; i < G729B_ORDER; i++)
        EXPECT_NEAR(std::acos(lsp[i]), M_PI * (i + 1) / 11.0, 0.01) << i;
    const float unstable[G729B_ORDER + 1] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                             0.0f, 0.0f, 0.0f, 0.0f, 2.0f};
    EXPECT_EQ(g729b_lpc_to_lsp(unstable, lsp), -1);
}

TEST(G729bVad, FrameCounterWrapsTo256) {
    Vad vad(g729b_vad_create());
    const std::vector<int16_t> frame(kG729Frame, 100);
    for (int i = 0; i < 32767; i++)
        g729b_vad_process(vad.get(), frame.data());
    EXPECT_EQ(g729b_vad_frame_count(vad.get()), 32767);
    g729b_vad_process(vad.get(), frame.data());
    EXPECT_EQ(g729b_vad_frame_count(vad.get()), 256);
}

struct ObjectDeleter {
    uint8_t* payload = nullptr;
    void operator()(struct DravonIPPVAD_G729FP* o) const { DravonIPPVAD_G729FP_Free(o, payload); }
};

struct Detector {
    Detector() {
        struct DravonIPPVAD_G729FP* o = nullptr;
        uint8_t* p = nullptr;
        EXPECT_EQ(DravonIPPVAD_G729FP_Init(0, &o, &p), DRAVON_VAD_OK);
        obj = std::unique_ptr<struct DravonIPPVAD_G729FP, ObjectDeleter>(o, ObjectDeleter{p});
        payload = p;
    }
    std::unique_ptr<struct DravonIPPVAD_G729FP, ObjectDeleter> obj;
    uint8_t* payload;
};

TEST(DravonIPPVAD, EntryPointsRefuseBadArguments) {
    Detector d;
    const std::vector<int16_t> frame(kG729Frame, 0);
    int result = 7;
    int type = 0;
    EXPECT_EQ(DravonIPPG729FPVAD(nullptr, frame.data(), d.payload, &type),
              DRAVON_VAD_NULL_ARGUMENT);
    EXPECT_EQ(type, DRAVON_VAD_FRAME_SPEECH);
    EXPECT_EQ(DravonIPPG729FPVAD(d.obj.get(), nullptr, d.payload, &type), DRAVON_VAD_NULL_ARGUMENT);
    EXPECT_EQ(DravonIPPG729FPVAD(d.obj.get(), frame.data(), nullptr, &type),
              DRAVON_VAD_NULL_ARGUMENT);
    EXPECT_EQ(DravonIPPG729FPVAD(d.obj.get(), frame.data(), d.payload, nullptr),
              DRAVON_VAD_NULL_ARGUMENT);
    EXPECT_EQ(DravonIPPVAD_G729FP(0, d.obj.get(), frame.data(), d.payload, nullptr),
              DRAVON_VAD_NULL_ARGUMENT);
    EXPECT_EQ(DravonIPPVAD_G729FP(1, d.obj.get(), frame.data(), d.payload, &result),
              DRAVON_VAD_BAD_MODE);
    EXPECT_EQ(result, 0);

    // An object that was never initialised.
    alignas(16) unsigned char garbage[64] = {};
    EXPECT_EQ(DravonIPPG729FPVAD(reinterpret_cast<struct DravonIPPVAD_G729FP*>(garbage),
                                 frame.data(), d.payload, &type),
              DRAVON_VAD_BAD_OBJECT);

    struct DravonIPPVAD_G729FP* o = reinterpret_cast<struct DravonIPPVAD_G729FP*>(1);
    uint8_t* p = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(DravonIPPVAD_G729FP_Init(2, &o, &p), DRAVON_VAD_BAD_MODE);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DravonIPPVAD_G729FP_Init(0, nullptr, &p), DRAVON_VAD_NULL_ARGUMENT);
}

// For every noise frame the payload holds 80 minus the rounded noise energy
// and each reflection coefficient k as 127 + trunc(127.00775 k); speech
// frames leave it alone.
TEST(DravonIPPVAD, ComfortNoisePayloadFormat) {
    Detector d;
    Vad twin(g729b_vad_create());
    const std::vector<float> clean = SpeechLikeBursts(20, 100, 150, 2, 0.5f);
    const std::vector<float> x = MixAtSnr(clean, 25.0, 5);
    std::vector<uint8_t> last(d.payload, d.payload + DRAVON_VAD_CN_FRAME_SIZE);
    int noise = 0, speech = 0;
    for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
        const std::vector<int16_t> frame = DetectorFrame(&x[b]);
        int result = -1;
        ASSERT_EQ(DravonIPPVAD_G729FP(0, d.obj.get(), frame.data(), d.payload, &result),
                  DRAVON_VAD_OK);
        const int marker = g729b_vad_process(twin.get(), frame.data());
        ASSERT_EQ(result, marker == G729B_NOISE ? 1 : 0) << b / kBlock;
        std::vector<uint8_t> now(d.payload, d.payload + DRAVON_VAD_CN_FRAME_SIZE);
        if (result == 0) {
            EXPECT_EQ(now, last) << b / kBlock;
            speech++;
            continue;
        }
        noise++;
        std::vector<uint8_t> expected(DRAVON_VAD_CN_FRAME_SIZE);
        const float e = g729b_vad_noise_energy(twin.get());
        expected[0] = static_cast<uint8_t>(80 - static_cast<int>(std::floor(e + 0.5f)));
        const float* k = g729b_vad_reflection(twin.get());
        for (int i = 0; i < G729B_ORDER; i++)
            expected[1 + i] = static_cast<uint8_t>(127 + static_cast<int>(127.00775f * k[i]));
        EXPECT_EQ(now, expected) << b / kBlock;
        last = now;
    }
    EXPECT_GT(noise, 100);
    EXPECT_GT(speech, 100);
}

// libbcg729's encoder with its detector on: 10 bytes for a speech frame, 2 or
// 0 for noise.
std::vector<bool> ReferenceDecisions(const std::vector<float>& x) {
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(1);
    std::vector<bool> voice;
    for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
        const std::vector<int16_t> frame = DetectorFrame(&x[b]);
        uint8_t bits[10];
        uint8_t length = 0;
        bcg729Encoder(enc, frame.data(), bits, &length);
        voice.push_back(length == 10);
    }
    closeBcg729EncoderChannel(enc);
    return voice;
}

std::vector<bool> OurDecisions(const std::vector<float>& x) {
    Detector d;
    std::vector<bool> voice;
    for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
        const std::vector<int16_t> frame = DetectorFrame(&x[b]);
        int result = -1;
        DravonIPPVAD_G729FP(0, d.obj.get(), frame.data(), d.payload, &result);
        voice.push_back(result == 0);
    }
    return voice;
}

// Two sentences with pauses, in white noise: the share of frames (after the
// detectors' 1.3 s start-up) on which both decide alike, and how many of the
// speech frames each keeps and of the pause frames each drops. libbcg729
// adds the later hangover and drops the last smoothing stage and the
// spectral test of the noise update; it keeps more speech at low SNR and
// drops far fewer pause frames, which bounds the agreement. Measured (SNR:
// agreement, speech kept, pause dropped): 20 dB 0.861, 0.969, 0.947; 10 dB
// 0.742, 0.719, 1.000; 5 dB 0.521, 0.458, 0.995.
TEST(G729bAgreement, DecisionsAgreeWithLibbcg729) {
    InitGstForTests();
    const std::vector<float> one = SynthesisedSpeech(
        "The meeting starts at nine. Please call me back when you have a moment.", 0.5f);
    if (one.empty())
        GTEST_SKIP() << "espeak-ng is not installed";
    const std::vector<float> clean = WithPauses(one, 150, 100, 2);
    const std::vector<bool> active = ActiveBlocks(clean);

    const struct {
        double snr_db;
        double min_agreement;
        double min_speech_kept;
        double min_pause_dropped;
    } cases[] = {{20.0, 0.80, 0.90, 0.85}, {10.0, 0.65, 0.60, 0.90}, {5.0, 0.45, 0.38, 0.90}};
    for (const auto& c : cases) {
        const std::vector<float> x = MixAtSnr(clean, c.snr_db, 11);
        const std::vector<bool> ours = OurDecisions(x);
        const std::vector<bool> ref = ReferenceDecisions(x);
        ASSERT_EQ(ours.size(), ref.size());
        int agree = 0, frames = 0, speech = 0, kept = 0, ref_kept = 0, pause = 0, dropped = 0,
            ref_dropped = 0;
        for (size_t k = 130; k < ours.size(); k++) {
            frames++;
            agree += ours[k] == ref[k];
            if (active[k]) {
                speech++;
                kept += ours[k];
                ref_kept += ref[k];
            } else {
                pause++;
                dropped += !ours[k];
                ref_dropped += !ref[k];
            }
        }
        const double agreement = double(agree) / frames;
        const double speech_kept = double(kept) / speech;
        const double pause_dropped = double(dropped) / pause;
        std::printf("SNR %2.0f dB: agreement %.3f; speech kept %.3f (libbcg729 %.3f); pause "
                    "dropped %.3f (libbcg729 %.3f)\n",
                    c.snr_db, agreement, speech_kept, double(ref_kept) / speech, pause_dropped,
                    double(ref_dropped) / pause);
        EXPECT_GE(agreement, c.min_agreement) << c.snr_db;
        EXPECT_GE(speech_kept, c.min_speech_kept) << c.snr_db;
        EXPECT_GE(pause_dropped, c.min_pause_dropped) << c.snr_db;
    }
}

} // namespace
