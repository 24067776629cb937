// Echo compensator: convergence on synthetic per-bin echo paths, the band
// decisions, delay shifts, narrowband robustness and the echo gain.
#include "echocomp_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using cf = std::complex<float>;
constexpr int kBins = AEC_PROCESSED_BINS;
constexpr int kHist = 64; // loudspeaker frames kept by the fixture

struct EcDeleter {
    void operator()(echocomp* ec) const { echocomp_free(ec); }
};
using EcPtr = std::unique_ptr<echocomp, EcDeleter>;

// A compensator with its own loudspeaker delay lines.
struct Compensator {
    explicit Compensator(int channels) : ec(echocomp_create(channels)) {
        for (auto& d : lines)
            d.assign(ECHOCOMP_BUFFER_FLOATS, 0.0f);
        float* ptrs[2] = {lines[0].data(), lines[1].data()};
        echocomp_init(ec.get(), ptrs);
    }
    echocomp* get() const { return ec.get(); }
    echocomp* operator->() const { return ec.get(); }
    cf tap(const float* buf, int b, int k) const {
        const float* p = buf + 2 * (ec->offset[b] + k);
        return {p[0], p[1]};
    }
    EcPtr ec;
    std::vector<float> lines[2];
};

bool AllFinite(const float* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(p[i]))
            return false;
    return true;
}

// Per-bin echo fixture: random complex loudspeaker spectra; the microphone
// is a known FIR across frames of them in every bin, plus optional near-end
// talk.
class EchoFixture {
public:
    explicit EchoFixture(int channels = 1, unsigned seed = 1)
        : comp_(channels), channels_(channels), rng_(seed) {
        for (auto& h : hist_)
            h.assign(kHist * AEC_SPECTRUM_FLOATS, 0.0f);
        NewEchoPath();
    }

    // Echo onset at tap 5 (where the delay estimation puts it), decaying by
    // 0.7 per tap within the bin's filter length.
    void NewEchoPath() {
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (int c = 0; c < 2; c++)
            for (int b = 0; b < kBins; b++)
                for (int k = 0; k < kPathTaps; k++)
                    path_[c][b][k] =
                        k < kOnset || k >= comp_->taps[b]
                            ? cf{}
                            : cf{n(rng_), n(rng_)} * 0.4f * std::pow(0.7f, float(k - kOnset));
    }

    // One frame; returns the echo return loss enhancement in dB of the echo
    // (near-end talk excluded from both sides).
    double Step(float near_end = 0.0f) {
        std::normal_distribution<float> n(0.0f, 1.0f);
        const int slot = frame_ % kHist;
        std::vector<float> x(2 * kBins), echo(2 * kBins), y(2 * kBins);
        for (int c = 0; c < channels_; c++) {
            float* l = &hist_[c][slot * AEC_SPECTRUM_FLOATS];
            for (int i = 0; i < AEC_SPECTRUM_FLOATS; i++)
                l[i] = n(rng_);
        }
        for (int b = 0; b < kBins; b++) {
            cf e{};
            for (int c = 0; c < channels_; c++)
                for (int k = 0; k < kPathTaps && k <= frame_; k++) {
                    const float* l = &hist_[c][((frame_ - k) % kHist) * AEC_SPECTRUM_FLOATS];
                    e += path_[c][b][k] * cf{l[2 * b + 2], l[2 * b + 3]};
                }
            echo[2 * b] = e.real();
            echo[2 * b + 1] = e.imag();
            x[2 * b] = e.real() + near_end * n(rng_);
            x[2 * b + 1] = e.imag() + near_end * n(rng_);
        }
        const float* l0 = &hist_[0][slot * AEC_SPECTRUM_FLOATS];
        if (channels_ == 1)
            echocomp_process(comp_.get(), l0, y.data(), x.data(), 1.0f);
        else
            echocomp_process_stereo(comp_.get(), l0, &hist_[1][slot * AEC_SPECTRUM_FLOATS],
                                    y.data(), x.data(), 1.0f);
        frame_++;
        double pe = 0, pr = 0;
        for (int i = 0; i < 2 * kBins; i++) {
            pe += double(echo[i]) * echo[i];
            pr += double(echo[i] - y[i]) * (echo[i] - y[i]);
        }
        return 10.0 * std::log10(pe / (pr + 1e-30));
    }

    // Mean ERLE (in power) over the next n frames.
    double Erle(int n, float near_end = 0.0f) {
        double s = 0;
        for (int i = 0; i < n; i++)
            s += std::pow(10.0, -Step(near_end) / 10.0);
        return -10.0 * std::log10(s / n);
    }

    // Frames until the ERLE over 5 frames exceeds `db`, or -1 within `limit`.
    int FramesTo(double db, int limit) {
        for (int f = 0; f < limit; f += 5)
            if (Erle(5) > db)
                return f + 5;
        return -1;
    }

    Compensator& comp() { return comp_; }

private:
    static constexpr int kOnset = 5, kPathTaps = 20;
    Compensator comp_;
    int channels_;
    std::mt19937 rng_;
    std::vector<float> hist_[2];
    cf path_[2][kBins][kPathTaps];
    int frame_ = 0;
};

// ---- layout ---------------------------------------------------------------

TEST(EchocompLayout, BinsFiltersAndBands) {
    Compensator comp(1);
    int slots = 0;
    for (int b = 0; b < kBins; b++) {
        EXPECT_EQ(comp->offset[b], slots) << b;
        slots += comp->taps[b] + 1;
    }
    EXPECT_EQ(slots, ECHOCOMP_SLOTS);
    EXPECT_LE(2 * slots, ECHOCOMP_BUFFER_FLOATS);
    EXPECT_EQ(comp->taps[0], 34);
    EXPECT_EQ(comp->taps[8], 33);
    EXPECT_EQ(comp->taps[271], 12);
    EXPECT_EQ(comp->taps[319], 11);
    EXPECT_FLOAT_EQ(comp->da->decay[15], 0.95f);
    EXPECT_FLOAT_EQ(comp->da->decay[16], 0.94f);
    EXPECT_FLOAT_EQ(comp->da->decay[319], 0.69f);

    // The bands hold roughly equal numbers of coefficient floats.
    const short* edges;
    ASSERT_EQ(echocomp_bands(comp.get(), &edges), 8);
    int lo = 1 << 30, hi = 0;
    for (int i = 0; i < 8; i++) {
        int floats = 2 * (comp->offset[edges[i + 1] - 1] + comp->taps[edges[i + 1] - 1] + 1 -
                          comp->offset[edges[i]]);
        lo = std::min(lo, floats);
        hi = std::max(hi, floats);
    }
    EXPECT_EQ(lo, 1444);
    EXPECT_EQ(hi, 1846);

    Compensator stereo(2);
    ASSERT_EQ(echocomp_bands(stereo.get(), &edges), 15);
    for (int channels : {0, 3})
        EXPECT_EQ(echocomp_create(channels), nullptr);
    EXPECT_EQ(edges[15], kBins);

    // The initial gain normalises the tap weights to t_b.
    std::vector<float> w(ECHOCOMP_MAX_TAPS);
    for (int b : {0, 100, 319}) {
        echocomp_tap_weights(comp.get(), 0, b, w.data());
        float s = 0;
        for (int k = 0; k < comp->taps[b]; k++)
            s += w[k];
        EXPECT_NEAR(s, comp->taps[b], 1e-3f * comp->taps[b]) << b;
    }
}

// ---- convergence ------------------------------------------------------------

TEST(EchocompConvergence, SilentLoudspeakerGivesNoEstimate) {
    Compensator comp(1);
    std::vector<float> l0(AEC_SPECTRUM_FLOATS, 0.0f), x(2 * kBins), y(2 * kBins, 1.0f);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int f = 0; f < 50; f++) {
        for (auto& v : x)
            v = n(rng);
        echocomp_process(comp.get(), l0.data(), y.data(), x.data(), 1.0f);
        for (float v : y)
            ASSERT_EQ(v, 0.0f);
    }
    for (int b = 0; b < kBins; b++) {
        EXPECT_GE(comp->p0[b], 1e-5f);
        EXPECT_GE(comp->p1[b], 1e-5f);
    }
    for (int i = 0; i < ECHOCOMP_BUFFER_FLOATS; i++) {
        ASSERT_EQ(comp->adapt[0][i], 0.0f);
        ASSERT_EQ(comp->fixed[0][i], 0.0f);
    }
}

TEST(EchocompConvergence, ErleRisesAndRecoversAfterPathChange) {
    EchoFixture fx;
    const int first = fx.FramesTo(30.0, 400);
    ASSERT_GT(first, 0) << "no convergence";
    EXPECT_GT(fx.Erle(20), 30.0);

    fx.NewEchoPath();
    EXPECT_LT(fx.Erle(2), 10.0);
    EXPECT_GT(fx.FramesTo(30.0, 400), 0) << "no re-convergence";
    // The fixed filter took over the good estimate: echo gain input present.
    EXPECT_GT(fx.comp()->coef_max, 0.0f);
}

TEST(EchocompConvergence, DoubleTalkBurstKeepsErle) {
    EchoFixture fx;
    ASSERT_GT(fx.FramesTo(30.0, 400), 0);
    fx.Erle(100);
    const double before = fx.Erle(20);
    // 30 frames of near-end talk about as loud as the echo.
    fx.Erle(30, 1.0f);
    const double after = fx.Erle(10);
    EXPECT_GT(after, before - 3.0) << "before " << before << " dB, after " << after << " dB";
}

TEST(EchocompConvergence, StereoNlmsConverges) {
    EchoFixture fx(2);
    EXPECT_GT(fx.FramesTo(20.0, 600), 0);
}

// ---- band decision ----------------------------------------------------------

struct DecisionCase {
    const char* name;
    float lx, lf, la, mix;
    int code;
    float mix_after, lf_after, la_after;
};

void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

class EchocompDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(EchocompDecision, CodesLevelsAndMixWeight) {
    const DecisionCase& c = GetParam();
    Compensator comp(1);
    echocomp* ec = comp.get();
    const int band = 2, lo = 55, hi = 86;
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> x(2 * kBins);
    for (auto& v : x)
        v = n(rng);
    for (int b = lo; b < hi; b++) {
        const int o = 2 * ec->offset[b];
        for (int k = 0; k < 2 * (ec->taps[b] + 1); k++) {
            ec->adapt[0][o + k] = n(rng);
            ec->fixed[0][o + k] = n(rng);
            comp.lines[0][o + k] = n(rng);
        }
        for (int i : {2 * b, 2 * b + 1}) {
            ec->est_a[i] = n(rng);
            ec->est_f[i] = n(rng);
            ec->err_a[i] = x[i] - ec->est_a[i];
            ec->err_f[i] = x[i] - ec->est_f[i];
            ec->pend[i] = n(rng);
            ec->pend_fixed[i] = n(rng);
        }
    }
    const std::vector<float> adapt(ec->adapt[0], ec->adapt[0] + ECHOCOMP_BUFFER_FLOATS);
    const std::vector<float> fixed(ec->fixed[0], ec->fixed[0] + ECHOCOMP_BUFFER_FLOATS);
    const std::vector<float> est_a(ec->est_a, ec->est_a + 2 * kBins);
    const std::vector<float> est_f(ec->est_f, ec->est_f + 2 * kBins);
    const std::vector<float> pend(ec->pend, ec->pend + 2 * kBins);
    ec->lev_x[band] = c.lx;
    ec->lev_f[band] = c.lf;
    ec->lev_a[band] = c.la;
    ec->mix[band] = c.mix;

    EXPECT_EQ(echocomp_decide(ec, band, x.data()), c.code);
    EXPECT_EQ(ec->decision[band], c.code);
    EXPECT_FLOAT_EQ(ec->mix[band], c.mix_after);
    EXPECT_FLOAT_EQ(ec->lev_f[band], c.lf_after);
    EXPECT_FLOAT_EQ(ec->lev_a[band], c.la_after);
    EXPECT_FLOAT_EQ(ec->lev_x[band], c.lx);

    // Neighbouring bands are untouched.
    for (int b : {lo - 1, hi}) {
        EXPECT_EQ(comp.tap(ec->adapt[0], b, 0), comp.tap(adapt.data(), b, 0));
        EXPECT_EQ(comp.tap(ec->fixed[0], b, 0), comp.tap(fixed.data(), b, 0));
    }
    const int b = lo + 3;
    const cf d1 = comp.tap(comp.lines[0].data(), b, 1);
    const cf d2 = comp.tap(comp.lines[0].data(), b, 2);
    const cf v_before{est_a[2 * b], est_a[2 * b + 1]};
    const cf w_before{est_f[2 * b], est_f[2 * b + 1]};
    const cf v{ec->est_a[2 * b], ec->est_a[2 * b + 1]}, w{ec->est_f[2 * b], ec->est_f[2 * b + 1]};
    const cf k{ec->err_a[2 * b], ec->err_a[2 * b + 1]}, j{ec->err_f[2 * b], ec->err_f[2 * b + 1]};
    const cf xb{x[2 * b], x[2 * b + 1]};
    // Copy weights: profile entries 0 and 2 times the bin's gain.
    const float g = ec->da->gain[0][b];
    const float w0 = ec->da->prof_b[0][0] * g, w1 = ec->da->prof_b[0][2] * g;
    switch (c.code) {
    case ECHOCOMP_RESET:
        for (int t = 0; t < ec->taps[b]; t++)
            EXPECT_EQ(comp.tap(ec->adapt[0], b, t), cf{});
        EXPECT_EQ(cf(ec->pend[2 * b], ec->pend[2 * b + 1]), cf{});
        EXPECT_EQ(v, cf{});
        EXPECT_EQ(k, xb);
        EXPECT_EQ(w, w_before);
        break;
    case ECHOCOMP_FIXED_TO_ADAPT: {
        const cf wp{ec->pend_fixed[2 * b], ec->pend_fixed[2 * b + 1]};
        EXPECT_LT(std::abs(comp.tap(ec->adapt[0], b, 0) -
                           (comp.tap(fixed.data(), b, 0) - w0 * wp * std::conj(d1))),
                  1e-5f);
        EXPECT_LT(std::abs(comp.tap(ec->adapt[0], b, 1) -
                           (comp.tap(fixed.data(), b, 1) - w1 * wp * std::conj(d2))),
                  1e-5f);
        EXPECT_EQ(cf(ec->pend[2 * b], ec->pend[2 * b + 1]), cf{});
        EXPECT_EQ(v, w_before);
        EXPECT_EQ(k, j);
        break;
    }
    case ECHOCOMP_ADAPT_TO_FIXED: {
        const cf z{pend[2 * b], pend[2 * b + 1]};
        EXPECT_LT(std::abs(comp.tap(ec->fixed[0], b, 0) -
                           (comp.tap(adapt.data(), b, 0) + w0 * z * std::conj(d1))),
                  1e-5f);
        EXPECT_LT(std::abs(comp.tap(ec->fixed[0], b, 1) -
                           (comp.tap(adapt.data(), b, 1) + w1 * z * std::conj(d2))),
                  1e-5f);
        EXPECT_EQ(w, v_before);
        EXPECT_EQ(j, k);
        break;
    }
    default:
        for (int i = 0; i < ECHOCOMP_BUFFER_FLOATS; i++) {
            ASSERT_EQ(ec->adapt[0][i], adapt[i]);
            ASSERT_EQ(ec->fixed[0][i], fixed[i]);
        }
        EXPECT_EQ(v, v_before);
        EXPECT_EQ(w, w_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchocompDecision,
    ::testing::Values(
        // La above 4/3 LX: the adaptive filter diverges and is cleared.
        DecisionCase{"Diverging", 3.0f, 1.0f, 4.1f, 0.5f, ECHOCOMP_RESET, 0.5f, 1.0f, 3.0f},
        // Fixed at least as good, La within 4/3 Lf: only the mix moves.
        DecisionCase{"FixedGoodNoCopy", 10.0f, 3.0f, 4.0f, 0.5f, ECHOCOMP_KEEP, 0.625f, 3.0f, 4.0f},
        DecisionCase{"FixedEqual", 10.0f, 3.0f, 3.0f, 0.875f, ECHOCOMP_KEEP, 1.0f, 3.0f, 3.0f},
        // Fixed clearly better: copied into the adaptive filter.
        DecisionCase{"FixedToAdapt", 10.0f, 3.0f, 4.1f, 1.0f, ECHOCOMP_FIXED_TO_ADAPT, 1.0f, 3.0f,
                     3.0f},
        // Adaptive better but not by the factor r = min(0.875, 1 - La/(2 LX)).
        DecisionCase{"AdaptSlightlyBetter", 10.0f, 4.0f, 3.6f, 0.5f, ECHOCOMP_KEEP, 0.375f, 4.0f,
                     3.6f},
        // r = 1 - 0.5 * 6 / 10 = 0.7: Lf r = 6.3 > 6 copies.
        DecisionCase{"AdaptToFixedRatio", 10.0f, 9.0f, 6.0f, 0.125f, ECHOCOMP_ADAPT_TO_FIXED, 0.0f,
                     6.0f, 6.0f},
        // r capped at 0.875: Lf r = 3.5 > 3.4 copies, 3.5 does not.
        DecisionCase{"AdaptToFixedCap", 1000.0f, 4.0f, 3.4f, 0.0f, ECHOCOMP_ADAPT_TO_FIXED, 0.0f,
                     3.4f, 3.4f},
        DecisionCase{"AdaptNotEnough", 1000.0f, 4.0f, 3.5f, 0.25f, ECHOCOMP_KEEP, 0.125f, 4.0f,
                     3.5f},
        // Silent microphone band: no division by a zero level.
        DecisionCase{"SilentBand", 0.0f, 1.0f, 0.0f, 0.5f, ECHOCOMP_ADAPT_TO_FIXED, 0.375f, 0.0f,
                     0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EchocompDecisionSteps, MixWeightReachesOneAfterEightFrames) {
    Compensator comp(1);
    std::vector<float> x(2 * kBins, 0.0f);
    comp->lev_x[0] = 10.0f;
    comp->lev_f[0] = comp->lev_a[0] = 1.0f;
    for (int i = 1; i <= 8; i++) {
        EXPECT_EQ(echocomp_decide(comp.get(), 0, x.data()), ECHOCOMP_KEEP);
        EXPECT_FLOAT_EQ(comp->mix[0], 0.125f * i);
    }
    EXPECT_EQ(echocomp_decide(comp.get(), 0, x.data()), ECHOCOMP_KEEP);
    EXPECT_FLOAT_EQ(comp->mix[0], 1.0f);
}

TEST(EchocompDecisionSteps, StereoCopiesBothChannelsUnchanged) {
    Compensator comp(2);
    echocomp* ec = comp.get();
    std::vector<float> x(2 * kBins, 0.0f);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 2 * ECHOCOMP_SLOTS; i++)
            ec->adapt[c][i] = float(i % 7 + c);
    for (int i = 0; i < 2 * kBins; i++)
        ec->pend[i] = 5.0f; // ignored by NLMS copies
    ec->lev_x[1] = 10.0f;
    ec->lev_f[1] = 9.0f;
    ec->lev_a[1] = 6.0f;
    ASSERT_EQ(echocomp_decide(ec, 1, x.data()), ECHOCOMP_ADAPT_TO_FIXED);
    for (int c = 0; c < 2; c++)
        for (int b = 14; b < 28; b++)
            for (int k = 0; k < ec->taps[b]; k++)
                ASSERT_EQ(comp.tap(ec->fixed[c], b, k), comp.tap(ec->adapt[c], b, k));
    EXPECT_EQ(comp.tap(ec->fixed[0], 13, 0), cf{});
}

// ---- delay shift ------------------------------------------------------------

// Loudspeaker history with the slot arithmetic of the delay estimation:
// frame number f is spectrum f, p is one past the newest frame.
struct FakeHistory {
    int p = 0, h = 0;
    static cf Value(int frame, int bin) { return {float(frame), float(bin) / 1000.0f}; }
    static void Fetch(const void* ctx, float* dst, int a, int b) {
        auto* s = static_cast<const FakeHistory*>(ctx);
        const int frame = s->p - s->h - a - 1 + b;
        for (int bin = 0; bin < AEC_SPECTRUM_FLOATS / 2; bin++) {
            dst[2 * bin] = Value(frame, bin).real();
            dst[2 * bin + 1] = Value(frame, bin).imag();
        }
    }
    static void FetchBin(const void* ctx, float* dst, int a, int b, int bin, int c) {
        auto* s = static_cast<const FakeHistory*>(ctx);
        const cf v = Value(s->p - s->h - a - b - c - 2, bin);
        dst[0] = v.real();
        dst[1] = v.imag();
    }
};

TEST(EchocompShiftDelay, DelayLineStaysContinuousForBothSigns) {
    for (int change : {1, 3, 12, 20, 40, -1, -3, -12, -20}) {
        SCOPED_TRACE(change);
        Compensator comp(1);
        echocomp* ec = comp.get();
        FakeHistory hist;
        hist.h = 25;
        // Run 40 frames at delay h: slot k of bin b holds frame (p - 1 - h - k).
        std::vector<float> l0(AEC_SPECTRUM_FLOATS), y(2 * kBins), x(2 * kBins, 0.0f);
        for (int f = 0; f < 40; f++) {
            hist.p = f + 1;
            FakeHistory::Fetch(&hist, l0.data(), 0, 0);
            echocomp_process(ec, l0.data(), y.data(), x.data(), 1.0f);
        }
        for (int b = 0; b < kBins; b++)
            for (int k = 0; k < ec->taps[b]; k++)
                ec->adapt[0][2 * (ec->offset[b] + k)] = ec->fixed[0][2 * (ec->offset[b] + k)] =
                    float(k + 1);

        // Next frame: the delay moves by change; the line must read as if the
        // new delay had always applied.
        hist.p = 41;
        hist.h = 25 - change;
        const echocomp_history src{&hist, FakeHistory::Fetch, FakeHistory::FetchBin};
        echocomp_shift_delay_from(ec, &src, change);
        const int n = std::abs(change);
        for (int b = 0; b < kBins; b++) {
            const int t = ec->taps[b];
            for (int k = 0; k < t; k++) {
                const cf d = comp.tap(comp.lines[0].data(), b, k);
                const float a = ec->adapt[0][2 * (ec->offset[b] + k)];
                const float f = ec->fixed[0][2 * (ec->offset[b] + k)];
                if (t <= n) {
                    ASSERT_EQ(d, cf{}) << b << " " << k;
                    ASSERT_EQ(a, 0.0f);
                    ASSERT_EQ(f, 0.0f);
                    continue;
                }
                // Before this frame's push, slot k holds frame p - 2 - new h - k.
                ASSERT_EQ(d, FakeHistory::Value(hist.p - 2 - hist.h - k, b + 1)) << b << " " << k;
                // Tap k of the old delay is tap k + change of the new one.
                const int old_k = k - change;
                const float want = old_k >= 0 && old_k < t ? float(old_k + 1) : 0.0f;
                ASSERT_EQ(a, want) << b << " " << k;
                ASSERT_EQ(f, want) << b << " " << k;
            }
        }
    }
}

// With the delay estimation itself: the default delay moves the applied
// delay (no lag is found against a silent microphone), and after
// echocomp_shift_delay the line holds the spectra of the new delay, also
// in the slots refilled from the history (h + taps stays within the 50
// spectra the history keeps).
TEST(EchocompShiftDelay, FollowsTheDelayEstimation) {
    for (int change : {4, -6}) {
        SCOPED_TRACE(change);
        Compensator comp(1);
        delayEstimation* de = delayEstimation_create();
        ASSERT_NE(de, nullptr);
        delayEstimation_init(de);
        std::mt19937 rng(9);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<std::vector<float>> sent;
        std::vector<float> l0(AEC_SPECTRUM_FLOATS), x(AEC_SPECTRUM_FLOATS, 0.0f), y(2 * kBins);
        int h = change > 0 ? 14 : 10;
        const int last = 60;
        for (int f = 0; f <= last; f++) {
            if (f == last)
                h -= change;
            delayEstimation_set_default(de, 10.0f * h);
            for (auto& v : l0)
                v = n(rng);
            sent.push_back(l0);
            const int c = delayEstimation_process(de, x.data(), l0.data());
            ASSERT_EQ(c, f == last ? change : (f == 0 ? -h : 0));
            if (f > 0)
                echocomp_shift_delay(comp.get(), de, c);
            echocomp_process(comp.get(), l0.data(), y.data(), x.data() + 2, 1.0f);
        }
        // Slot k of bin b holds bin b + 1 of the spectrum sent h + k frames ago.
        for (int b = 0; b < kBins; b++)
            for (int k = 0; k < comp->taps[b]; k++) {
                const std::vector<float>& want = sent[last - h - k];
                ASSERT_EQ(comp.tap(comp.lines[0].data(), b, k),
                          cf(want[2 * b + 2], want[2 * b + 3]))
                    << b << " " << k;
            }
        delayEstimation_free(de);
    }
}

// ---- narrowband loudspeaker -----------------------------------------------

// 30 s of a pure tone, or of DTMF (two tones, 50 ms on, 50 ms off), as seen
// per bin: rotating phasors with a constant magnitude in the bins around
// each tone. The microphone carries their echo.
TEST(EchocompNarrowband, ToneAndDtmfStayFinite) {
    struct Case {
        const char* name;
        std::vector<float> hz;
        bool keyed;
        float amp;
    };
    const Case cases[] = {{"tone", {1000.0f}, false, 300.0f},
                          {"quiet tone", {440.0f}, false, 0.01f},
                          {"dtmf", {697.0f, 1209.0f}, true, 100.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Compensator comp(1);
        echocomp* ec = comp.get();
        std::vector<float> l0(AEC_SPECTRUM_FLOATS), x(2 * kBins), y(2 * kBins);
        std::vector<std::vector<cf>> ls; // past loudspeaker bins 1..320
        for (int f = 0; f < 3000; f++) {
            std::vector<cf> cur(kBins + 1);
            const bool on = !c.keyed || (f / 5) % 2 == 0;
            for (float hz : c.hz) {
                const float centre = hz / 62.5f;
                const double phase = 2.0 * M_PI * hz * 480.0 * f / 48000.0;
                for (int bin = int(centre) - 2; bin <= int(centre) + 3; bin++) {
                    const float mag = c.amp * std::exp(-std::pow(bin - centre, 2.0f));
                    if (on)
                        cur[bin] += std::polar(mag, float(phase + bin));
                }
            }
            for (int bin = 0; bin <= kBins; bin++) {
                l0[2 * bin] = cur[bin].real();
                l0[2 * bin + 1] = cur[bin].imag();
            }
            ls.push_back(cur);
            for (int b = 0; b < kBins; b++) {
                cf e{};
                for (int k = 2; k < 8 && k <= f; k++)
                    e += cf{0.5f * std::pow(0.6f, float(k)), 0.1f} * ls[f - k][b + 1];
                x[2 * b] = e.real();
                x[2 * b + 1] = e.imag();
            }
            echocomp_process(ec, l0.data(), y.data(), x.data(), 1.0f);
            ASSERT_TRUE(AllFinite(y.data(), y.size())) << "frame " << f;
        }
        EXPECT_TRUE(AllFinite(ec->adapt[0], ECHOCOMP_BUFFER_FLOATS));
        EXPECT_TRUE(AllFinite(ec->fixed[0], ECHOCOMP_BUFFER_FLOATS));
        EXPECT_TRUE(AllFinite(ec->pend, 2 * kBins));
        EXPECT_TRUE(AllFinite(ec->pend_fixed, 2 * kBins));
        EXPECT_TRUE(AllFinite(ec->corr, 2 * kBins));
        EXPECT_TRUE(std::isfinite(echocomp_echo_gain(ec, 1.0f, 1.0f)));
    }
}

// ---- tail estimator ---------------------------------------------------------

TEST(EchocompTail, CycleOf172FramesAndUpperBinsFollowBin151) {
    EchoFixture fx;
    decay_attack* da = fx.comp()->da;
    EXPECT_EQ(da->est_bin, 0);
    for (int f = 0; f < 171; f++)
        fx.Step();
    EXPECT_EQ(da->est_bin, -1);
    fx.Step();
    EXPECT_EQ(da->est_bin, 0);
    EXPECT_EQ(da->phase, 0);
    for (int b = 152; b < kBins; b++) {
        EXPECT_EQ(da->decay[b], da->decay[151]);
        EXPECT_EQ(da->gain[0][b], da->gain[0][151]);
    }
    // The echo path decays by 0.7 per tap; the measured decay lies in range.
    for (int b = 0; b < 152; b++) {
        EXPECT_GE(da->decay[b], 0.75f - 1e-6f);
        EXPECT_LE(da->decay[b], 0.984375f + 1e-6f);
    }
    // The new early profile peaks where the echo does (tap 5), n_A = p + 3.
    EXPECT_EQ(da->n_a[0], 8);
    EXPECT_EQ(da->n_b[0], 7);
    for (int k = 0; k < 5; k++)
        EXPECT_LE(da->prof_a[0][k], da->prof_a[0][k + 1]);
    for (int k = 5; k < 7; k++)
        EXPECT_GE(da->prof_a[0][k], da->prof_a[0][k + 1]);
    float s = 0;
    for (int k = 0; k < da->n_a[0]; k++)
        s += da->prof_a[0][k];
    EXPECT_FLOAT_EQ(da->sum_a[0], s);
    for (int f = 0; f < 172; f++)
        fx.Step();
    EXPECT_EQ(da->est_bin, 0);
}

// ---- echo gain --------------------------------------------------------------

TEST(EchocompEchoGain, RisesByEightFallsByTwoPercentCappedAt100) {
    Compensator comp(1);
    echocomp* ec = comp.get();
    ec->coef_max = 10.0f;
    EXPECT_FLOAT_EQ(echocomp_echo_gain(ec, 1.0f, 1.0f), 0.8f);
    EXPECT_FLOAT_EQ(echocomp_echo_gain(ec, 1.0f, 1.0f), 0.8f + 0.08f * 9.2f);
    ec->gain_state = 50.0f;
    EXPECT_FLOAT_EQ(echocomp_echo_gain(ec, 1.0f, 1.0f), 50.0f - 0.02f * 40.0f);
    // Loudspeaker gain divides; below 1e-7 it counts as 1.
    ec->gain_state = 0.0f;
    EXPECT_FLOAT_EQ(echocomp_echo_gain(ec, 1.0f, 0.5f), 0.08f * 20.0f);
    ec->gain_state = 0.0f;
    EXPECT_FLOAT_EQ(echocomp_echo_gain(ec, 1.0f, 1e-9f), 0.8f);
    // Capped at 100, also for a zero scale.
    for (float scale : {1e-6f, 0.0f}) {
        ec->gain_state = 0.0f;
        EXPECT_FLOAT_EQ(echocomp_echo_gain(ec, scale, 1.0f), 8.0f);
    }
}

} // namespace
