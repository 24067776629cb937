// Echo canceller end to end: the microphone high-pass, transparency with a
// silent loudspeaker, the residue-path ramp, creation failures unwinding in
// every module, echo reduction on a far-end-only scene and numerical
// robustness over long runs.
#include "aec.h"
#include "engine_log_capture.h"
#include "lslimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

// Allocation seam: the canceller's modules allocate through _aligned_malloc,
// which this test wraps; fail_after >= 0 lets that many calls succeed and
// fails the next one.
static int fail_after = -1;
extern "C" void* __real__aligned_malloc(size_t size, size_t alignment);
extern "C" void* __wrap__aligned_malloc(size_t size, size_t alignment) {
    if (fail_after == 0)
        return nullptr;
    if (fail_after > 0)
        fail_after--;
    return __real__aligned_malloc(size, alignment);
}

namespace {

constexpr int kFrame = 480;
constexpr int kRate = 48000;
constexpr int kBankDelay = 1056;
constexpr int kLookahead = LSLIMITER_LOOKAHEAD;

// One canceller with its loudspeaker side and limiter, called the way the
// engine calls it.
class Canceller {
public:
    explicit Canceller(int channels, float default_delay_ms = 40.0f)
        : channels_(channels), delay_ms_(default_delay_ms), aec_(aec_create(channels)),
          ls_(lsprocess_create(channels)), lim_(lslimiter_create()),
          delay_(channels, std::vector<float>(kLookahead, 0.0f)), limited_(channels * kFrame) {
        lsprocess_init(ls_);
        aec_init(aec_, ls_);
        lslimiter_init(lim_);
    }
    ~Canceller() {
        aec_free(aec_);
        lsprocess_free(ls_);
        lslimiter_free(lim_);
    }

    // far: channels x 480 samples (channel-major); what the loudspeaker
    // plays is returned in played (the limited, 240-sample delayed frame).
    void Process(const float* far, const float* mic, float* out, float* played = nullptr) {
        const float* in[2] = {far, far + kFrame};
        float* o[2] = {limited_.data(), limited_.data() + kFrame};
        float* d[2] = {delay_[0].data(), delay_[channels_ - 1].data()};
        lslimiter_process(lim_, in, o, d, channels_, echo_gain_, nullptr);
        if (played)
            std::copy(limited_.begin(), limited_.end(), played);
        lsprocess_set_gain(ls_, 1.0f);
        lsprocess_set_input(ls_, limited_.data());
        aec_set_default_delay(aec_, delay_ms_);
        aec_begin_frame(aec_);
        aec_process(aec_, ls_, mic, out);
        echo_gain_ = aec_echo_gain(aec_, ls_);
    }
    aec* get() const { return aec_; }

private:
    int channels_;
    float delay_ms_;
    aec* aec_;
    lsprocess* ls_;
    Lslimiter* lim_;
    std::vector<std::vector<float>> delay_;
    std::vector<float> limited_;
    float echo_gain_ = 0.0f;
};

// Speech-like noise: white noise through a one-pole low-pass, modulated at a
// syllable rate of about 4 Hz with pauses.
std::vector<float> SpeechLike(size_t n, unsigned seed, float level) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(n);
    float lp = 0.0f;
    for (size_t i = 0; i < n; i++) {
        lp = 0.7f * lp + 0.3f * g(rng);
        double t = double(i) / kRate;
        double env =
            std::max(0.0, std::sin(2 * M_PI * 3.7 * t) + 0.3 * std::sin(2 * M_PI * 0.9 * t));
        v[i] = float(level * env * lp);
    }
    return v;
}

// Voiced syllables: harmonics 2..30 of a pitch gliding around 250 Hz (so
// nothing falls under the microphone high-pass), 250 ms on, 100 ms off,
// after one second of faint background noise.
std::vector<float> Voiced(size_t n, unsigned seed, float level) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1e-4f, 1e-4f);
    std::vector<float> v(n);
    double ph = 0;
    for (size_t i = 0; i < n; i++) {
        double t = double(i) / kRate;
        ph += 2 * M_PI * (250 + 60 * std::sin(2 * M_PI * 1.3 * t)) / kRate;
        double x = 0;
        for (int k = 2; k <= 30; k++)
            x += std::sin(k * ph) / k;
        double sp = std::fmod(t, 0.35);
        double env = t < 1.0     ? 0.0
                     : sp < 0.25 ? std::min(1.0, std::min(sp, 0.25 - sp) / 0.01)
                                 : 0.0;
        v[i] = float(level * env * x) + u(rng);
    }
    return v;
}

// Echo path: bulk delay then an exponentially decaying noise tail.
std::vector<float> EchoPath(int delay, float rt60_s, float gain_db, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    int len = int(rt60_s * kRate);
    std::vector<float> h(delay + len, 0.0f);
    double e = 0.0;
    for (int i = 0; i < len; i++) {
        h[delay + i] = g(rng) * float(std::pow(10.0, -3.0 * i / len));
        e += double(h[delay + i]) * h[delay + i];
    }
    float scale = float(std::pow(10.0, gain_db / 20.0) / std::sqrt(e));
    for (int i = 0; i < len; i++)
        h[delay + i] *= scale;
    return h;
}

double Energy(const float* p, size_t n) {
    double e = 0.0;
    for (size_t i = 0; i < n; i++)
        e += double(p[i]) * p[i];
    return e;
}

double Db(double ratio) {
    return 10.0 * std::log10(ratio);
}

// A sine tone, through the canceller with the given loudspeaker channels
// and a silent loudspeaker; returns output/input energy of the last second.
double ToneGainDb(double freq, int channels) {
    Canceller c(channels);
    const int frames = 200;
    std::vector<float> far(channels * kFrame, 0.0f), mic(kFrame), out(kFrame);
    double ein = 0, eout = 0;
    for (int f = 0; f < frames; f++) {
        for (int i = 0; i < kFrame; i++)
            mic[i] = 0.5f * float(std::sin(2 * M_PI * freq * (f * kFrame + i) / kRate));
        c.Process(far.data(), mic.data(), out.data());
        if (f >= frames - 100) {
            ein += Energy(mic.data(), kFrame);
            eout += Energy(out.data(), kFrame);
        }
    }
    return Db(eout / ein);
}

TEST(AecCreate, ChannelRange) {
    for (int ch : {0, 3, -1})
        EXPECT_EQ(aec_create(ch), nullptr) << ch;
    for (int ch : {1, 2}) {
        aec* a = aec_create(ch);
        EXPECT_NE(a, nullptr);
        aec_free(a);
    }
    EXPECT_EQ(lsprocess_create(0), nullptr);
    EXPECT_EQ(lsprocess_create(3), nullptr);
}

// Creates a module with the given arguments and frees it again; true when
// the create succeeded.
template <auto Create, auto Free, auto... Args> bool CreatesAndFrees() {
    auto* object = Create(Args...);
    Free(object);
    return object != nullptr;
}

// Failing each allocation in turn: every create returns NULL and frees what
// it had (LeakSanitizer checks the latter in the sanitizer build).
TEST(AecCreate, EveryAllocationFailureUnwinds) {
    struct Case {
        const char* name;
        bool (*create_and_free)();
    } cases[] = {
        {"aec mono", CreatesAndFrees<aec_create, aec_free, 1>},
        {"aec stereo", CreatesAndFrees<aec_create, aec_free, 2>},
        {"lsprocess", CreatesAndFrees<lsprocess_create, lsprocess_free, 2>},
        {"shell", CreatesAndFrees<shell_create, shell_free>},
        {"noisereduction", CreatesAndFrees<noisereduction_create, noisereduction_free>},
        {"lsexchndl", CreatesAndFrees<lsexchndl_create, lsexchndl_free>},
        {"micexchndl", CreatesAndFrees<micexchndl_create, micexchndl_free>},
        {"lslimiter", CreatesAndFrees<lslimiter_create, lslimiter_free>},
    };
    EngineLogCapture log(AUDIO_LOG_FAILURE);
    for (const Case& c : cases) {
        int n = 0;
        for (;; n++) {
            fail_after = n;
            bool ok = c.create_and_free();
            fail_after = -1;
            if (ok)
                break;
            ASSERT_LT(n, 100) << c.name;
        }
        EXPECT_GE(n, 1) << c.name; // at least one failure point was exercised
    }
    const std::string err = log.Text();
    EXPECT_NE(err.find("shell_create: Could not allocate pShell\n"), std::string::npos);
    EXPECT_NE(err.find("lsprocess_create: Could not allocate delaylines in iram\n"),
              std::string::npos);
    EXPECT_NE(err.find("noisereduction_create: Could not allocate noisereductions buffer\n"),
              std::string::npos);
    EXPECT_NE(err.find("Could not allocate Lslimiter struct\n"), std::string::npos);
}

// With two loudspeaker channels the residue path is off, so what the bank
// does not carry (below bin 1, above 20 kHz) is gone.
// At 20 Hz the high-pass gives about 31 dB and the bank's lowest band edge
// the rest.
TEST(AecHighPass, LowAndHighToneRemovedWithTwoChannels) {
    EXPECT_LT(ToneGainDb(20.0, 2), -48.0);
    EXPECT_LT(ToneGainDb(22000.0, 2), -60.0);
    EXPECT_GT(ToneGainDb(1000.0, 2), -20.0); // an in-band tone is not removed
}

// A silent loudspeaker: the output is the microphone, delayed by the bank.
// (The noise reduction learns the background first, as at a call's start.)
TEST(AecTransparency, SilentLoudspeakerPassesMicrophone) {
    Canceller c(1);
    const int frames = 400;
    auto mic = Voiced(size_t(frames) * kFrame, 7, 0.05f);
    std::vector<float> far(kFrame, 0.0f), out(mic.size());
    for (int f = 0; f < frames; f++)
        c.Process(far.data(), mic.data() + f * kFrame, out.data() + f * kFrame);

    // Cross-correlation over the last two seconds, lags 0..2000.
    const size_t from = size_t(frames - 200) * kFrame, to = mic.size();
    int best = -1;
    double best_v = 0;
    for (int lag = 0; lag <= 2000; lag++) {
        double acc = 0;
        for (size_t i = from; i < to; i++)
            acc += double(out[i]) * mic[i - lag];
        if (acc > best_v)
            best_v = acc, best = lag;
    }
    EXPECT_NEAR(best, kBankDelay, 1); // the high-pass's phase moves it by a sample at most
    double level = Db(Energy(out.data() + from, to - from) /
                      Energy(mic.data() + from - kBankDelay, to - from));
    EXPECT_NEAR(level, 0.0, 1.0);
}

// The residue ring is scaled by a ramp from the previous H to the new one.
TEST(AecShell, GainRampsLinearlyAcrossTheFrame) {
    aec* a = aec_create(1);
    lsprocess* ls = lsprocess_create(1);
    noisereduction* nr = noisereduction_create();
    shell* s = shell_create();
    ASSERT_TRUE(a && ls && nr && s);
    lsprocess_init(ls);
    noisereduction_init(nr);
    shell_init(s, 1);

    // A clean microphone with no loudspeaker drives H up over a few frames.
    std::vector<float> spec(768, 0.0f), g(NR_BINS), z(2 * NR_BINS), ones(kFrame, 1.0f), out(kFrame);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> gains;
    for (int f = 0; f < 12; f++) {
        for (auto& v : spec)
            v = n(rng) * (f % 2 ? 1.0f : 3.0f);
        spec[0] = spec[1] = 0.0f;
        std::vector<float> y(768, 0.0f);
        noisereduction_process(spec.data(), 1.0f, nr, y.data(), g.data(), z.data(), 2.0f);
        shell_write(s, ones.data());
        gains.push_back(shell_update_gain(s, nr, ls));
    }
    for (float h : gains) {
        EXPECT_GE(h, 0.0f);
        EXPECT_LE(h, 1.0f);
    }
    ASSERT_GT(gains.back(), 0.0f);

    // Ones written every frame: the first frame's samples leave the read
    // position after two more frames, scaled by the ramp that started from
    // the previous H. Check one full ramp against the formula.
    shell_init(s, 1);
    noisereduction_init(nr);
    std::vector<float> h_of(8);
    std::vector<std::vector<float>> outs;
    for (int f = 0; f < 8; f++) {
        for (auto& v : spec)
            v = n(rng) * (f % 2 ? 1.0f : 3.0f);
        spec[0] = spec[1] = 0.0f;
        std::vector<float> y(768, 0.0f);
        noisereduction_process(spec.data(), 1.0f, nr, y.data(), g.data(), z.data(), 2.0f);
        shell_write(s, ones.data());
        h_of[f] = shell_update_gain(s, nr, ls);
        std::fill(out.begin(), out.end(), 0.0f);
        shell_add(s, out.data());
        outs.push_back(out);
    }
    // Every ring sample is scaled once, 768 samples after it was written, by
    // the ramp of that frame from the previous H to the new one; it is read
    // 1056 samples after it was written. Frame 5 reads ring indices 1344..1535
    // and 0..287, scaled in frame 4 by ramp steps 192..479, and indices
    // 96..287... that is: samples 0..287 carry frame 4's ramp (steps
    // 192..479), samples 288..479 frame 5's (steps 0..191).
    for (int i = 0; i < 288; i++)
        ASSERT_NEAR(outs[5][i], h_of[3] + (h_of[4] - h_of[3]) * (192 + i) / 480.0f, 1e-5f) << i;
    for (int i = 288; i < kFrame; i++)
        ASSERT_NEAR(outs[5][i], h_of[4] + (h_of[5] - h_of[4]) * (i - 288) / 480.0f, 1e-5f) << i;
    // The last step of a ramp reaches old + (new - old) * 479/480, short of
    // the new gain.
    EXPECT_NEAR(outs[5][287], h_of[3] + (h_of[4] - h_of[3]) * 479.0f / 480.0f, 1e-6f);
    EXPECT_NE(h_of[3], h_of[4]);

    // Two loudspeaker channels: H stays 0 and nothing is added.
    shell_init(s, 2);
    for (int f = 0; f < 6; f++) {
        noisereduction_process(spec.data(), 1.0f, nr, std::vector<float>(768, 0.0f).data(),
                               g.data(), z.data(), 2.0f);
        shell_write(s, ones.data());
        EXPECT_EQ(shell_update_gain(s, nr, ls), 0.0f);
        std::fill(out.begin(), out.end(), 0.0f);
        shell_add(s, out.data());
        if (f >= 2) {
            EXPECT_EQ(Energy(out.data(), kFrame), 0.0);
        }
    }
    shell_free(s);
    noisereduction_free(nr);
    lsprocess_free(ls);
    aec_free(a);
}

// Far-end speech only, through the limiter, a 30 ms bulk delay and a
// decaying room tail: the canceller removes the echo. The threshold is set
// from the measured figure with a margin.
constexpr double kMinErleDb = 20.0;

TEST(AecEndToEnd, FarEndOnlyEchoIsRemoved) {
    const int frames = 600;
    const size_t n = size_t(frames) * kFrame;
    auto far = SpeechLike(n, 11, 0.2f);
    Canceller c(1);
    std::vector<float> played(n), mic(n, 0.0f), out(n);
    auto path = EchoPath(1440, 0.05f, -10.0f, 12);
    // The echo of a frame depends only on what was played before it, so the
    // microphone is built frame by frame as the loudspeaker plays.
    int first = 1440;
    for (int f = 0; f < frames; f++) {
        float* p = played.data() + size_t(f) * kFrame;
        // Echo of this frame: what was played up to now (the bulk delay is
        // longer than a frame, so all of it is already known).
        for (int i = 0; i < kFrame; i++) {
            size_t t = size_t(f) * kFrame + i;
            float acc = 0.0f;
            int kmax = std::min<int>(int(path.size()) - 1, int(t));
            for (int k = first; k <= kmax; k++)
                acc += path[k] * played[t - k];
            mic[t] = acc;
        }
        c.Process(far.data() + size_t(f) * kFrame, mic.data() + size_t(f) * kFrame,
                  out.data() + size_t(f) * kFrame, p);
    }
    const size_t from = n / 2;
    double erle =
        Db(Energy(mic.data() + from - kBankDelay, n - from) / Energy(out.data() + from, n - from));
    std::printf("far-end only ERLE %.1f dB\n", erle);
    EXPECT_GT(erle, kMinErleDb);
}

// Silence, tones, clipped full-scale noise, with one and two loudspeaker
// channels: nothing becomes NaN or infinite over 60 s.
TEST(AecEndToEnd, StaysFiniteOver60Seconds) {
    for (int channels : {1, 2}) {
        Canceller c(channels);
        std::mt19937 rng(channels);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        std::vector<float> far(2 * kFrame), mic(kFrame), out(kFrame);
        bool finite = true;
        for (int f = 0; f < 6000 && finite; f++) {
            int scene = (f / 500) % 4; // 5 s each: silence, tones, clipping, mixed
            for (int i = 0; i < kFrame; i++) {
                double t = double(f * kFrame + i) / kRate;
                float tone = float(0.9 * std::sin(2 * M_PI * 1000 * t));
                float clip = std::clamp(u(rng), -1.0f, 1.0f);
                switch (scene) {
                case 0:
                    far[i] = far[kFrame + i] = mic[i] = 0.0f;
                    break;
                case 1:
                    far[i] = tone;
                    far[kFrame + i] = -tone;
                    mic[i] = 0.5f * tone;
                    break;
                case 2:
                    far[i] = clip;
                    far[kFrame + i] = u(rng);
                    mic[i] = clip;
                    break;
                default:
                    far[i] = u(rng);
                    far[kFrame + i] = 0.0f;
                    mic[i] = f % 2 ? tone : 0.0f;
                    break;
                }
            }
            c.Process(far.data(), mic.data(), out.data());
            for (float v : out)
                finite = finite && std::isfinite(v);
        }
        EXPECT_TRUE(finite) << channels;
    }
}

} // namespace
