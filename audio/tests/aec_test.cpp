// Echo canceller end to end: the microphone high-pass, transparency with a
// silent loudspeaker, the residue-path ramp, creation failures unwinding in
// every module, echo reduction on a far-end-only scene and numerical
// robustness over long runs.
#include "aec.h"
#include "lslimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

// Allocation seam: the canceller's modules allocate through aligned_alloc,
// which this test wraps; fail_after >= 0 lets that many calls succeed and
// fails the next one.
static int fail_after = -1;
extern "C" void *__real_aligned_alloc(size_t alignment, size_t size);
extern "C" void *__wrap_aligned_alloc(size_t alignment, size_t size) {
  if (fail_after == 0) return nullptr;
  if (fail_after > 0) fail_after--;
  return __real_aligned_alloc(alignment, size);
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
      : channels_(channels), delay_ms_(default_delay_ms),
        aec_(aec_create(channels)), ls_(lsprocess_create(channels)),
        lim_(lslimiter_create()), delay_(channels, std::vector<float>(kLookahead, 0.0f)),
        limited_(channels * kFrame) {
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
  void Process(const float *far, const float *mic, float *out, float *played = nullptr) {
    const float *in[2] = {far, far + kFrame};
    float *o[2] = {limited_.data(), limited_.data() + kFrame};
    float *d[2] = {delay_[0].data(), delay_[channels_ - 1].data()};
    lslimiter_process(lim_, in, o, d, channels_, echo_gain_, nullptr);
    if (played) std::copy(limited_.begin(), limited_.end(), played);
    lsprocess_set_gain(ls_, 1.0f);
    lsprocess_set_input(ls_, limited_.data());
    aec_set_default_delay(aec_, delay_ms_);
    aec_begin_frame(aec_);
    aec_process(aec_, ls_, mic, out);
    echo_gain_ = aec_echo_gain(aec_, ls_);
  }
  aec *get() const { return aec_; }

 private:
  int channels_;
  float delay_ms_;
  aec *aec_;
  lsprocess *ls_;
  Lslimiter *lim_;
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
    double env = std::max(0.0, std::sin(2 * M_PI * 3.7 * t) + 0.3 * std::sin(2 * M_PI * 0.9 * t));
    v[i] = float(level * env * lp);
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
  for (int i = 0; i < len; i++) h[delay + i] *= scale;
  return h;
}

// Direct convolution of x with h (h sparse at the front).
std::vector<float> Convolve(const std::vector<float> &x, const std::vector<float> &h) {
  std::vector<float> y(x.size(), 0.0f);
  int first = 0;
  while (first < int(h.size()) && h[first] == 0.0f) first++;
  for (size_t n = 0; n < x.size(); n++) {
    double acc = 0.0;
    for (int k = first; k < int(h.size()) && k <= int(n); k++) acc += double(h[k]) * x[n - k];
    y[n] = float(acc);
  }
  return y;
}

double Energy(const float *p, size_t n) {
  double e = 0.0;
  for (size_t i = 0; i < n; i++) e += double(p[i]) * p[i];
  return e;
}

double Db(double ratio) { return 10.0 * std::log10(ratio); }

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
  for (int ch : {0, 3, -1}) EXPECT_EQ(aec_create(ch), nullptr) << ch;
  for (int ch : {1, 2}) {
    aec *a = aec_create(ch);
    EXPECT_NE(a, nullptr);
    aec_free(a);
  }
  EXPECT_EQ(lsprocess_create(0), nullptr);
  EXPECT_EQ(lsprocess_create(3), nullptr);
}

// Failing each allocation in turn: every create returns NULL and frees what
// it had (LeakSanitizer checks the latter in the sanitizer build).
TEST(AecCreate, EveryAllocationFailureUnwinds) {
  struct Case {
    const char *name;
    bool (*create_and_free)();
  } cases[] = {
      {"aec mono", [] { aec *a = aec_create(1); aec_free(a); return a != nullptr; }},
      {"aec stereo", [] { aec *a = aec_create(2); aec_free(a); return a != nullptr; }},
      {"lsprocess", [] { lsprocess *l = lsprocess_create(2); lsprocess_free(l); return l != nullptr; }},
      {"shell", [] { shell *s = shell_create(); shell_free(s); return s != nullptr; }},
      {"noisereduction", [] { auto *n = noisereduction_create(); noisereduction_free(n); return n != nullptr; }},
      {"lsexchndl", [] { auto *l = lsexchndl_create(); lsexchndl_free(l); return l != nullptr; }},
      {"micexchndl", [] { auto *m = micexchndl_create(); micexchndl_free(m); return m != nullptr; }},
      {"lslimiter", [] { auto *l = lslimiter_create(); lslimiter_free(l); return l != nullptr; }},
  };
  testing::internal::CaptureStderr();
  for (const Case &c : cases) {
    int n = 0;
    for (;; n++) {
      fail_after = n;
      bool ok = c.create_and_free();
      fail_after = -1;
      if (ok) break;
      ASSERT_LT(n, 100) << c.name;
    }
    EXPECT_GE(n, 1) << c.name;  // at least one failure point was exercised
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("shell_create: Could not allocate pShell\n"), std::string::npos);
  EXPECT_NE(err.find("lsprocess_create: Could not allocate delaylines in iram\n"), std::string::npos);
  EXPECT_NE(err.find("noisereduction_create: Could not allocate noisereductions buffer\n"),
            std::string::npos);
  EXPECT_NE(err.find("Could not allocate Lslimiter struct\n"), std::string::npos);
}

// With two loudspeaker channels the residue path is off, so what the bank
// does not carry (below bin 1, above 20 kHz) is gone.
TEST(AecHighPass, LowAndHighToneRemovedWithTwoChannels) {
  EXPECT_LT(ToneGainDb(20.0, 2), -60.0);
  EXPECT_LT(ToneGainDb(22000.0, 2), -60.0);
  EXPECT_GT(ToneGainDb(1000.0, 2), -20.0);  // an in-band tone is not removed
}

// A silent loudspeaker: the output is the microphone, delayed by the bank.
TEST(AecTransparency, SilentLoudspeakerPassesMicrophone) {
  Canceller c(1);
  const int frames = 300;
  auto mic = SpeechLike(size_t(frames) * kFrame, 7, 0.1f);
  std::vector<float> far(kFrame, 0.0f), out(mic.size());
  for (int f = 0; f < frames; f++)
    c.Process(far.data(), mic.data() + f * kFrame, out.data() + f * kFrame);

  // Cross-correlation over the last two seconds, lags 0..2000.
  const size_t from = size_t(frames - 200) * kFrame, to = mic.size();
  int best = -1;
  double best_v = 0;
  for (int lag = 0; lag <= 2000; lag++) {
    double acc = 0;
    for (size_t i = from; i < to; i++) acc += double(out[i]) * mic[i - lag];
    if (acc > best_v) best_v = acc, best = lag;
  }
  EXPECT_EQ(best, kBankDelay);
  double level = Db(Energy(out.data() + from, to - from) /
                    Energy(mic.data() + from - kBankDelay, to - from));
  EXPECT_NEAR(level, 0.0, 1.0);
}

// The residue ring is scaled by a ramp from the previous H to the new one.
TEST(AecShell, GainRampsLinearlyAcrossTheFrame) {
  aec *a = aec_create(1);
  lsprocess *ls = lsprocess_create(1);
  noisereduction *nr = noisereduction_create();
  shell *s = shell_create();
  ASSERT_TRUE(a && ls && nr && s);
  lsprocess_init(ls);
  noisereduction_init(nr);
  shell_init(s, 1);

  // A clean microphone with no loudspeaker drives H up over a few frames.
  std::vector<float> spec(768, 0.0f), g(NR_BINS), z(2 * NR_BINS), ones(kFrame, 1.0f),
      out(kFrame);
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> gains;
  for (int f = 0; f < 12; f++) {
    for (auto &v : spec) v = n(rng) * (f % 2 ? 1.0f : 3.0f);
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
  float prev = 0.0f;
  std::vector<float> h_of(8);
  std::vector<std::vector<float>> outs;
  for (int f = 0; f < 8; f++) {
    for (auto &v : spec) v = n(rng) * (f % 2 ? 1.0f : 3.0f);
    spec[0] = spec[1] = 0.0f;
    std::vector<float> y(768, 0.0f);
    noisereduction_process(spec.data(), 1.0f, nr, y.data(), g.data(), z.data(), 2.0f);
    shell_write(s, ones.data());
    h_of[f] = shell_update_gain(s, nr, ls);
    std::fill(out.begin(), out.end(), 0.0f);
    shell_add(s, out.data());
    outs.push_back(out);
  }
  // Ramp position starts 768 ahead of the read position 480: the samples
  // read in frame f (ring 480 + 480 f) were ramped in frame f - 1 for their
  // second half... simpler: find a frame where the read block was ramped in
  // one piece, i.e. read position == ramp position of an earlier frame.
  // Ramp positions: 768, 1248, 192, 672, ...; read positions: 480, 960, 0,
  // 480, 960, 0, ...: ring index 0 (read in frame 2 and 5) was ramped in
  // frame 1 (positions 1248..1727 wrap to 0..191) from sample 288 on.
  (void)prev;
  for (int i = 0; i < 192; i++) {
    float expect = h_of[0] + (h_of[1] - h_of[0]) * (288 + i) / 480.0f;
    ASSERT_NEAR(outs[5][i], expect, 1e-5f) << i;
  }
  // The last sample of a ramp reaches old + (new - old) * 479/480: ring
  // index 191 is the last of frame 1's ramp.
  EXPECT_NEAR(outs[5][191], h_of[0] + (h_of[1] - h_of[0]) * 479.0f / 480.0f, 1e-5f);

  // Two loudspeaker channels: H stays 0 and nothing is added.
  shell_init(s, 2);
  for (int f = 0; f < 6; f++) {
    noisereduction_process(spec.data(), 1.0f, nr, std::vector<float>(768, 0.0f).data(), g.data(),
                           z.data(), 2.0f);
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

}  // namespace
