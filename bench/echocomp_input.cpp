// Deterministic inputs for the echo compensator's benchmark and driver.
#include "echocomp_input.h"

#include <complex>
#include <cstdio>
#include <cstdlib>
#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

// Small LCG so the driver's input is the same on every machine.
struct Lcg {
    // Generator state; the caller seeds it and each Next advances it, so one seed always yields
    // one sequence.
    uint32_t s;
    float Next() {
        // A 32-bit linear congruential step, whose multiply and add wrap modulo 2^32 as unsigned
        // arithmetic does.
        s = s * 1664525u + 1013904223u;
        // The state is read as signed and scaled by 2^-31, which keeps the value within [-1, 1]: a
        // state of 0x80000000 maps to -1.
        return float(int32_t(s)) * (1.0f / 2147483648.0f);
    }
};

} // namespace

EchocompInput::EchocompInput(int channels, int frames, uint32_t seed)
    : channels_(channels), frames_(frames) {
    // Each path has 12 taps. Taps 0 to 4 are zero, so the echo arrives 5 frames late, and from tap
    // 5 the gain halves each frame: 0.5, 0.25, down to 0.5/64 at tap 11. The generator is drawn in
    // a fixed order, all of a channel's spectra and then its taps, so reordering these loops
    // changes every input and the printed checksum.
    constexpr int kPath = 12, kOnset = 5;
    Lcg rng{seed};
    std::complex<float> path[2][AEC_PROCESSED_BINS][kPath];
    for (int c = 0; c < channels; c++) {
        ls_[c].resize(size_t(frames) * AEC_SPECTRUM_FLOATS);
        for (auto& v : ls_[c])
            v = rng.Next();
        for (int b = 0; b < AEC_PROCESSED_BINS; b++)
            for (int k = 0; k < kPath; k++) {
                const float g = k < kOnset ? 0.0f : 0.5f / float(1 << (k - kOnset));
                path[c][b][k] = {g * rng.Next(), g * rng.Next()};
            }
    }
    mic_.assign(size_t(frames) * 2 * AEC_PROCESSED_BINS, 0.0f);
    for (int f = 0; f < frames; f++)
        for (int b = 0; b < AEC_PROCESSED_BINS; b++) {
            std::complex<float> e{};
            for (int c = 0; c < channels; c++)
                for (int k = 0; k < kPath; k++) {
                    // The echo wraps around the stored frames: with 64 frames, frame 2 at tap 7
                    // reads frame 59. The index stays non-negative only while frames is at least
                    // 11.
                    const float* l =
                        &ls_[c][size_t((f - k + frames) % frames) * AEC_SPECTRUM_FLOATS];
                    // Loudspeaker bin b+1 (floats 2b+2 and 2b+3) feeds microphone bin b, so the
                    // spectrum's first complex bin never reaches the microphone.
                    e += path[c][b][k] * std::complex<float>{l[2 * b + 2], l[2 * b + 3]};
                }
            // A little near-end noise so the filters never settle exactly.
            mic_[size_t(f) * 2 * AEC_PROCESSED_BINS + 2 * b] = e.real() + 1e-3f * rng.Next();
            mic_[size_t(f) * 2 * AEC_PROCESSED_BINS + 2 * b + 1] = e.imag() + 1e-3f * rng.Next();
        }
}

void EchocompInput::Frame(int f, float scale, float* const* ls, float* mic) const {
    f %= frames_;
    for (int c = 0; c < channels_; c++) {
        const float* src = &ls_[c][size_t(f) * AEC_SPECTRUM_FLOATS];
        for (int i = 0; i < AEC_SPECTRUM_FLOATS; i++)
            ls[c][i] = src[i] * scale;
    }
    const float* src = &mic_[size_t(f) * 2 * AEC_PROCESSED_BINS];
    for (int i = 0; i < 2 * AEC_PROCESSED_BINS; i++)
        mic[i] = src[i] * scale;
}

EchocompRig::EchocompRig(int ch) : ec(echocomp_create(ch)), channels(ch) {
    if (!ec)
        std::abort();
    // Both channels' buffers are sized even for one channel, because Reset hands echocomp_init two
    // line pointers.
    for (int c = 0; c < 2; c++) {
        lines[c].assign(ECHOCOMP_BUFFER_FLOATS, 0.0f);
        ls[c].assign(AEC_SPECTRUM_FLOATS, 0.0f);
    }
    mic.assign(2 * AEC_PROCESSED_BINS, 0.0f);
    y.assign(2 * AEC_PROCESSED_BINS, 0.0f);
    Reset();
}

EchocompRig::~EchocompRig() {
    echocomp_free(ec);
}

void EchocompRig::Reset() {
    // The lines are zeroed before echocomp_init, so a reset rig starts from the same state as a
    // new one.
    for (auto& l : lines)
        std::fill(l.begin(), l.end(), 0.0f);
    float* ptrs[2] = {lines[0].data(), lines[1].data()};
    echocomp_init(ec, ptrs);
}

void EchocompRig::Process(const EchocompInput& in, int f, float scale) {
    float* lp[2] = {ls[0].data(), ls[1].data()};
    in.Frame(f, scale, lp, mic.data());
    if (channels == 1)
        echocomp_process(ec, lp[0], y.data(), mic.data(), 1.0f);
    else
        echocomp_process_stereo(ec, lp[0], lp[1], y.data(), mic.data(), 1.0f);
}

bool EchocompFlushDenormals(bool on) {
#if defined(__SSE__)
    // Sets the calling thread's SSE control bits: flush-to-zero for results and denormals-are-zero
    // for inputs.
    _MM_SET_FLUSH_ZERO_MODE(on ? _MM_FLUSH_ZERO_ON : _MM_FLUSH_ZERO_OFF);
    _MM_SET_DENORMALS_ZERO_MODE(on ? _MM_DENORMALS_ZERO_ON : _MM_DENORMALS_ZERO_OFF);
    return true;
#else
    (void)on;
    return false;
#endif
}
