// The canceller chain of the engine's processing step.
#include "aec_control.h"

#include <algorithm>
#include <cstring>
#include <new>

AecControl::AecControl(Creator create) : create_(create) {
    Create();
}

AecControl::~AecControl() {
    Free();
}

void AecControl::Create() {
    level_dc_init(&far_level_, kBlock);
    level_dc_init(&mic_level_, kBlock);
    delay_line_ = new (std::nothrow) float[LSLIMITER_LOOKAHEAD]();
    copy_ = new (std::nothrow) float[kBlock]();
    echo_gain_ = 0.0f;
    limiter_ = lslimiter_create();
    ls_ = lsprocess_create(1);
    aec_ = create_ ? create_(1) : nullptr;
    if (!delay_line_ || !copy_ || !limiter_ || !ls_ || !aec_) {
        // Without the whole chain the engine passes the signals through.
        Free();
        return;
    }
    lslimiter_init(limiter_);
    lsprocess_init(ls_);
    aec_init(aec_, ls_);
}

void AecControl::Free() {
    if (aec_)
        aec_free(aec_);
    if (ls_)
        lsprocess_free(ls_);
    if (limiter_)
        lslimiter_free(limiter_);
    delete[] delay_line_;
    delete[] copy_;
    aec_ = nullptr;
    ls_ = nullptr;
    limiter_ = nullptr;
    delay_line_ = nullptr;
    copy_ = nullptr;
}

void AecControl::Reset() {
    Free();
    Create();
}

void AecControl::SetDelay(float ms) {
    if (aec_)
        aec_set_default_delay(aec_, ms);
}

int AecControl::Process(float* far_end_mix, float* mic, float* speaker_out, float* mic_out,
                        int count) {
    if (!aec_) {
        std::copy(far_end_mix, far_end_mix + count, speaker_out);
        std::copy(mic, mic + count, mic_out);
        return 1;
    }
    for (int off = 0; off + kBlock <= count; off += kBlock) {
        float level = 0.0f;
        int processed = 0;
        findLevelAndDcRemove(&far_level_, 1, &level, &processed, far_end_mix + off, false, nullptr);
        processed = 0;
        findLevelAndDcRemove(&mic_level_, 1, &level, &processed, mic + off, false, nullptr);

        const float* in[1] = {far_end_mix + off};
        float* out[1] = {speaker_out + off};
        float* delay[1] = {delay_line_};
        lslimiter_process(limiter_, in, out, delay, 1, echo_gain_, nullptr);
        lsprocess_set_gain(ls_, 1.0f);
        std::memcpy(copy_, speaker_out + off, kBlock * sizeof(float));
        lsprocess_set_input(ls_, copy_);
        aec_begin_frame(aec_);
        aec_process(aec_, ls_, mic + off, mic_out + off);
        echo_gain_ = aec_echo_gain(aec_, ls_);
    }
    return 1;
}
