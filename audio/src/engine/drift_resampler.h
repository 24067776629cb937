// Stretches or squeezes each block by a device's estimated sample period so
// that the engine always handles exactly one step of nominal audio: a
// 31-tap windowed-sinc interpolator in 128 fractional phases over a
// 4096-sample circular history.
#ifndef RUVO_DRIFT_RESAMPLER_H
#define RUVO_DRIFT_RESAMPLER_H

#include <vector>

class DriftResampler {
public:
    enum Mode { kPlayout = 0, kCapture = 1 };
    static constexpr int kHistory = 4096;
    static constexpr int kTaps = 31;

    explicit DriftResampler(Mode mode);

    // Device rate and step; clears the history (31 samples of silence ahead
    // of the first input), the accumulated count and the carried residual.
    void Configure(int fs, int step_ms);

    // Plans one block from the period (s per sample) and offset (s): N
    // nominal samples (the engine side) and M device samples. Capture:
    // M inputs give N outputs; playout: N inputs give M outputs.
    void SetRate(double period, double offset, int* n_nominal, int* n_device);

    // Pushes n_in samples into the history and writes the planned outputs
    // (n_out of them; planned samples beyond n_out are dropped, missing
    // ones are zero). False, writing nothing, when the history has no room.
    bool Process(const float* in, int n_in, float* out, int n_out);

    double per_step() const { return per_step_; }

private:
    float history_[kHistory];
    int base_ = 0;
    int write_index_ = kTaps;
    int advance_ = 0;
    bool first_ = true;
    int fs_ = 48000;
    double step_s_ = 0.01;
    double per_step_ = 480.0;
    double total_ = 0.0;
    double residual_ = 0.0;
    double prev_period_ = 0.0;
    double prev_offset_ = 0.0;
    bool first_rate_ = true;
    Mode mode_;
    // Planned block: whole-sample position and filter phase of each output.
    std::vector<int> whole_;
    std::vector<int> phase_;
    int planned_ = 0;
};

#endif
