// Stage selection and two-stage conversion between a device rate and 48 kHz.
#include "device_rate_converter.h"

#include "decimator.h"
#include "fixed_resampler.h"
#include "interpolator.h"
#include "rate_ratio.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kEngineRate = 48000;
constexpr int kCdRate = 44100;

// Samples of a 10 ms block number k, the fraction carried (floor pattern).
int BlockCount(int rate, int k) {
    return static_cast<int>((static_cast<long long>(k + 1) * rate) / 100 -
                            (static_cast<long long>(k) * rate) / 100);
}

} // namespace

DeviceRateConverter::DeviceRateConverter() {
    CreateConverters();
}

DeviceRateConverter::~DeviceRateConverter() {
    FreeConverters();
}

bool DeviceRateConverter::CreateConverters() {
    if (!interpolator_)
        interpolator_ = interpolator_init();
    if (!decimator_)
        decimator_ = decimator_create();
    if (!down_)
        down_ = fixed_resampler_create(1, kEngineRate, kCdRate);
    if (!up_)
        up_ = fixed_resampler_create(1, kCdRate, kEngineRate);
    return interpolator_ && decimator_ && down_ && up_;
}

void DeviceRateConverter::FreeConverters() {
    interpolator_free(interpolator_);
    decimator_free(decimator_);
    fixed_resampler_free(down_);
    fixed_resampler_free(up_);
    interpolator_ = nullptr;
    decimator_ = nullptr;
    down_ = up_ = nullptr;
}

bool DeviceRateConverter::SetUpStage(StageSetup* stage, Stage kind, int from, int to) {
    stage->kind = kind;
    // The interpolator and decimator take one 10 ms block per call, rounded
    // up to whole steps.
    auto frame = [from](int unit) { return ((from + 99) / 100 + unit - 1) / unit * unit; };
    switch (kind) {
    case kInterpolate: {
        const int index = rate_ratio_index(static_cast<int>(10LL * to / from));
        stage->unit_in = interpolator_input_unit(index);
        stage->unit_out = interpolator_output_unit(index);
        chunk_ = frame(stage->unit_in);
        return interpolator_setup(interpolator_, index, chunk_);
    }
    case kDecimate: {
        const int index = rate_ratio_index(static_cast<int>(10LL * from / to));
        stage->unit_in = decimator_input_unit(index);
        stage->unit_out = decimator_output_unit(index);
        chunk_ = frame(stage->unit_in);
        return decimator_init(decimator_, index, chunk_);
    }
    case kResample44To48:
        stage->unit_in = 441;
        stage->unit_out = 480;
        fixed_resampler_reset(up_);
        return true;
    case kResample48To44:
        stage->unit_in = 480;
        stage->unit_out = 441;
        fixed_resampler_reset(down_);
        return true;
    case kNone:
        stage->unit_in = stage->unit_out = 1;
        return true;
    }
    return false;
}

bool DeviceRateConverter::Configure(int in_rate, int out_rate) {
    if (configured_ && in_rate == in_rate_ && out_rate == out_rate_)
        return true;
    if (configured_) {
        FreeConverters();
        first_ = StageSetup{};
        second_ = StageSetup{};
        in_count_ = mid_count_ = out_count_ = 0;
        configured_ = false;
    }
    if (!CreateConverters())
        return false;

    Stage first = kNone, second = kNone;
    int mid = out_rate;
    if (in_rate == out_rate || in_rate <= 0 || out_rate <= 0) {
        // nothing to convert
    } else if (in_rate == kEngineRate) {
        if (out_rate % 11025 != 0) {
            first = out_rate < kEngineRate ? kDecimate : kInterpolate;
        } else {
            first = kResample48To44;
            mid = kCdRate;
            if (out_rate != kCdRate)
                second = out_rate < kCdRate ? kDecimate : kInterpolate;
        }
    } else if (out_rate == kEngineRate) {
        if (in_rate % 11025 == 0) {
            if (in_rate == kCdRate) {
                first = kResample44To48;
            } else {
                first = in_rate < kCdRate ? kInterpolate : kDecimate;
                mid = kCdRate;
                second = kResample44To48;
            }
        } else {
            first = in_rate < kEngineRate ? kInterpolate : kDecimate;
        }
    }
    bool ok = SetUpStage(&first_, first, in_rate, mid);
    if (second != kNone)
        ok = SetUpStage(&second_, second, mid, out_rate) && ok;
    else
        second_ = StageSetup{};

    in_count_ = in_rate / 100;
    mid_count_ = mid / 100;
    out_count_ = out_rate / 100;
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    pending_in_.clear();
    pending_in_.reserve(static_cast<size_t>(std::max(first_.unit_in, 1)));
    mid_pending_ = 0;
    if (!ok) {
        // left unconfigured, so that the next Configure tries again
        first_ = StageSetup{};
        second_ = StageSetup{};
        return false;
    }
    mid_pending_ = second_.kind == kNone ? 0 : Priming();
    mid_.assign(static_cast<size_t>(mid_pending_ + 2 * (mid_count_ + 16) + 512), 0.0f);
    configured_ = true;
    return true;
}

// Intermediate samples of silence that let a device side fed with the
// floor pattern of 10 ms blocks yield a whole engine block every time.
int DeviceRateConverter::Priming() const {
    long long have = 0;
    int carried = 0, priming = 0;
    for (int k = 0; k < 100; k++) {
        const int a = carried + BlockCount(in_rate_, k);
        have += a / first_.unit_in * first_.unit_out;
        carried = a % first_.unit_in;
        const int demand = BlockCount(out_rate_, k);
        const long long need =
            static_cast<long long>((demand + second_.unit_out - 1) / second_.unit_out) *
            second_.unit_in;
        if (have < need) {
            priming += static_cast<int>(need - have);
            have = need;
        }
        have -= need;
    }
    return priming;
}

int DeviceRateConverter::RunStage(const StageSetup& stage, const float* in, int n, float* out) {
    int written = 0;
    switch (stage.kind) {
    case kInterpolate:
        for (int done = 0; done < n; done += chunk_)
            written += interpolator_process_n(interpolator_, in + done, std::min(chunk_, n - done),
                                              out + written);
        break;
    case kDecimate:
        for (int done = 0; done < n; done += chunk_)
            written += decimator_process_n(decimator_, in + done, std::min(chunk_, n - done),
                                           out + written);
        break;
    case kResample44To48:
    case kResample48To44: {
        FixedResampler* r = stage.kind == kResample44To48 ? up_ : down_;
        for (int done = 0; done + stage.unit_in <= n; done += stage.unit_in) {
            const float* src = in + done;
            float* dst = out + written;
            written += fixed_resampler_process(r, &src, &dst, 1);
        }
        break;
    }
    case kNone:
        std::memmove(out, in, static_cast<size_t>(n) * sizeof *out);
        written = n;
        break;
    }
    return written;
}

bool DeviceRateConverter::Process(const float* in, float* out, int in_samples) {
    if (first_.kind == kNone && second_.kind == kNone) {
        if (in != out && in_samples > 0)
            std::memmove(out, in, static_cast<size_t>(in_samples) * sizeof *out);
        return false;
    }
    if (in_samples < 0)
        in_samples = 0;
    const float* src = in;
    int avail = in_samples;
    if (!pending_in_.empty()) {
        staged_.assign(pending_in_.begin(), pending_in_.end());
        staged_.insert(staged_.end(), in, in + in_samples);
        src = staged_.data();
        avail = static_cast<int>(staged_.size());
    }
    const int used = avail / first_.unit_in * first_.unit_in;
    float* dst = out;
    if (second_.kind != kNone) {
        const size_t need = static_cast<size_t>(mid_pending_) +
                            static_cast<size_t>(used / first_.unit_in * first_.unit_out);
        if (mid_.size() < need)
            mid_.resize(need);
        dst = mid_.data() + mid_pending_;
    }
    const int produced = RunStage(first_, src, used, dst);
    pending_in_.assign(src + used, src + avail);
    if (second_.kind == kNone)
        return true;

    const int total = mid_pending_ + produced;
    const int used2 = total / second_.unit_in * second_.unit_in;
    RunStage(second_, mid_.data(), used2, out);
    std::memmove(mid_.data(), mid_.data() + used2,
                 static_cast<size_t>(total - used2) * sizeof(float));
    mid_pending_ = total - used2;
    return true;
}

int DeviceRateConverter::OutputCount(int n) const {
    if (!configured_ || (first_.kind == kNone && second_.kind == kNone))
        return n;
    const int a = static_cast<int>(pending_in_.size()) + n;
    const int mid = a / first_.unit_in * first_.unit_out;
    if (second_.kind == kNone)
        return mid;
    return (mid_pending_ + mid) / second_.unit_in * second_.unit_out;
}

int DeviceRateConverter::InputCount(int n) const {
    if (!configured_ || (first_.kind == kNone && second_.kind == kNone) || n <= 0)
        return std::max(n, 0);
    int guess = static_cast<int>(static_cast<long long>(n) * in_rate_ / out_rate_);
    while (OutputCount(guess) < n)
        guess++;
    while (guess > 0 && OutputCount(guess - 1) >= n)
        guess--;
    return guess;
}
