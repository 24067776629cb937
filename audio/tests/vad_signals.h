// Test signals for the G.729 voice-activity detector and its element:
// synthesised speech, speech-like bursts and white noise at 48 kHz, mixing
// at a signal-to-noise ratio, and the detector's 8 kHz frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kBlock = 480;    // 10 ms at 48 kHz
constexpr int kG729Frame = 80; // 10 ms at 8 kHz

// espeak-ng speech converted to 48 kHz mono float by a GStreamer pipeline,
// scaled to the given peak; empty when espeak-ng is not installed.
std::vector<float> SynthesisedSpeech(const std::string& text, float peak);

// `lead` blocks of silence, then `copies` of the utterance, each followed by
// `gap` blocks of silence.
std::vector<float> WithPauses(const std::vector<float>& utterance, int lead, int gap, int copies);

// Voiced bursts (a gliding harmonic series with two formants, syllable
// envelopes of 250 ms) of `on` blocks separated by `off` blocks of silence,
// starting with `lead` blocks of silence; peak about `peak`.
std::vector<float> SpeechLikeBursts(int lead, int on, int off, int bursts, float peak);

// Gaussian white noise of the given RMS, reproducible from the seed.
std::vector<float> WhiteNoise(size_t n, double rms, unsigned seed);

// clean + noise scaled so that the clean signal's power over its active
// blocks stands `snr_db` above the noise.
std::vector<float> MixAtSnr(const std::vector<float>& clean, double snr_db, unsigned seed);

// Whether block k of the clean signal holds speech: its power within 40 dB
// of the loudest block's.
std::vector<bool> ActiveBlocks(const std::vector<float>& clean);

// The detector's view of a 10 ms block as the element forms it: every sixth
// sample, scaled by 32768, rounded and saturated.
std::vector<int16_t> DetectorFrame(const float* block);
