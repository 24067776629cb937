// Converts a device's sample rate to the engine's 48000 Hz (or back) in at
// most two stages: the interpolator, the decimator and the fixed
// 44100 <-> 48000 resamplers.
//
// A 10 ms block at 11025 or 22050 Hz is not a whole number of samples, so
// the converter carries partial units between calls: OutputCount and
// InputCount give the exact counts of the next call (for these rates they
// vary from block to block, 110 110 110 111 at 11025 Hz, and a few samples
// of silence at the intermediate rate keep the engine side whole from the
// first block).
#ifndef RUVO_DEVICE_RATE_CONVERTER_H
#define RUVO_DEVICE_RATE_CONVERTER_H

#include <vector>

struct Interpolator;
struct Decimator;
struct FixedResampler;

class DeviceRateConverter {
public:
    enum Stage {
        kDecimate = 0,
        kInterpolate = 1,
        kResample44To48 = 2,
        kResample48To44 = 3,
        kNone = 4
    };

    DeviceRateConverter();
    ~DeviceRateConverter();
    DeviceRateConverter(const DeviceRateConverter&) = delete;
    DeviceRateConverter& operator=(const DeviceRateConverter&) = delete;

    // Chooses and sets up the stages. The same rates again keep every
    // history. False when a converter could not be created or set up (the
    // converter then copies).
    bool Configure(int in_rate, int out_rate);

    // Converts in_samples and writes OutputCount(in_samples) samples (in
    // and out are distinct buffers). With no stage, copies in_samples and
    // returns false.
    bool Process(const float* in, float* out, int in_samples);

    // Samples the next Process writes for n inputs (n before configuration).
    int OutputCount(int n) const;
    // Fewest inputs for which the next Process writes at least n samples.
    int InputCount(int n) const;

    Stage first_stage() const { return first_.kind; }
    Stage second_stage() const { return second_.kind; }
    bool configured() const { return configured_; }

private:
    struct StageSetup {
        Stage kind = kNone;
        int unit_in = 1;  // inputs per whole step
        int unit_out = 1; // outputs per whole step
    };

    bool CreateConverters();
    void FreeConverters();
    bool SetUpStage(StageSetup* stage, Stage kind, int from, int to);
    int RunStage(const StageSetup& stage, const float* in, int n, float* out);
    int Priming() const;

    Interpolator* interpolator_ = nullptr;
    Decimator* decimator_ = nullptr;
    FixedResampler* down_ = nullptr; // 48000 -> 44100
    FixedResampler* up_ = nullptr;   // 44100 -> 48000
    StageSetup first_;
    StageSetup second_;
    int in_count_ = 0;
    int mid_count_ = 0;
    int out_count_ = 0;
    int in_rate_ = 0;
    int out_rate_ = 0;
    bool configured_ = false;
    int chunk_ = 0; // frame length given to the interpolator/decimator

    // Inputs short of a whole first-stage step, and intermediate samples
    // short of a whole second-stage step, carried to the next call.
    std::vector<float> pending_in_;
    std::vector<float> staged_;
    std::vector<float> mid_;
    int mid_pending_ = 0;
};

#endif
