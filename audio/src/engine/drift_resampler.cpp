// Clock-drift resampling by fractional-delay interpolation.
#include "drift_resampler.h"

#include "dot_product.h"
#include "engine_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

DriftResampler::DriftResampler(Mode mode) : mode_(mode) {
    Configure(48000, 10);
}

void DriftResampler::Configure(int fs, int step_ms) {
    fs_ = fs;
    step_s_ = step_ms * 0.001;
    per_step_ = fs_ * step_s_;
    total_ = 0.0;
    residual_ = 0.0;
    first_rate_ = true;
    std::memset(history_, 0, sizeof history_);
    base_ = 0;
    write_index_ = kTaps;
    advance_ = 0;
    first_ = true;
    // Room for a block at twice the nominal length: more than any plausible
    // clock error asks for, and the history's bound anyway.
    const size_t capacity =
        static_cast<size_t>(std::min(2.0 * std::ceil(per_step_) + 64.0, double{kHistory}));
    whole_.assign(std::max<size_t>(capacity, 1), 0);
    phase_.assign(whole_.size(), 64);
    planned_ = 0;
}

void DriftResampler::SetRate(double a, double b, int* n_nominal, int* n_device) {
    // Only a positive, finite period describes a clock.
    if (!(a > 0.0) || !std::isfinite(a))
        a = 1.0 / fs_;
    if (!std::isfinite(b))
        b = 0.0;
    if (first_rate_) {
        prev_period_ = a;
        prev_offset_ = b;
        first_rate_ = false;
    }
    const int n = static_cast<int>(total_ + per_step_) - static_cast<int>(total_);
    total_ += per_step_;
    const double t = (n / static_cast<double>(fs_) - b + residual_) / a;
    double rounded = std::floor(t + 0.5);
    // A period far from the nominal one must not plan more samples than the
    // plan (and the history) can hold.
    const double limit = static_cast<double>(whole_.size());
    if (!(rounded >= 0.0))
        rounded = 0.0;
    if (rounded > limit)
        rounded = limit;
    const int m = static_cast<int>(rounded);

    const int outputs = mode_ == kPlayout ? m : std::min(n, static_cast<int>(whole_.size()));
    const double fs = fs_;
    for (int i = 0; i < outputs; i++) {
        double pos;
        if (mode_ == kPlayout) {
            pos = fs * (i * (prev_period_ + (a - prev_period_) * i / m + (b - prev_offset_) / m) -
                        residual_ + prev_offset_);
        } else {
            pos = (i * (1.0 / fs - (b - prev_offset_) / n) + residual_ - prev_offset_) /
                  (prev_period_ + i * (a - prev_period_) / n);
        }
        if (!std::isfinite(pos))
            pos = 0.0;
        pos = std::clamp(pos, -double{kHistory}, double{kHistory});
        const double d = std::floor(pos + 0.5);
        whole_[i] = static_cast<int>(d);
        // f = pos - d lies in -0.5..0.5. A position that should be whole
        // often comes out a hair below it (fs x i x (1 / fs)), which must
        // not select the neighbouring phase: the phase is taken with a
        // margin far below one phase step, and clamped to the table.
        phase_[i] = std::clamp(static_cast<int>((pos - d) * 128.0 + 64.0 + 1e-6), 0, 127);
    }
    planned_ = outputs;
    *n_nominal = n;
    *n_device = m;
    prev_period_ = a;
    prev_offset_ = b;
    residual_ = (t - m) * a + b;
    if (!std::isfinite(residual_))
        residual_ = 0.0;
}

bool DriftResampler::Process(const float* in, int n_in, float* out, int n_out) {
    base_ = (base_ + advance_) % kHistory;
    const int free_space =
        first_ ? kHistory : ((base_ - write_index_) % kHistory + kHistory) % kHistory;
    first_ = false;
    if (n_in < 0 || free_space < n_in - 1) {
        // The refused block consumed nothing: the next one starts here.
        advance_ = 0;
        return false;
    }
    for (int k = 0; k < n_in; k++) {
        history_[write_index_] = in[k];
        write_index_ = (write_index_ + 1) % kHistory;
    }
    const int n = std::min(planned_, n_out);
    for (int i = 0; i < n; i++) {
        const float* h = drift_filter[phase_[i]];
        const int start = ((base_ + whole_[i] + 1) % kHistory + kHistory) % kHistory;
        float s = 0.0f;
        if (start <= kHistory - 32) {
            s = dot_product(h, history_ + start, 32);
        } else {
            for (int j = 0; j < kTaps; j++)
                s += h[j] * history_[(start + j) % kHistory];
        }
        out[i] = s;
    }
    for (int i = n; i < n_out; i++)
        out[i] = 0.0f;
    advance_ = n_in;
    return true;
}
