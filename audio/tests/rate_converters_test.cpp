// The interpolator, decimator, fixed 44.1/48 kHz resamplers and the device
// rate converter: output counts, unity DC gain of every table, passband and
// stopband from tone sweeps, limits, allocation failures, stage selection
// and the carried fraction of 11025/22050 Hz blocks.
#include "decimator.h"
#include "device_rate_converter.h"
#include "dot_product.h"
#include "engine_log_capture.h"
#include "engine_tables.h"
#include "fixed_resampler.h"
#include "interpolator.h"
#include "rate_ratio.h"
#include "signal_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Allocation seam: calloc and _aligned_malloc of the C modules are wrapped.
// fail_after >= 0 lets that many calls succeed and fails the next one;
// fail_always fails every call.
static int fail_after = -1;
static bool fail_always = false;
// Both allocation wrappers call this. With fail_after = 2, two calls succeed, the third fails and
// fail_after drops back to -1, so arming it fails exactly one allocation. fail_always overrides
// the count.
static bool FailThisAllocation() {
    if (fail_always)
        return true;
    if (fail_after == 0) {
        fail_after = -1;
        return true;
    }
    if (fail_after > 0)
        fail_after--;
    return false;
}
extern "C" void* __real_calloc(size_t n, size_t size);
extern "C" void* __wrap_calloc(size_t n, size_t size) {
    // A failed allocation returns nullptr without calling the real calloc, so nothing is allocated
    // that would need freeing.
    return FailThisAllocation() ? nullptr : __real_calloc(n, size);
}
extern "C" void* __real__aligned_malloc(size_t size, size_t alignment);
extern "C" void* __wrap__aligned_malloc(size_t size, size_t alignment) {
    return FailThisAllocation() ? nullptr : __real__aligned_malloc(size, alignment);
}

namespace {

// Up and down factors of each ratio index.
struct Ratio {
    int index;
    int up, down; // interpolation multiplies by up / down
};
// Each ratio is a reduced fraction up / down. RATIO_1_5 is 3/2, so interpolation turns 320 samples
// into 480.
const Ratio kRatios[] = {
    {RATIO_1_5, 3, 2}, {RATIO_2, 2, 1}, {RATIO_3, 3, 1}, {RATIO_4, 4, 1}, {RATIO_6, 6, 1}};

// Feeds `input` block by block through `step` (block in, samples out).
using Step = std::function<int(const float* in, int n, float* out)>;
// Only whole blocks are fed, so a tail shorter than block is dropped. buf has 64 spare slots
// beyond out_per_block, and only the n samples each step returns are appended.
std::vector<float> Stream(const std::vector<float>& input, int block, int out_per_block,
                          const Step& step) {
    std::vector<float> out;
    std::vector<float> buf(static_cast<size_t>(out_per_block) + 64);
    for (size_t at = 0; at + block <= input.size(); at += block) {
        const int n = step(input.data() + at, block, buf.data());
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// One configuration that the table-driven tests share: its two rates, the input and output sizes
// of one block, and a factory for new states.
struct Converter {
    std::string name;
    double in_rate, out_rate;
    int block; // input samples per call
    int out_block;
    // Each call builds a new state with empty history, so every tone or sweep starts from silence
    // rather than from the previous signal.
    std::function<Step()> make; // a fresh converter
};

std::vector<Converter> AllConverters() {
    std::vector<Converter> all;
    for (const Ratio& r : kRatios) {
        // interpolation from the slower rate 8000 x down, decimation back
        const double slow = 16000.0;
        // Blocks hold whole groups of down input samples. For RATIO_1_5 (3/2), 320 samples at
        // 16000 Hz become 480 at 24000 Hz.
        const int in_block = 160 * r.down; // 10 ms-like blocks of whole groups
        all.push_back({"interpolator " + std::to_string(r.index), slow, slow * r.up / r.down,
                       in_block, in_block * r.up / r.down, [r, in_block] {
                           // The shared_ptr is captured by the returned std::function, so the
                           // state lives as long as any copy of the step and is released with
                           // interpolator_free after the last copy.
                           auto st = std::shared_ptr<Interpolator>(interpolator_init(),
                                                                   interpolator_free);
                           interpolator_setup(st.get(), r.index, in_block);
                           return Step([st](const float* in, int n, float* out) {
                               return interpolator_process_n(st.get(), in, n, out);
                           });
                       }});
        // The decimator runs the reverse direction, so its input block is the interpolator's
        // output size: 480 samples at 24000 Hz back to 320 at 16000 Hz.
        const int dec_block = in_block * r.up / r.down;
        all.push_back({"decimator " + std::to_string(r.index), slow * r.up / r.down, slow,
                       dec_block, in_block, [r, dec_block] {
                           auto st = std::shared_ptr<Decimator>(decimator_create(), decimator_free);
                           decimator_init(st.get(), r.index, dec_block);
                           return Step([st](const float* in, int n, float* out) {
                               return decimator_process_n(st.get(), in, n, out);
                           });
                       }});
    }
    // Blocks are 10 ms at each rate: 480 in and 441 out for 48000 to 44100, and the reverse.
    for (auto [from, to] : {std::pair{48000, 44100}, std::pair{44100, 48000}}) {
        all.push_back({"fixed " + std::to_string(from) + "->" + std::to_string(to), double(from),
                       double(to), from / 100, to / 100, [from, to] {
                           auto st = std::shared_ptr<FixedResampler>(
                               fixed_resampler_create(1, from, to), fixed_resampler_free);
                           // The count argument is ignored, since the fixed resampler is given no
                           // length. As OutputCounts shows, one call converts a whole 10 ms block.
                           return Step([st](const float* in, int, float* out) {
                               return fixed_resampler_process(st.get(), &in, &out, 1);
                           });
                       }});
    }
    return all;
}

} // namespace

TEST(RateConverters, OutputCounts) {
    struct Case {
        bool interpolate;
        int index, frame, expected;
    } cases[] = {
        {true, RATIO_1_5, 160, 240}, // 5 ms at 32000 Hz
        {true, RATIO_3, 80, 240},    // 5 ms at 16000 Hz
        {true, RATIO_2, 240, 480},     {true, RATIO_4, 120, 480},    {true, RATIO_6, 80, 480},
        {true, RATIO_NONE, 480, 480},  {false, RATIO_1_5, 480, 320}, {false, RATIO_2, 480, 240},
        {false, RATIO_3, 480, 160},    {false, RATIO_4, 1920, 480},  {false, RATIO_6, 480, 80},
        {false, RATIO_NONE, 480, 480},
    };
    for (const Case& c : cases) {
        // out is prefilled with -9 and has 64 spare slots, so -9 still at out[expected] shows that
        // nothing was written past the expected count.
        std::vector<float> in(c.frame, 0.25f), out(c.expected + 64, -9.0f);
        int n;
        if (c.interpolate) {
            Interpolator* st = interpolator_init();
            ASSERT_TRUE(interpolator_setup(st, c.index, c.frame));
            n = interpolator_process_n(st, in.data(), c.frame, out.data());
            interpolator_free(st);
        } else {
            Decimator* st = decimator_create();
            ASSERT_TRUE(decimator_init(st, c.index, c.frame));
            n = decimator_process_n(st, in.data(), c.frame, out.data());
            decimator_free(st);
        }
        EXPECT_EQ(n, c.expected) << c.interpolate << " " << c.index;
        EXPECT_EQ(out[c.expected], -9.0f) << "wrote past the block";
    }

    // The fixed resamplers take a pointer to each channel pointer. One call on 480 zeros gives 441
    // samples at 44100 Hz, and 480 going the other way.
    FixedResampler* down = fixed_resampler_create(1, 48000, 44100);
    FixedResampler* up = fixed_resampler_create(1, 44100, 48000);
    std::vector<float> in(480, 0.0f), out(480 + 8, -9.0f);
    const float* src = in.data();
    float* dst = out.data();
    EXPECT_EQ(fixed_resampler_process(down, &src, &dst, 1), 441);
    EXPECT_EQ(out[441], -9.0f);
    EXPECT_EQ(fixed_resampler_process(up, &src, &dst, 1), 480);
    fixed_resampler_free(down);
    fixed_resampler_free(up);
}

TEST(RateConverters, ConstantInputGivesOneForEveryTable) {
    for (const Converter& c : AllConverters()) {
        std::vector<float> in(static_cast<size_t>(c.block) * 6, 1.0f);
        std::vector<float> out = Stream(in, c.block, c.out_block, c.make());
        // Six blocks in must give exactly six blocks out, whatever the ratio.
        ASSERT_EQ(out.size(), static_cast<size_t>(c.out_block) * 6) << c.name;
        // once the history holds the constant (after the first block)
        for (size_t i = c.out_block; i < out.size(); i++)
            ASSERT_NEAR(out[i], 1.0f, 2e-6f) << c.name << " sample " << i;
    }
}

// Tones across the passband keep their level within 0.01 dB and come out
// clean (THD+N below -80 dB); what would alias or image is down by 80 dB
// (70 dB for the 64-tap 44.1/48 kHz tables).
TEST(RateConverters, PassbandAndStopbandFromSweeps) {
    for (const Converter& c : AllConverters()) {
        // The fixed 44.1/48 kHz converters are picked out by their name prefix, because they get
        // their own band edges and a looser stopband limit.
        const bool fixed = c.name.rfind("fixed", 0) == 0;
        const double slow = std::min(c.in_rate, c.out_rate);
        // passband: up to 0.35 of the slower rate (18 kHz for 44.1/48)
        const double top = fixed ? 18000.0 : 0.35 * slow;
        const int blocks = 40;
        double worst_gain_db = 0.0, worst_thdn = -300.0;
        // Tones run from 2% of the slower rate up to top, in steps of one twelfth of that span.
        // For an interpolator at RATIO_2 (16000 Hz slow) that is 320 Hz to 5600 Hz in 440 Hz
        // steps.
        for (double f = 0.02 * slow; f <= top; f += (top - 0.02 * slow) / 12) {
            auto in = Sine(f, c.in_rate, c.block * blocks, 0.5);
            auto out = Stream(in, c.block, c.out_block, c.make());
            // The first two output blocks are skipped, so the filter filling its history does not
            // count in the fit.
            const int skip = c.out_block * 2;
            ToneFit fit =
                FitTone(out.data() + skip, static_cast<int>(out.size()) - skip, f, c.out_rate);
            // The gain error is the fitted amplitude against the input amplitude 0.5, in dB. Only
            // the worst absolute value over all tones is kept.
            worst_gain_db = std::max(worst_gain_db, std::fabs(Db(fit.amplitude / 0.5)));
            worst_thdn = std::max(worst_thdn, fit.thd_n_db());
        }
        EXPECT_LT(worst_gain_db, 0.01) << c.name;
        EXPECT_LT(worst_thdn, -80.0) << c.name;

        // stopband: what the slower rate cannot carry. For a decimator the
        // input tone itself must vanish; for an interpolator every image of
        // an input tone near the band edge must.
        double worst_stop = -300.0;
        // Decimation: tones are placed above what the output rate can carry. From 32000 Hz to
        // 16000 Hz at RATIO_2 they run from 0.6 x 16000 = 9600 Hz to 0.49 x 32000 = 15680 Hz.
        if (c.in_rate > c.out_rate) {
            const double lo = fixed ? 22600.0 : 0.6 * slow;
            const double hi = 0.49 * c.in_rate;
            for (double f = lo; f <= hi; f += (hi - lo) / 10) {
                auto in = Sine(f, c.in_rate, c.block * blocks, 0.5);
                auto out = Stream(in, c.block, c.out_block, c.make());
                const int skip = c.out_block * 2;
                // The RMS of what remains is compared with the RMS of the input sine, 0.5 /
                // sqrt(2), so the result is the leftover level in dB relative to the input.
                worst_stop = std::max(
                    worst_stop, Db(Rms(out.data() + skip, static_cast<int>(out.size()) - skip) /
                                   (0.5 / std::sqrt(2.0))));
            }
            EXPECT_LT(worst_stop, fixed ? -70.0 : -80.0) << c.name;
        } else {
            // images of a tone at f lie at k x in_rate +- f: whatever is not
            // the tone in the output
            const double lo = fixed ? 1000.0 : 0.05 * slow;
            const double hi = fixed ? 20000.0 : 0.4 * slow;
            for (double f = lo; f <= hi; f += (hi - lo) / 10) {
                auto in = Sine(f, c.in_rate, c.block * blocks, 0.5);
                auto out = Stream(in, c.block, c.out_block, c.make());
                const int skip = c.out_block * 2;
                ToneFit fit =
                    FitTone(out.data() + skip, static_cast<int>(out.size()) - skip, f, c.out_rate);
                worst_stop = std::max(worst_stop, fit.thd_n_db());
            }
            EXPECT_LT(worst_stop, fixed ? -70.0 : -80.0) << c.name;
        }
    }
}

TEST(RateConverters, DecimatorFrameLimit) {
    Decimator* st = decimator_create();
    ASSERT_NE(st, nullptr);
    EngineLogCapture log(AUDIO_LOG_FAILURE);
    // The accepted maximum must log nothing. One sample more must be refused with the exact
    // message checked below.
    EXPECT_TRUE(decimator_init(st, RATIO_6, 3841)); // 3841 + 180 = 4021
    EXPECT_EQ(log.Text(), "");
    EXPECT_FALSE(decimator_init(st, RATIO_6, 3842));
    EXPECT_EQ(log.Text(), "decimator_init: frame_length out of range 3842\n");
    // A refused state converts nothing rather than overrun its buffers.
    std::vector<float> in(3842, 1.0f), out(3842, -9.0f);
    // After a refused init, processing returns 0 and leaves out[0] at its -9.
    EXPECT_EQ(decimator_process_n(st, in.data(), 3842, out.data()), 0);
    EXPECT_EQ(out[0], -9.0f);
    decimator_free(st);

    Interpolator* ip = interpolator_init();
    // INTERPOLATOR_MAX_FRAME is accepted and one more is refused. Processing with the refused
    // state must leave up[0] untouched.
    EXPECT_TRUE(interpolator_setup(ip, RATIO_2, INTERPOLATOR_MAX_FRAME));
    EXPECT_FALSE(interpolator_setup(ip, RATIO_2, INTERPOLATOR_MAX_FRAME + 1));
    std::vector<float> big(INTERPOLATOR_MAX_FRAME + 1, 1.0f), up(2 * big.size(), -9.0f);
    interpolator_process(ip, big.data(), up.data());
    EXPECT_EQ(up[0], -9.0f);
    interpolator_free(ip);
}

TEST(RateConverters, RatioIndexAndCopies) {
    // rate_ratio_index takes the ratio times ten. Values without a table (10, 25 and 0) give
    // RATIO_NONE.
    const std::pair<int, int> table[] = {{15, RATIO_1_5},  {20, RATIO_2},  {30, RATIO_3},
                                         {40, RATIO_4},    {60, RATIO_6},  {10, RATIO_NONE},
                                         {25, RATIO_NONE}, {0, RATIO_NONE}};
    for (auto [x10, index] : table)
        EXPECT_EQ(rate_ratio_index(x10), index) << x10;

    // Index 0 copies the block, also in place.
    std::vector<float> in = Sine(1000, 48000, 480), out(480);
    Interpolator* ip = interpolator_init();
    interpolator_setup(ip, RATIO_NONE, 480);
    interpolator_process(ip, in.data(), out.data());
    EXPECT_EQ(out, in);
    // Copying works in place too: out is both source and destination and must still equal in.
    interpolator_process(ip, out.data(), out.data());
    EXPECT_EQ(out, in);
    interpolator_free(ip);
    Decimator* dc = decimator_create();
    decimator_init(dc, RATIO_NONE, 480);
    // out is zeroed first, so the equality below proves the decimator wrote the copy itself.
    std::fill(out.begin(), out.end(), 0.0f);
    decimator_process(dc, in.data(), out.data());
    EXPECT_EQ(out, in);
    decimator_free(dc);
}

TEST(RateConverters, FixedResamplerMessages) {
    struct Case {
        int channels, in_rate, out_rate;
        const char* create_message;
        const char* process_message;
    } cases[] = {
        {1, 48000, 44100, "", ""},
        {2, 48000, 44100, "Invalid number of channels 2\n", ""},
        {1, 32000, 48000, "Only supporting resampling to/from 44100/48000\n",
         "Conversion not supported: 32000 Hz --> 48000 Hz\n"},
        {1, 48000, 48000, "", "Conversion not supported: 48000 Hz --> 48000 Hz\n"},
    };
    std::vector<float> in(480, 1.0f), out(480, -9.0f);
    EngineLogCapture log(AUDIO_LOG_FAILURE);
    // The log is cleared before create and again before process, so each expected text belongs to
    // that one call. Creating with 2 channels logs a message but still returns a state, while
    // 48000 to 48000 creates silently and only process refuses it.
    for (const Case& c : cases) {
        log.Clear();
        FixedResampler* st = fixed_resampler_create(c.channels, c.in_rate, c.out_rate);
        EXPECT_EQ(log.Text(), c.create_message);
        ASSERT_NE(st, nullptr);
        const float* src = in.data();
        float* dst = out.data();
        log.Clear();
        fixed_resampler_process(st, &src, &dst, 1);
        EXPECT_EQ(log.Text(), c.process_message);
        fixed_resampler_free(st);
    }
    FixedResampler* st = fixed_resampler_create(1, 48000, 44100);
    const float* src = in.data();
    float* dst = out.data();
    log.Clear();
    // Passing 2 channels to a mono resampler returns 0 and logs the channel count.
    EXPECT_EQ(fixed_resampler_process(st, &src, &dst, 2), 0);
    EXPECT_EQ(log.Text(), "Invalid number of channels 2\n");
    fixed_resampler_free(st);
}

TEST(RateConverters, AllocationFailures) {
    EngineLogCapture log(AUDIO_LOG_FAILURE);
    // fail_after = 0 fails the very next allocation, the first one made by interpolator_init.
    fail_after = 0;
    EXPECT_EQ(interpolator_init(), nullptr); // logged; the process goes on
    EXPECT_EQ(log.Text(), "interpolator_init: Could not allocate memory\n");
    fail_after = 0;
    EXPECT_EQ(decimator_create(), nullptr);

    // The resampler's structure, its channel table and its history: each
    // failure gives NULL and frees what was made (ASan checks the leaks).
    for (int n = 0; n < 3; n++) {
        log.Clear();
        // n = 0, 1 and 2 fail the first, second and third allocation made by create. Each must
        // give NULL and the same message.
        fail_after = n;
        EXPECT_EQ(fixed_resampler_create(1, 48000, 44100), nullptr) << n;
        EXPECT_EQ(log.Text(), "Could not allocate resample struct\n");
    }
    // Disarmed, so allocations in the rest of this test succeed.
    fail_after = -1;

    // A converter whose parts cannot be made refuses configuration and
    // copies; once memory is back it configures.
    fail_always = true;
    DeviceRateConverter conv;
    EXPECT_FALSE(conv.Configure(16000, 48000));
    fail_always = false;
    std::vector<float> in(160, 0.5f), out(480, 0.0f);
    // Process on a converter that refused configuration returns false and copies the input, so
    // out[0] holds 0.5.
    EXPECT_FALSE(conv.Process(in.data(), out.data(), 160));
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_TRUE(conv.Configure(16000, 48000));
    // Once configured, 160 samples at 16000 Hz give 480 at 48000 Hz.
    EXPECT_EQ(conv.OutputCount(160), 480);
    EXPECT_TRUE(conv.Process(in.data(), out.data(), 160));
}

namespace {

const int kDeviceRates[] = {192000, 96000, 88200, 48000, 44100, 32000,
                            24000,  22050, 16000, 11025, 8000};

using S = DeviceRateConverter::Stage;

} // namespace

TEST(DeviceRateConverter, StageSelection) {
    struct Case {
        int rate;
        S capture_first, capture_second; // rate -> 48000
        S playout_first, playout_second; // 48000 -> rate
    } cases[] = {
        {192000, S::kDecimate, S::kNone, S::kInterpolate, S::kNone},
        {96000, S::kDecimate, S::kNone, S::kInterpolate, S::kNone},
        {88200, S::kDecimate, S::kResample44To48, S::kResample48To44, S::kInterpolate},
        {48000, S::kNone, S::kNone, S::kNone, S::kNone},
        {44100, S::kResample44To48, S::kNone, S::kResample48To44, S::kNone},
        {32000, S::kInterpolate, S::kNone, S::kDecimate, S::kNone},
        {24000, S::kInterpolate, S::kNone, S::kDecimate, S::kNone},
        {22050, S::kInterpolate, S::kResample44To48, S::kResample48To44, S::kDecimate},
        {16000, S::kInterpolate, S::kNone, S::kDecimate, S::kNone},
        {11025, S::kInterpolate, S::kResample44To48, S::kResample48To44, S::kDecimate},
        {8000, S::kInterpolate, S::kNone, S::kDecimate, S::kNone},
    };
    for (const Case& c : cases) {
        DeviceRateConverter capture, playout;
        ASSERT_TRUE(capture.Configure(c.rate, 48000)) << c.rate;
        ASSERT_TRUE(playout.Configure(48000, c.rate)) << c.rate;
        EXPECT_EQ(capture.first_stage(), c.capture_first) << c.rate;
        EXPECT_EQ(capture.second_stage(), c.capture_second) << c.rate;
        EXPECT_EQ(playout.first_stage(), c.playout_first) << c.rate;
        EXPECT_EQ(playout.second_stage(), c.playout_second) << c.rate;
    }
    // Before configuration, and for a pair without 48000, counts pass
    // through and Process copies.
    DeviceRateConverter conv;
    EXPECT_EQ(conv.OutputCount(123), 123);
    EXPECT_EQ(conv.InputCount(77), 77);
    ASSERT_TRUE(conv.Configure(44100, 32000));
    EXPECT_EQ(conv.first_stage(), S::kNone);
    std::vector<float> in = Sine(500, 44100, 441), out(441);
    EXPECT_FALSE(conv.Process(in.data(), out.data(), 441));
    EXPECT_EQ(out, in);
}

// Every device rate in both directions, 10 ms blocks sized by the
// converter's counts: the engine side gets exactly 480 samples per block
// (the device side 10 ms on average, whole samples each block), and a tone
// comes through clean, so no sample is lost or repeated at block edges.
TEST(DeviceRateConverter, EveryRateBothDirections) {
    for (int rate : kDeviceRates) {
        for (bool capture : {true, false}) {
            const int in_rate = capture ? rate : 48000, out_rate = capture ? 48000 : rate;
            DeviceRateConverter conv;
            ASSERT_TRUE(conv.Configure(in_rate, out_rate));
            // The tone is 1000 Hz or 0.15 x rate, whichever is lower. The lowest rate listed is
            // 8000, where 0.15 x 8000 = 1200, so every case here uses 1000 Hz.
            const double f = std::min(1000.0, 0.3 * rate / 2);
            const int blocks = 100;
            std::vector<float> out;
            long long consumed = 0;
            for (int b = 0; b < blocks; b++) {
                // the device side's 10 ms, the fraction carried as the drift
                // resampler carries it (110 110 110 111 at 11025 Hz)
                const int device_block =
                    static_cast<int>((b + 1LL) * rate / 100 - b * 1LL * rate / 100);
                // For capture, InputCount(480) is the number of device samples needed for 480
                // engine samples. Playout always feeds 480.
                const int n = capture ? conv.InputCount(480) : 480;
                const int expected = conv.OutputCount(n);
                ASSERT_EQ(capture ? n : expected, device_block) << rate << " block " << b;
                if (capture) {
                    ASSERT_EQ(expected, 480) << rate << " block " << b;
                }
                std::vector<float> in = Sine(f, in_rate, n, 0.5, static_cast<int>(consumed));
                std::vector<float> buf(expected + 16, -9.0f);
                conv.Process(in.data(), buf.data(), n);
                // The sentinel just past the expected count must survive Process.
                EXPECT_EQ(buf[expected], -9.0f);
                out.insert(out.end(), buf.begin(), buf.begin() + expected);
                consumed += n;
            }
            // After 100 blocks, capture must have consumed exactly rate samples and playout 48000,
            // one second either way.
            EXPECT_EQ(consumed, capture ? static_cast<long long>(rate) : 480LL * blocks)
                << rate; // one second of audio
            // 20 ms of output is skipped so the start-up of both stages is left out of the fit.
            const int skip = out_rate / 50;
            ToneFit fit =
                FitTone(out.data() + skip, static_cast<int>(out.size()) - skip, f, out_rate);
            EXPECT_NEAR(fit.amplitude, 0.5, 0.005) << rate << (capture ? " capture" : " playout");
            EXPECT_LT(fit.thd_n_db(), -60.0) << rate << (capture ? " capture" : " playout");
        }
    }
}

TEST(DeviceRateConverter, SameRatesKeepHistoriesOtherRatesReset) {
    // Runs one engine-side block of a 700 Hz tone at 22050 Hz, with the tone starting at
    // first_sample.
    auto run = [](DeviceRateConverter& conv, int first_sample) {
        const int n = conv.InputCount(480);
        std::vector<float> in = Sine(700, 22050, n, 0.5, first_sample);
        std::vector<float> out(conv.OutputCount(n));
        conv.Process(in.data(), out.data(), n);
        return out;
    };
    DeviceRateConverter kept, fresh, switched;
    for (DeviceRateConverter* c : {&kept, &fresh, &switched})
        ASSERT_TRUE(c->Configure(22050, 48000));
    run(kept, 0);
    run(switched, 0);
    // Configuring again with the same rates keeps the filter histories. Changing the rates and
    // then changing them back clears the histories.
    ASSERT_TRUE(kept.Configure(22050, 48000)); // unchanged: histories stay
    ASSERT_TRUE(switched.Configure(16000, 48000));
    ASSERT_TRUE(switched.Configure(22050, 48000)); // changed and back: cleared
    ASSERT_TRUE(fresh.Configure(22050, 48000));

    DeviceRateConverter reference;
    ASSERT_TRUE(reference.Configure(22050, 48000));
    run(reference, 0);
    // kept and reference have each run the same first block, so with histories kept their next
    // blocks must match exactly.
    EXPECT_EQ(run(kept, 221), run(reference, 221));
    // A converter that switched rates and came back must behave exactly like one that never ran.
    EXPECT_EQ(run(switched, 0), run(fresh, 0));
}

namespace {

// The converters' arithmetic spelled out on the tables with the portable dot
// products: a stream of blocks, each on the samples kept from the blocks
// before it.
struct Model {
    // Samples carried over from earlier blocks. Work places them ahead of the new block, and the
    // caller then keeps the same number of trailing samples.
    std::vector<float> kept;
    std::vector<float> Work(const std::vector<float>& block) const {
        std::vector<float> work = kept;
        work.insert(work.end(), block.begin(), block.end());
        return work;
    }
};

// Tables are looked up by ratio index, and slot 0 is null. Two-dimensional tables are flattened to
// their first element.
const float* Interpolation(int index) {
    const float* tables[] = {nullptr,
                             &interp_table_1[0][0],
                             &interp_table_2[0][0],
                             &interp_table_3[0][0],
                             &interp_table_4[0][0],
                             &interp_table_5[0][0]};
    return tables[index];
}

const float* Decimation(int index) {
    // The decimation tables mix a two-dimensional array with flat ones, but all of them are read
    // as one contiguous float sequence.
    const float* tables[] = {nullptr,       &decim_table_1[0][0], decim_table_2,
                             decim_table_3, decim_table_4,        decim_table_5};
    return tables[index];
}

// Uniform values in -0.9 to 0.9, the same for the same seed, so each block differs but every run
// repeats.
std::vector<float> Noise(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.9f, 0.9f);
    std::vector<float> x(n);
    for (float& v : x)
        v = value(random);
    return x;
}

} // namespace

// The vector forms (four and eight outputs at a time, with whatever is left
// done one by one) give the bits of the portable dot products in the
// order the converters define, for every ratio and block lengths that
// leave each kind of remainder.
TEST(RateConverters, VectorFormsGiveThePortableSums) {
    for (const Ratio& r : kRatios) {
        for (int units : {1, 3, 5, 13, 40, 81}) {
            SCOPED_TRACE("ratio " + std::to_string(r.index) + ", " + std::to_string(units) +
                         " units");
            // Interpolation: units x input_unit samples per block.
            {
                // Every block is a whole number of input units, and the units cover remainders of
                // the vector paths.
                const int n = units * interpolator_input_unit(r.index);
                auto st = std::unique_ptr<Interpolator, void (*)(Interpolator*)>(
                    interpolator_init(), interpolator_free);
                ASSERT_TRUE(interpolator_setup(st.get(), r.index, n));
                const float* table = Interpolation(r.index);
                const int factor = interpolator_output_unit(r.index);
                // The model starts from zeros, as a new state does: 30 samples of history for
                // RATIO_1_5 and 29 otherwise.
                Model model{std::vector<float>(r.index == RATIO_1_5 ? 30 : 29, 0.0f)};
                for (int b = 0; b < 3; b++) {
                    const std::vector<float> block = Noise(size_t(n), unsigned(100 * b + units));
                    std::vector<float> got(size_t(n) * 6 + 16);
                    const int written =
                        interpolator_process_n(st.get(), block.data(), n, got.data());
                    const std::vector<float> work = model.Work(block);
                    std::vector<float> want;
                    // For RATIO_1_5, each pair of inputs gives three outputs, where output p of
                    // group m is 30-tap row p applied from work[2m + p]. A block of 4 inputs gives
                    // 6 outputs.
                    if (r.index == RATIO_1_5) {
                        for (int m = 0; m < n / 2; m++)
                            for (int p = 0; p < 3; p++)
                                want.push_back(dot_product(table + 30 * p, &work[2 * m + p], 30));
                    } else {
                        // For the other ratios, each input i gives factor outputs, all from the
                        // 30-sample window starting at work[i], one table row each.
                        for (int i = 0; i < n; i++)
                            for (int p = 0; p < factor; p++)
                                want.push_back(dot_product(table + 30 * p, &work[i], 30));
                    }
                    ASSERT_EQ(written, int(want.size()));
                    got.resize(want.size());
                    ASSERT_EQ(got, want) << "interpolation, block " << b;
                    // The last kept.size() samples of this block's work become the history for the
                    // next block.
                    model.kept.assign(work.end() - model.kept.size(), work.end());
                }
            }
            // Decimation: units x input_unit samples per block.
            {
                const int n = units * decimator_input_unit(r.index);
                auto st = std::unique_ptr<Decimator, void (*)(Decimator*)>(decimator_create(),
                                                                           decimator_free);
                ASSERT_TRUE(decimator_init(st.get(), r.index, n));
                const float* table = Decimation(r.index);
                // Taps are 45 for RATIO_1_5 and 30 x up otherwise: 60, 90, 120 and 180.
                const int taps = r.index == RATIO_1_5 ? 45 : 30 * r.up;
                // the window's length less one; 43 for index 1
                const size_t history = r.index == RATIO_1_5 ? 43
                                       : r.index == RATIO_2 ? 59
                                       : r.index == RATIO_3 ? 89
                                                            : 179;
                Model model{std::vector<float>(history, 0.0f)};
                for (int b = 0; b < 3; b++) {
                    const std::vector<float> block = Noise(size_t(n), unsigned(200 * b + units));
                    std::vector<float> got(size_t(n) + 16);
                    const int written = decimator_process_n(st.get(), block.data(), n, got.data());
                    const std::vector<float> work = model.Work(block);
                    std::vector<float> want;
                    if (r.index == RATIO_1_5) {
                        // For RATIO_1_5, every three inputs give two outputs: two 45-tap rows,
                        // starting at offsets 3m and 3m + 1.
                        for (int m = 0; m < n / 3; m++) {
                            want.push_back(dot_product(table, &work[3 * m], taps));
                            want.push_back(dot_product(table + taps, &work[3 * m + 1], taps));
                        }
                    } else {
                        // The window starts history - (taps - 1) into work. That is 0 for RATIO_2
                        // and RATIO_6 and 60 for RATIO_4 (179 - 119), and each output then steps
                        // up samples further on.
                        const float* w = &work[history - (taps - 1)];
                        for (int o = 0; o < n / r.up; o++)
                            want.push_back(dot_product_symmetric(table, w + o * r.up, taps));
                    }
                    ASSERT_EQ(written, int(want.size()));
                    got.resize(want.size());
                    ASSERT_EQ(got, want) << "decimation, block " << b;
                    model.kept.assign(work.end() - history, work.end());
                }
            }
        }
    }
    // The fixed resamplers: group g's phase j on the window from
    // j x group_in / phases + 1.
    for (auto [from, to] : {std::pair{48000, 44100}, std::pair{44100, 48000}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        // 48000 to 44100 uses 147 phases per group of 160 inputs, and the reverse uses 160 per
        // group of 147. 10 ms is three groups (480 = 3 x 160, 441 = 3 x 147).
        const int phases = to == 44100 ? 147 : 160;
        const int group_in = to == 44100 ? 160 : 147;
        const float(*table)[64] = to == 44100 ? resample_48_to_44 : resample_44_to_48;
        auto st = std::unique_ptr<FixedResampler, void (*)(FixedResampler*)>(
            fixed_resampler_create(1, from, to), fixed_resampler_free);
        // 70 samples of zero history, the state a new resampler starts from.
        Model model{std::vector<float>(70, 0.0f)};
        for (int b = 0; b < 3; b++) {
            const std::vector<float> block = Noise(size_t(from / 100), unsigned(300 + b));
            std::vector<float> got(size_t(to / 100));
            const float* in = block.data();
            float* out = got.data();
            ASSERT_EQ(fixed_resampler_process(st.get(), &in, &out, 1), to / 100);
            const std::vector<float> work = model.Work(block);
            std::vector<float> want;
            for (int g = 0; g < 3; g++)
                for (int j = 0; j < phases; j++)
                    want.push_back(
                        dot_product(table[j], &work[j * group_in / phases + 1 + group_in * g], 64));
            ASSERT_EQ(got, want) << "block " << b;
            // The last 70 samples of work are carried into the next block, as the resampler's own
            // history is.
            model.kept.assign(work.end() - 70, work.end());
        }
    }
}
