// Level measurement and gain application around the microphone AGC.
#include "agc_control.h"

#include <cmath>

AgcControl::AgcControl() {
    agc_init(&state_);
}

void AgcControl::Process(float* samples, int count) {
    if (count <= 0)
        return;
    float sum = 0.0f;
    for (int i = 0; i < count; i++)
        sum += std::fabs(samples[i]);
    const float level = sum / static_cast<float>(count);
    gain_ = 1.0f;
    agc_process(&state_, channels_, &level, &gain_, variant_, debug_print_);
    for (int i = 0; i < count; i++)
        samples[i] *= gain_;
}
