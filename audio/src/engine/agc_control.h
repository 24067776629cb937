// The engine's microphone gain control: measures a block's level, runs the
// AGC's microphone variant and scales the block.
#ifndef RUVO_AGC_CONTROL_H
#define RUVO_AGC_CONTROL_H

#include "agc.h"

class AgcControl {
public:
    AgcControl();

    void Process(float* samples, int count);

    float gain() const { return gain_; }
    const AgcState& state() const { return state_; }

private:
    AgcState state_;
    int channels_ = 1;
    int variant_ = AGC_VARIANT_MIC;
    int debug_print_ = 0;
    [[maybe_unused]] int flag_ = 1; // ignored by the microphone variant
    float gain_ = 1.0f;
};

#endif
