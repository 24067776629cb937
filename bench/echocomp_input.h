// Deterministic inputs for the echo compensator's benchmark and its
// callgrind driver: white loudspeaker spectra and their echo in every bin.
#pragma once

#include "echocomp.h"

#include <cstdint>
#include <vector>

class EchocompInput {
public:
    // channels: loudspeaker channels; frames: distinct frames kept (cycled).
    EchocompInput(int channels, int frames, uint32_t seed = 12345);

    // Loudspeaker spectrum of channel c (768 floats) and microphone spectrum
    // from bin 1 (640 floats) of frame f (taken modulo the frames kept), both
    // multiplied by scale.
    void Frame(int f, float scale, float* const* ls, float* mic) const;

    int frames() const { return frames_; }

private:
    int channels_, frames_;
    std::vector<float> ls_[2]; // frames x 768
    std::vector<float> mic_;   // frames x 640
};

// A compensator with its own delay lines, initialised.
struct EchocompRig {
    explicit EchocompRig(int channels);
    ~EchocompRig();
    void Reset();
    void Process(const EchocompInput& in, int f, float scale);
    echocomp* ec;
    int channels;
    std::vector<float> lines[2];
    std::vector<float> ls[2], mic, y;
};

// Flush-to-zero and denormals-are-zero for the calling thread, as the
// processing thread runs; returns false where the CPU has no such mode.
bool EchocompFlushDenormals(bool on);
