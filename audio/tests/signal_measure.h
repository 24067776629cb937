// Test-signal helpers for the resampler tests and benchmark: sine blocks and
// the quality of a converted sine.
#ifndef RUVO_SIGNAL_MEASURE_H
#define RUVO_SIGNAL_MEASURE_H

#include <vector>

// amplitude x sin(2 pi f n / rate + phase), n = first .. first + count - 1
std::vector<float> Sine(double f, double rate, int count, double amplitude = 0.5, int first = 0);

struct ToneFit {
    double amplitude; // of the best-fitting sine at the given frequency
    double residual;  // RMS of what is left (noise, distortion, images)
    // Residual power relative to the tone power, in dB (THD+N); -inf for
    // a perfect tone.
    double thd_n_db() const;
};

// Least-squares fit of a sine (and DC) at frequency f to x.
ToneFit FitTone(const float* x, int count, double f, double rate);

double Rms(const float* x, int count);
double Db(double ratio);

#endif
