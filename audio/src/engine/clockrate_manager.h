// Estimates a device's true sample period from (sample position, pipeline
// time) pairs by least-squares regression, moving the published estimate
// by at most 1 Hz per fit.
#ifndef RUVO_CLOCKRATE_MANAGER_H
#define RUVO_CLOCKRATE_MANAGER_H

#include <cstdint>
#include <mutex>

class ClockrateManager {
public:
    static constexpr int kPairs = 128;
    static constexpr int kHistory = 10;
    static constexpr int kFitEvery = 25;

    ClockrateManager() { Reset(48000.0); }

    // Back to the nominal rate: no pairs, one history entry (1 / rate, 0).
    void Reset(double rate);

    // Records one pair (device position, pipeline time relative to the
    // ring's configuration) and fits a line on every 25th pair. A pair
    // whose elapsed time differs from the prediction by more than 20 %
    // clears the pairs first.
    void Update(int position, uint64_t time_ns);

    // Means of the published period (s per sample) and offset (s) history;
    // false while no pair has been recorded since the last clearing.
    bool CalculateRateCoeffs(double* rate, double* offset);

    // Observers for tests and diagnostics.
    int pair_count() const;
    int history_count() const;
    double history_rate(int slot) const;
    double rate() const;

private:
    void Fit();

    double nominal_rate_ = 48000.0;
    uint64_t times_[kPairs] = {};
    int32_t positions_[kPairs] = {};
    int pair_count_ = 0;
    double rate_history_[kHistory] = {};
    double offset_history_[kHistory] = {};
    int history_count_ = 0;
    double rate_ = 1.0 / 48000.0;
    double offset_ = 0.0;
    mutable std::mutex mutex_;
};

#endif
