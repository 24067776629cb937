// The engine's wrapper around the echo canceller for one loudspeaker
// channel: level and DC removal on both inputs, the loudspeaker limiter, the
// loudspeaker side and the canceller, fed 480-sample blocks.
#ifndef RUVO_AEC_CONTROL_H
#define RUVO_AEC_CONTROL_H

#include "agc.h"
#include "aec.h"
#include "lslimiter.h"
#include "lsprocess.h"

class AecControl {
public:
    static constexpr int kBlock = 480;
    typedef aec* (*Creator)(int channels);

    // `create` makes the canceller (aec_create; tests pass others).
    explicit AecControl(Creator create = aec_create);
    ~AecControl();
    AecControl(const AecControl&) = delete;
    AecControl& operator=(const AecControl&) = delete;

    // False when a stage could not be created: Process then passes the
    // signals through unchanged.
    bool Active() const { return aec_ != nullptr; }

    void SetDelay(float ms);
    // far_end_mix and mic are changed in place (DC removal); count is a
    // multiple of 480. Returns 1.
    int Process(float* far_end_mix, float* mic, float* speaker_out, float* mic_out, int count);
    // Frees every stage and creates it again as at construction.
    void Reset();

private:
    void Create();
    void Free();

    Creator create_;
    LevelDcState far_level_;
    LevelDcState mic_level_;
    Lslimiter* limiter_ = nullptr;
    lsprocess* ls_ = nullptr;
    aec* aec_ = nullptr;
    float* delay_line_ = nullptr; // LSLIMITER_LOOKAHEAD floats
    float* copy_ = nullptr;       // kBlock floats
    float echo_gain_ = 0.0f;
};

#endif
