// Clock-rate estimation by regression over the last 128 position/time pairs.
#include "clockrate_manager.h"

#include "audio_settings.h"

#include <algorithm>
#include <cmath>

void ClockrateManager::Reset(double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(std::begin(times_), std::end(times_), 0);
    std::fill(std::begin(positions_), std::end(positions_), 0);
    pair_count_ = 0;
    nominal_rate_ = rate;
    rate_ = 1.0 / rate;
    offset_ = 0.0;
    rate_history_[0] = rate_;
    offset_history_[0] = 0.0;
    history_count_ = 1;
}

void ClockrateManager::Update(int position, uint64_t time_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pair_count_ > 0) {
        const int last = (pair_count_ - 1) % kPairs;
        const double predicted =
            rate_ * 1e9 * static_cast<double>(int64_t{position} - positions_[last]);
        const double error =
            static_cast<double>(static_cast<int64_t>(time_ns - times_[last])) - predicted;
        if (std::fabs(error) > 0.2 * predicted) {
            std::fill(std::begin(times_), std::end(times_), 0);
            std::fill(std::begin(positions_), std::end(positions_), 0);
            pair_count_ = 0;
        }
    }
    const int slot = pair_count_ % kPairs;
    times_[slot] = time_ns;
    positions_[slot] = position;
    pair_count_++;
    if (pair_count_ >= kFitEvery && pair_count_ % kFitEvery == 0)
        Fit();
}

void ClockrateManager::Fit() {
    const int n = std::min(pair_count_, kPairs);
    const int ref = pair_count_ <= kPairs ? 0 : pair_count_ % kPairs;
    long double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; i++) {
        const long double x = static_cast<long double>(int64_t{positions_[i]} - positions_[ref]);
        const long double y =
            static_cast<long double>(static_cast<int64_t>(times_[i] - times_[ref])) * 1e-9L;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const long double mx = sx / n, my = sy / n;
    const long double variance = sxx / n - mx * mx;
    // Pairs that do not spread over positions (or run backwards) define no
    // period; such a fit is skipped.
    if (!(variance > 0))
        return;
    const long double slope = (sxy / n - mx * my) / variance;
    if (!(slope > 0) || !std::isfinite(static_cast<double>(slope)))
        return;
    const long double intercept = my - mx * slope;
    long double residual = 0;
    for (int i = 0; i < n; i++) {
        const long double x = static_cast<long double>(int64_t{positions_[i]} - positions_[ref]);
        const long double y =
            static_cast<long double>(static_cast<int64_t>(times_[i] - times_[ref])) * 1e-9L;
        residual += std::fabs(y - intercept - x * slope);
    }
    if (residual * 1000 / n < 0.001L) {
        rate_ = static_cast<double>(slope);
        offset_ = static_cast<double>(intercept);
        std::fill(std::begin(rate_history_), std::end(rate_history_), rate_);
        std::fill(std::begin(offset_history_), std::end(offset_history_), offset_);
    }
    const double current = 1.0 / rate_;
    double fitted = static_cast<double>(1.0L / slope);
    if (std::fabs(current - fitted) > 1.0)
        fitted = fitted >= current ? current + 1.0 : current - 1.0;
    const int slot = history_count_ % kHistory;
    rate_history_[slot] = 1.0 / fitted;
    offset_history_[slot] = static_cast<double>(intercept);
    history_count_++;
}

bool ClockrateManager::CalculateRateCoeffs(double* rate, double* offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pair_count_ == 0)
        return false;
    const int n = std::min(history_count_, kHistory);
    double r = 0.0, o = 0.0;
    for (int i = 0; i < n; i++) {
        r += rate_history_[i];
        o += offset_history_[i];
    }
    rate_ = r / n;
    offset_ = o / n;
    *rate = rate_;
    *offset = offset_;
    audio_log(AUDIO_LOG_DEBUG, "ClockrateManager::CalculateRateCoeffs: estimated rate = %lf",
              1.0 / rate_);
    return true;
}

int ClockrateManager::pair_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pair_count_;
}

int ClockrateManager::history_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_count_;
}

double ClockrateManager::history_rate(int slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_history_[slot % kHistory];
}

double ClockrateManager::rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
}
