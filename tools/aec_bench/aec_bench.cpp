// aec_bench: runs this echo canceller, the speexdsp canceller with its
// preprocessor and the WebRTC audio processing module (standard and
// extended filter) over the same fixed, seeded scenes, with one and two
// loudspeaker channels, and prints one table: ERLE on far-end-only
// stretches, time to 20 dB ERLE, near-end attenuation in double talk,
// noise-only attenuation, the median processing time per 10 ms frame and
// its ratio to the WebRTC standard filter's. The cancellers take turns
// frame by frame (in rotating order) in one process, so a loaded machine
// slows them alike. Exits 1 when this canceller's figures fall below the
// thresholds recorded below (times are reported, not checked).
//
//   aec_bench [--no-speech]
//
// Where espeak-ng and sox are installed, scenes with synthesised speech are
// added; the summary at the end gives this canceller's cost ratio on them.
#include "aec.h"
#include "lslimiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if AEC_BENCH_SPEEX
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif
#if AEC_BENCH_WEBRTC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

namespace {

// At 48 kHz a frame of 480 samples is 10 ms, which is the frame size that every canceller here is
// given.
constexpr int kRate = 48000;
constexpr int kFrame = 480;
// This is reported as this canceller's output latency, and Evaluate shifts the output back by this
// many samples before measuring it.
constexpr int kBankDelay = 1056;
// Played delays each far-end channel by this many samples, so the echo in the microphone lags the
// far-end signal by this amount on top of the path's own delay.
constexpr int kLimiterDelay = LSLIMITER_LOOKAHEAD;

using Signal = std::vector<float>;

// ---- thresholds for this canceller (from the first measurements, with a
// margin; see the table in the README's audio section) ----------------------
struct Threshold {
    const char* scene;
    double min_erle_db;    // far-end-only ERLE
    double max_converge_s; // time to 20 dB ERLE (negative: not checked)
};
// main matches these entries to scenes by exact name, so a renamed scene is no longer checked; the
// stereo and speech scenes have no entry and are never checked.
const Threshold kThresholds[] = {
    // First measurements: 43.4 dB / 1.8 s, 46.6, 33.4, 40.7, 53.1 / 0.4 s,
    // 43.8 / 2.8 s.
    {"far-end only, RT60 100 ms, -6 dB", 33.0, 3.0},
    {"far-end only, RT60 300 ms, -20 dB", 36.0, -1.0},
    {"far-end + near-end noise", 25.0, -1.0},
    {"double talk", 30.0, -1.0},
    {"echo-path change", 40.0, 1.5},
    {"delay jump +100 ms", 33.0, 4.5},
};

// ---- signals ---------------------------------------------------------------

// Coloured noise with syllable-rate modulation and pauses: a stand-in for
// speech with its level changes.
Signal SpeechLike(size_t n, unsigned seed, float level) {
    // With the same seed the output is always the same. Two cascaded one-pole low-pass filters
    // colour the Gaussian noise, and a 4 Hz half-sine envelope with a random amplitude forms the
    // syllables.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_real_distribution<float> u(0.3f, 1.0f);
    Signal v(n);
    float lp1 = 0, lp2 = 0, amp = u(rng);
    double phase = 0;
    for (size_t i = 0; i < n; i++) {
        lp1 = 0.8f * lp1 + 0.2f * g(rng);
        lp2 = 0.5f * lp2 + 0.5f * lp1;
        double prev = phase;
        phase += 2 * M_PI * 4.0 / kRate;
        // fmod falls when the phase passes a multiple of 2π, so a new amplitude is drawn once per
        // 0.25 s syllable.
        if (std::fmod(prev, 2 * M_PI) > std::fmod(phase, 2 * M_PI))
            amp = u(rng);
        double t = double(i) / kRate;
        // The last 0.35 s of every 1.7 s is silent, for example from 1.35 to 1.7 s and from 3.05
        // to 3.4 s.
        bool pause = std::fmod(t, 1.7) > 1.35;
        // Clamping the sine at zero leaves sound in only the first half of each 0.25 s cycle.
        double env = pause ? 0.0 : amp * std::max(0.0, std::sin(phase));
        v[i] = float(level * env * (lp1 * 0.6f + lp2 * 1.4f));
    }
    return v;
}

Signal WhiteNoise(size_t n, unsigned seed, float rms) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, rms);
    Signal v(n);
    for (auto& x : v)
        x = g(rng);
    return v;
}

// Bulk delay followed by an exponentially decaying noise tail (to -60 dB),
// scaled to the given energy gain.
Signal EchoPath(double delay_s, double rt60_s, double gain_db, unsigned seed) {
    // As an example, delay 0.040 s and rt60 0.100 s give 1920 leading zeros followed by 4800 noise
    // taps. The decay 10^(−3·i/len) reaches about 10^−3, which is −60 dB, at the end of the tail.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    int delay = int(delay_s * kRate), len = int(rt60_s * kRate);
    Signal h(delay + len, 0.0f);
    double e = 0;
    for (int i = 0; i < len; i++) {
        h[delay + i] = g(rng) * float(std::pow(10.0, -3.0 * i / len));
        e += double(h[delay + i]) * h[delay + i];
    }
    // Dividing by √e gives the tail unit energy, and the factor then sets the energy to
    // 10^(gain_db/10); −6 dB, for example, gives a tap energy of about 0.25.
    float s = float(std::pow(10.0, gain_db / 20.0) / std::sqrt(e));
    for (int i = 0; i < len; i++)
        h[delay + i] *= s;
    return h;
}

// This is an in-place iterative radix-2 FFT, so n has to be a power of two, which Convolve makes
// sure of. The bit-reversal permutation comes first, then the butterflies; the inverse transform
// turns the angle round and divides by n.
void Fft(std::vector<std::complex<double>>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double ang = 2 * M_PI / double(len) * (inverse ? 1 : -1);
        std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; k++, w *= wl) {
                auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
    if (inverse)
        for (auto& x : a)
            x /= double(n);
}

Signal Convolve(const Signal& x, const Signal& h) {
    // n is at least x+h, so the circular product equals the linear convolution. For example,
    // 480000 + 6720 samples gives n = 524288. Only the first x.size() samples are kept, and the
    // tail of the echo is dropped.
    size_t n = 1;
    while (n < x.size() + h.size())
        n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t i = 0; i < x.size(); i++)
        a[i] = x[i];
    for (size_t i = 0; i < h.size(); i++)
        b[i] = h[i];
    Fft(a, false);
    Fft(b, false);
    for (size_t i = 0; i < n; i++)
        a[i] *= b[i];
    Fft(a, true);
    Signal y(x.size());
    for (size_t i = 0; i < y.size(); i++)
        y[i] = float(a[i].real());
    return y;
}

// Synthesised speech, 48 kHz float, looped to n samples with short gaps;
// empty when espeak-ng or sox is missing.
Signal Synthesised(const std::string& text, const char* voice, size_t n, float level) {
    // espeak-ng output is piped through sox, which turns it into raw 32-bit float mono at 48 kHz
    // that can be read straight into floats.
    std::string cmd =
        std::string("espeak-ng -v ") + voice + " --stdout \"" + text +
        "\" 2>/dev/null | sox -q -t wav - -t raw -r 48000 -e float -b 32 -c 1 - 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    Signal one;
    float buf[4096];
    size_t got;
    while ((got = fread(buf, sizeof(float), 4096, p)) > 0)
        one.insert(one.end(), buf, buf + got);
    // A failing pipeline, or less than half a second of audio, returns empty, and MakeScenes then
    // leaves out every speech scene.
    if (pclose(p) != 0 || one.size() < size_t(kRate / 2))
        return {};
    // The clip is scaled so that its peak equals level, then repeated with 0.25 s (12000 samples)
    // of silence between copies until n samples are filled.
    float peak = 0;
    for (float v : one)
        peak = std::max(peak, std::fabs(v));
    Signal v(n, 0.0f);
    size_t at = 0;
    while (at < n) {
        for (size_t i = 0; i < one.size() && at < n; i++)
            v[at++] = one[i] * level / peak;
        at += kRate / 4;
    }
    return v;
}

// ---- scenes ----------------------------------------------------------------

struct Range {
    double from, to; // seconds
};

struct Scene {
    std::string name;
    std::vector<Signal> far;  // per loudspeaker channel, what the far end sends (the
                              // loudspeaker plays it 240 samples later)
    Signal near;              // near-end talker alone
    Signal mic;               // echo + near + noise
    std::vector<Range> erle;  // far-end-only stretches for ERLE
    std::vector<Range> dt;    // double talk
    std::vector<Range> noise; // near-end noise only
    double converge_from = 0; // convergence measured from here
    float nominal_delay_ms = 40;
    bool speech = false; // synthesised speech: the scenes the cost target is on
    int channels() const { return int(far.size()); }
};

// The result has the same length as far: it starts with kLimiterDelay zeros, and the last
// kLimiterDelay samples of far are dropped.
Signal Played(const Signal& far) {
    Signal p(far.size(), 0.0f);
    std::copy(far.begin(), far.end() - kLimiterDelay, p.begin() + kLimiterDelay);
    return p;
}

Signal Add(Signal a, const Signal& b) {
    for (size_t i = 0; i < a.size(); i++)
        a[i] += b[i];
    return a;
}

// From at_s onward the samples come from b at the same indices, so b has to be at least as long as
// a.
Signal Splice(const Signal& a, const Signal& b, double at_s) {
    Signal y = a;
    for (size_t i = size_t(at_s * kRate); i < y.size(); i++)
        y[i] = b[i];
    return y;
}

// Only the samples in [from_s, to_s) are kept.
Signal Gate(Signal v, double from_s, double to_s) {
    for (size_t i = 0; i < v.size(); i++) {
        double t = double(i) / kRate;
        if (t < from_s || t >= to_s)
            v[i] = 0.0f;
    }
    return v;
}

// An empty near becomes zeros as long as the first far channel, so Evaluate can always take its
// energy.
Scene Make(const char* name, std::vector<Signal> far, Signal near, Signal mic,
           std::vector<Range> erle, std::vector<Range> dt = {}, std::vector<Range> noise = {},
           double converge_from = 0) {
    Scene c;
    c.name = name;
    c.far = std::move(far);
    c.near = near.empty() ? Signal(c.far[0].size(), 0.0f) : std::move(near);
    c.mic = std::move(mic);
    c.erle = std::move(erle);
    c.dt = std::move(dt);
    c.noise = std::move(noise);
    c.converge_from = converge_from;
    return c;
}

std::vector<Scene> MakeScenes(bool speech) {
    std::vector<Scene> s;
    // These are 480000 and 768000 samples.
    const size_t n10 = 10 * kRate, n16 = 16 * kRate;
    // The path is applied to the delayed loudspeaker signal and not to far, so the microphone
    // hears the limiter delay plus the path's bulk delay.
    auto echo = [](const Signal& far, double delay, double rt60, double db, unsigned seed) {
        return Convolve(Played(far), EchoPath(delay, rt60, db, seed));
    };
    // Two loudspeakers: each with its own path, the second 0.5 ms later.
    auto echo2 = [&](const std::vector<Signal>& far, double rt60, double db, unsigned seed) {
        // The second path uses the next seed, so its shape differs, and its bulk delay is
        // int(0.0405·48000) = 1944 samples, 24 more than the first.
        return Add(echo(far[0], 0.040, rt60, db, seed), echo(far[1], 0.0405, rt60, db, seed + 1));
    };
    // A second channel partly correlated with the first, as stereo material is.
    auto stereo = [](const Signal& first, const Signal& other) {
        Signal second(first.size());
        for (size_t i = 0; i < first.size(); i++)
            second[i] = 0.7f * (i >= 24 ? first[i - 24] : 0.0f) + 0.3f * other[i];
        return std::vector<Signal>{first, second};
    };
    Signal f1 = SpeechLike(n10, 1, 0.2f), f2 = SpeechLike(n10, 3, 0.2f);
    // ERLE is measured only from 5 to 10 s, which leaves the first half of the scene for
    // convergence.
    s.push_back(Make("far-end only, RT60 100 ms, -6 dB", {f1}, {}, echo(f1, 0.040, 0.100, -6, 2),
                     {{5, 10}}));
    s.push_back(Make("far-end only, RT60 300 ms, -20 dB", {f2}, {}, echo(f2, 0.040, 0.300, -20, 4),
                     {{5, 10}}));
    // The far end is active only from 2 to 12 s, so 13 to 16 s holds near-end noise alone;
    // convergence is timed from 2 s.
    Signal f3 = Gate(SpeechLike(n16, 6, 0.2f), 2, 12);
    s.push_back(Make("far-end + near-end noise", {f3}, {},
                     Add(echo(f3, 0.040, 0.200, -10, 7), WhiteNoise(n16, 5, 0.001f)), {{7, 12}}, {},
                     {{13, 16}}, 2));
    // The near talker speaks only from 8 to 16 s, so ERLE is measured from 4 to 8 s and double
    // talk from 9 to 16 s.
    Signal f4 = SpeechLike(n16, 8, 0.2f), n4 = Gate(SpeechLike(n16, 9, 0.1f), 8, 16);
    s.push_back(Make("double talk", {f4}, n4, Add(echo(f4, 0.040, 0.150, -10, 10), n4), {{4, 8}},
                     {{9, 16}}));
    Signal f5 = SpeechLike(n16, 11, 0.2f);
    // At 8 s the echo switches to a different path (seed 13, −8 dB). Convergence is timed from
    // that switch, and ERLE is measured from 12 s on.
    s.push_back(Make("echo-path change", {f5}, {},
                     Splice(echo(f5, 0.040, 0.150, -10, 12), echo(f5, 0.040, 0.150, -8, 13), 8),
                     {{12, 16}}, {}, {}, 8));
    Signal f6 = SpeechLike(n16, 14, 0.2f);
    // Both paths use seed 15, so they have the same shape, and only the bulk delay jumps from 40
    // to 140 ms at 8 s.
    s.push_back(Make("delay jump +100 ms", {f6}, {},
                     Splice(echo(f6, 0.040, 0.150, -10, 15), echo(f6, 0.140, 0.150, -10, 15), 8),
                     {{12, 16}}, {}, {}, 8));
    const auto f7 = stereo(SpeechLike(n16, 18, 0.2f), SpeechLike(n16, 19, 0.2f));
    s.push_back(
        Make("stereo far-end only, RT60 150 ms", f7, {}, echo2(f7, 0.150, -10, 20), {{8, 16}}));
    if (speech) {
        const char* far_text =
            "The quarterly figures are in, and the numbers look better than we expected. "
            "Could you send the summary to everyone before the meeting tomorrow morning?";
        const char* near_text =
            "Yes, I will prepare the slides tonight and share them with the team first thing.";
        Signal far = Synthesised(far_text, "en", n16, 0.2f);
        Signal near = Gate(Synthesised(near_text, "en+f3", n16, 0.1f), 8, 16);
        Signal other = Synthesised(near_text, "en+m3", n16, 0.2f);
        // All three clips have to be synthesised; if any is missing, none of the speech scenes are
        // added.
        if (!far.empty() && !near.empty() && !other.empty()) {
            s.push_back(Make("speech: far-end only", {far}, {}, echo(far, 0.040, 0.150, -10, 16),
                             {{6, 16}}));
            s.push_back(Make("speech: double talk", {far}, near,
                             Add(echo(far, 0.040, 0.150, -10, 17), near), {{4, 8}}, {{9, 16}}));
            const auto sf = stereo(far, other);
            s.push_back(
                Make("stereo speech: far-end only", sf, {}, echo2(sf, 0.150, -10, 21), {{6, 16}}));
            s.push_back(Make("stereo speech: double talk", sf, near,
                             Add(echo2(sf, 0.150, -10, 23), near), {{4, 8}}, {{9, 16}}));
            // Exactly four scenes were pushed just above, and these are the ones marked as speech.
            for (size_t i = s.size() - 4; i < s.size(); i++)
                s[i].speech = true;
        }
    }
    return s;
}

// ---- cancellers ------------------------------------------------------------

// Processes one 480-sample frame: far[c] (as sent by the far end), played[c]
// (what loudspeaker c plays now), mic, out.
class Canceller {
public:
    virtual ~Canceller() = default;
    virtual const char* name() const = 0;
    virtual int latency() const = 0; // output lag behind the microphone, samples
    // far and played always hold two pointers; with one channel RunScene sets both pointers to
    // channel 0.
    virtual void Process(const float* const* far, const float* const* played, const float* mic,
                         float* out) = 0;
};

class Ours : public Canceller {
public:
    // Any failed creation aborts the run. ls_ is initialised before aec_init, which takes it as an
    // argument.
    Ours(int channels, float delay_ms)
        : channels_(channels), delay_ms_(delay_ms), aec_(aec_create(channels)),
          ls_(lsprocess_create(channels)), lim_(lslimiter_create()) {
        if (!aec_ || !ls_ || !lim_)
            std::abort();
        lsprocess_init(ls_);
        aec_init(aec_, ls_);
        lslimiter_init(lim_);
    }
    ~Ours() override {
        aec_free(aec_);
        lsprocess_free(ls_);
        lslimiter_free(lim_);
    }
    const char* name() const override { return "this canceller"; }
    int latency() const override { return kBankDelay; }
    void Process(const float* const* far, const float* const*, const float* mic,
                 float* out) override {
        // With one channel, both output pointers point at limited_ and both delay lines at
        // delay_[0].
        const int last = channels_ - 1;
        float* o[2] = {limited_, limited_ + kFrame * last};
        float* d[2] = {delay_[0], delay_[last]};
        // The limiter gets the far-end frames as sent, together with the echo gain that the
        // canceller reported after the previous frame (0 for the first frame).
        lslimiter_process(lim_, far, o, d, channels_, echo_gain_, scratch_);
        lsprocess_set_gain(ls_, 1.0f);
        // Unlike the other cancellers, this one is given the limited far-end signal, not the
        // played argument.
        lsprocess_set_input(ls_, limited_);
        aec_set_default_delay(aec_, delay_ms_);
        aec_begin_frame(aec_);
        aec_process(aec_, ls_, mic, out);
        // The gain is kept for the next frame's limiter call, so the limiter always works one
        // frame behind the canceller.
        echo_gain_ = aec_echo_gain(aec_, ls_);
    }

private:
    int channels_;
    float delay_ms_;
    aec* aec_;
    lsprocess* ls_;
    Lslimiter* lim_;
    float limited_[2 * kFrame];
    float delay_[2][kLimiterDelay] = {};
    float scratch_[kFrame];
    float echo_gain_ = 0.0f;
};

#if AEC_BENCH_SPEEX
// 250 ms filter (covers the bulk delays and tails of the scenes), with the
// preprocessor's residual-echo and noise suppression.
class Speex : public Canceller {
public:
    explicit Speex(int channels) : channels_(channels) {
        // The filter length of kRate/4 = 12000 samples is 250 ms, with one microphone and one
        // reference per loudspeaker channel.
        echo_ = speex_echo_state_init_mc(kFrame, kRate / 4, 1, channels);
        int rate = kRate;
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        pre_ = speex_preprocess_state_init(kFrame, kRate);
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        int on = 1;
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    }
    ~Speex() override {
        speex_preprocess_state_destroy(pre_);
        speex_echo_state_destroy(echo_);
    }
    const char* name() const override { return "speexdsp + preprocess"; }
    int latency() const override { return 0; }
    void Process(const float* const*, const float* const* played, const float* mic,
                 float* out) override {
        spx_int16_t p[2 * kFrame], m[kFrame], o[kFrame];
        for (int i = 0; i < kFrame; i++) {
            // speexdsp takes the loudspeaker channels interleaved sample by sample, and it uses
            // the played signal as its reference.
            for (int c = 0; c < channels_; c++)
                p[channels_ * i + c] = ToS16(played[c][i]);
            m[i] = ToS16(mic[i]);
        }
        speex_echo_cancellation(echo_, m, p, o);
        speex_preprocess_run(pre_, o);
        for (int i = 0; i < kFrame; i++)
            out[i] = o[i] / 32768.0f;
    }

private:
    static spx_int16_t ToS16(float v) {
        // The upper clamp of 32767/32768 keeps full-scale input at 32767, which fits in int16,
        // rather than 32768.
        return spx_int16_t(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    }
    int channels_;
    SpeexEchoState* echo_;
    SpeexPreprocessState* pre_;
};
#endif

#if AEC_BENCH_WEBRTC
// Full echo canceller (standard or extended filter) in delay-agnostic mode,
// moderate suppression, noise suppression and the high-pass on; the
// scene's nominal delay is reported as the stream delay.
class WebRtc : public Canceller {
public:
    WebRtc(int channels, int delay_ms, bool extended)
        : channels_(channels), delay_ms_(delay_ms), extended_(extended) {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(extended));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        apm_->echo_cancellation()->Enable(true);
        apm_->echo_cancellation()->enable_drift_compensation(false);
        apm_->echo_cancellation()->set_suppression_level(
            webrtc::EchoCancellation::kModerateSuppression);
        apm_->noise_suppression()->Enable(true);
        apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm_->high_pass_filter()->Enable(true);
    }
    const char* name() const override {
        return extended_ ? "webrtc apm, extended filter" : "webrtc apm, standard filter";
    }
    int latency() const override { return 0; }
    void Process(const float* const*, const float* const* played, const float* mic,
                 float* out) override {
        // The reverse stream carries every loudspeaker channel and the capture stream is mono,
        // both at 48 kHz with one 10 ms frame per call.
        webrtc::StreamConfig rc(kRate, size_t(channels_)), sc(kRate, 1);
        float rev[2][kFrame], cap[kFrame];
        float* r[2] = {rev[0], rev[1]};
        // The frames are copied because the module processes them in place and the inputs are
        // const. Each frame goes through the reverse stream before the capture stream, and the
        // stream delay is set again before every ProcessStream call.
        for (int c = 0; c < channels_; c++)
            std::memcpy(rev[c], played[c], sizeof rev[c]);
        std::memcpy(cap, mic, sizeof cap);
        float* cp = cap;
        apm_->ProcessReverseStream(r, rc, rc, r);
        apm_->set_stream_delay_ms(delay_ms_);
        apm_->ProcessStream(&cp, sc, sc, &cp);
        std::memcpy(out, cap, sizeof cap);
    }

private:
    int channels_;
    int delay_ms_;
    bool extended_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
};
#endif

// ---- measurement -----------------------------------------------------------

struct Result {
    // NaN means a figure was not measured, for example a scene without double talk; Fmt prints it
    // as "-".
    double erle = NAN, converge = NAN, dt_att = NAN, noise_att = NAN, us = NAN;
};

// The sum stops at the end of v, so ranges that run past the signal are clipped.
double Energy(const Signal& v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to && i < v.size(); i++)
        e += double(v[i]) * v[i];
    return e;
}

double Db(double r) {
    return 10 * std::log10(r);
}

// Quality figures of one canceller's output over the scene; played: what
// the loudspeakers play (summed).
Result Evaluate(const Scene& s, const Signal& out, int latency, const Signal& played) {
    // The output is shifted earlier by the latency so that it lines up with the microphone, and
    // idx keeps every time within the aligned part of the signal.
    const size_t n = out.size();
    Result r;

    // Output aligned with the microphone.
    const size_t lat = size_t(latency);
    Signal y(n, 0.0f);
    for (size_t i = 0; i + lat < n; i++)
        y[i] = out[i + lat];
    const size_t end = n - lat;
    auto idx = [&](double t) { return std::min(end, size_t(t * kRate)); };

    // Energy of ref over that of the output, in dB, over the ranges.
    auto ratio_db = [&](const Signal& ref, const std::vector<Range>& ranges) {
        if (ranges.empty())
            return double(NAN);
        double er = 0, eo = 0;
        for (const Range& g : ranges) {
            er += Energy(ref, idx(g.from), idx(g.to));
            eo += Energy(y, idx(g.from), idx(g.to));
        }
        // The small constant keeps the ratio finite when the output is silent. ERLE and noise
        // attenuation compare the microphone with the output; double-talk attenuation compares the
        // near talker alone with the output.
        return Db(er / (eo + 1e-20));
    };
    r.erle = ratio_db(s.mic, s.erle);
    r.dt_att = ratio_db(s.near, s.dt);
    r.noise_att = ratio_db(s.mic, s.noise);

    // Time to 20 dB: first 200 ms window (with far-end activity) from which
    // on the ERLE of every active window stays at 20 dB or more for 1 s.
    if (!s.erle.empty()) {
        // Windows are 9600 samples (200 ms) long and run from converge_from to the end of the last
        // ERLE range.
        const size_t w = kRate / 5, start = idx(s.converge_from), stop = idx(s.erle.back().to);
        const double played_mean = Energy(played, 0, n) / double(n);
        std::vector<std::pair<size_t, bool>> ok;
        for (size_t a = start; a + w <= stop; a += w) {
            double m = Energy(s.mic, a, a + w), o = Energy(y, a, a + w),
                   nr = Energy(s.near, a, a + w);
            // Skip a quiet far end and the near talker's windows.
            if (Energy(played, a, a + w) < 0.1 * played_mean * double(w) || nr > 0)
                continue;
            ok.push_back({a, Db(m / (o + 1e-20)) >= 20.0});
        }
        // For each window, j steps over the following passing windows that start within 1 s; the
        // window counts only when no failing window starts within that second. Skipped windows are
        // not in ok, so only active windows are judged. For example, with converge_from at 0, a
        // first such window at 1.8 s gives 1.80. If there is none, the figure stays NaN.
        for (size_t i = 0; i < ok.size(); i++) {
            size_t j = i;
            while (j < ok.size() && ok[j].second && ok[j].first < ok[i].first + kRate)
                j++;
            if (j < ok.size() && ok[j].first < ok[i].first + kRate)
                continue;
            if (!ok[i].second)
                continue;
            r.converge = double(ok[i].first) / kRate - s.converge_from;
            break;
        }
    }
    return r;
}

// With an even count, the median is the mean of the two middle values.
double Median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Runs every canceller over the scene, taking turns frame by frame in an
// order that rotates, and times each call; us is the median per frame.
std::vector<Result> RunScene(const Scene& s, std::vector<std::unique_ptr<Canceller>>& cs) {
    // Only whole frames are processed; 768000 samples, for example, give 1600 frames.
    const size_t n = s.mic.size() / kFrame * kFrame, count = cs.size();
    const int ch = s.channels();
    std::vector<Signal> played;
    Signal played_sum(s.mic.size(), 0.0f);
    for (const Signal& f : s.far) {
        played.push_back(Played(f));
        played_sum = Add(played_sum, played.back());
    }
    std::vector<Signal> out(count, Signal(n));
    std::vector<std::vector<double>> us(count);
    for (size_t f = 0; f < n; f += kFrame) {
        // With one channel, both pointers refer to channel 0, as the cancellers expect.
        const float* far[2] = {&s.far[0][f], &s.far[ch - 1][f]};
        const float* pl[2] = {&played[0][f], &played[ch - 1][f]};
        for (size_t i = 0; i < count; i++) {
            // The order rotates with each frame: with four cancellers, frame 0 runs 0,1,2,3 and
            // frame 1 runs 1,2,3,0. This way no canceller always runs first.
            const size_t k = (f / kFrame + i) % count;
            // Only the Process call itself is timed.
            const auto t0 = std::chrono::steady_clock::now();
            cs[k]->Process(far, pl, &s.mic[f], &out[k][f]);
            const auto t1 = std::chrono::steady_clock::now();
            us[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    std::vector<Result> results;
    for (size_t k = 0; k < count; k++) {
        // Every canceller is judged against the sum of all played channels.
        results.push_back(Evaluate(s, out[k], cs[k]->latency(), played_sum));
        results.back().us = Median(us[k]);
    }
    return results;
}

std::string Fmt(double v, const char* f = "%.1f") {
    if (std::isnan(v))
        return "-";
    char b[32];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

const char kAbout[] =
    "aec_bench: this echo canceller against the speexdsp canceller with its\n"
    "preprocessor and the WebRTC audio processing module (standard and extended\n"
    "filter), on the same fixed, seeded scenes with one and two loudspeaker\n"
    "channels (and synthesised speech where espeak-ng and sox are installed), at\n"
    "48 kHz in 10 ms frames; prints one table: ERLE, time to 20 dB ERLE, near-end\n"
    "attenuation in double talk, noise attenuation, the median time per frame and\n"
    "its ratio to the WebRTC standard filter's. Exits 1 when this canceller's\n"
    "figures fall below the thresholds recorded in aec_bench.cpp.\n";

const char kUsage[] = "usage: aec_bench [--no-speech]   (--no-speech: without the speech scenes)\n";

} // namespace

int main(int argc, char** argv) {
    bool speech = true;
    // This loop runs first, so --help wins over any other argument, even an unknown one.
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "--help")) {
            std::printf("%s\n%s", kAbout, kUsage);
            return 0;
        }
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--no-speech")) {
            speech = false;
        } else {
            std::fprintf(stderr, "aec_bench: unknown argument: %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    auto scenes = MakeScenes(speech);
    std::printf("| scene | canceller | ERLE dB | to 20 dB s | DT near-end att. dB | noise att. dB "
                "| us/frame (median) | x webrtc standard |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    // This canceller's cost ratio on the speech scenes, per channel count.
    std::vector<std::pair<std::string, double>> speech_ratios;
    for (const Scene& s : scenes) {
        std::vector<std::unique_ptr<Canceller>> cs;
        const int ch = s.channels();
        // Every scene gets new cancellers, so no state carries over from one scene to the next.
        // All scenes keep the default nominal delay of 40 ms.
        cs.push_back(std::make_unique<Ours>(ch, s.nominal_delay_ms));
#if AEC_BENCH_SPEEX
        cs.push_back(std::make_unique<Speex>(ch));
#endif
#if AEC_BENCH_WEBRTC
        // The index of the standard-filter instance is recorded so that its time per frame can
        // serve as the reference.
        const size_t standard = cs.size();
        cs.push_back(std::make_unique<WebRtc>(ch, int(s.nominal_delay_ms), false));
        cs.push_back(std::make_unique<WebRtc>(ch, int(s.nominal_delay_ms), true));
#endif
        const std::vector<Result> rs = RunScene(s, cs);
        // Without WebRTC the reference stays NaN, so every ratio prints as "-" and the speech
        // summary shows only "-".
        double reference = NAN;
#if AEC_BENCH_WEBRTC
        reference = rs[standard].us;
#endif
        for (size_t k = 0; k < cs.size(); k++) {
            const Result& r = rs[k];
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", s.name.c_str(),
                        cs[k]->name(), Fmt(r.erle).c_str(), Fmt(r.converge, "%.2f").c_str(),
                        Fmt(r.dt_att).c_str(), Fmt(r.noise_att).c_str(), Fmt(r.us, "%.0f").c_str(),
                        Fmt(r.us / reference, "%.2f").c_str());
            // Only the first canceller, this one, is recorded for the speech summary and checked
            // against the thresholds.
            if (k != 0)
                continue;
            if (s.speech)
                speech_ratios.push_back({s.name, r.us / reference});
            for (const Threshold& t : kThresholds) {
                if (s.name != t.scene)
                    continue;
                // The negated comparison counts a NaN ERLE as a failure.
                if (!(r.erle >= t.min_erle_db)) {
                    std::fprintf(stderr, "below threshold: %s: ERLE %.1f dB < %.1f dB\n", t.scene,
                                 r.erle, t.min_erle_db);
                    failures++;
                }
                // A negative limit skips this check, and a convergence time that was never reached
                // (NaN) fails it.
                if (t.max_converge_s >= 0 && !(r.converge <= t.max_converge_s)) {
                    std::fprintf(stderr, "below threshold: %s: 20 dB after %s s > %.1f s\n",
                                 t.scene, Fmt(r.converge, "%.2f").c_str(), t.max_converge_s);
                    failures++;
                }
            }
        }
        // Each scene's rows are flushed as soon as they are printed, so progress shows on long
        // runs.
        std::fflush(stdout);
    }
    if (!speech_ratios.empty()) {
        std::printf("\nThis canceller's median cost per frame over the WebRTC standard filter's, "
                    "speech scenes:");
        for (const auto& [name, ratio] : speech_ratios)
            std::printf(" %s %s;", name.c_str(), Fmt(ratio, "%.2f").c_str());
        std::printf("\n");
    }
    // Exit status 1 means that at least one ERLE or convergence check failed; times per frame
    // never affect the exit status.
    return failures ? 1 : 0;
}
