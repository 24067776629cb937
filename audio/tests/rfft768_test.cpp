// The 768-point real FFT against a double-precision DFT.
#include "rfft768.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

constexpr int kN = 768;

std::vector<std::complex<double>> NaiveDft(const std::vector<float>& x) {
    std::vector<std::complex<double>> out(kN / 2 + 1);
    for (int k = 0; k <= kN / 2; ++k) {
        std::complex<double> acc = 0;
        for (int n = 0; n < kN; ++n) {
            const double a = -2.0 * M_PI * double((long long)k * n % kN) / kN;
            acc += double(x[n]) * std::complex<double>(std::cos(a), std::sin(a));
        }
        out[k] = acc;
    }
    return out;
}

std::vector<float> Noise(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(kN);
    for (auto& v : x)
        v = dist(rng);
    return x;
}

TEST(Rfft768, ForwardMatchesDoublePrecisionDft) {
    fft_init_tables();
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<float> x = Noise(seed);
        // A few pure tones too, to exercise single bins at both ends.
        if (seed == 3) {
            for (int n = 0; n < kN; ++n)
                x[n] = float(std::cos(2 * M_PI * 1 * n / kN) +
                             0.5 * std::sin(2 * M_PI * 383 * n / kN) +
                             0.25 * std::cos(2 * M_PI * 192 * n / kN));
        }
        const auto ref = NaiveDft(x);
        double ref_norm = 0;
        for (const auto& v : ref)
            ref_norm = std::max(ref_norm, std::abs(v));

        std::vector<float> buf = x, scratch(kN);
        const float nyquist = rfft768_forward(buf.data(), scratch.data());
        for (int k = 0; k < kN / 2; ++k) {
            const std::complex<double> got(buf[2 * k], buf[2 * k + 1]);
            EXPECT_LT(std::abs(got - ref[k]) / ref_norm, 1e-5) << "seed " << seed << " bin " << k;
        }
        EXPECT_LT(std::abs(nyquist - ref[kN / 2].real()) / ref_norm, 1e-5);
    }
}

TEST(Rfft768, InverseOfForwardIs768TimesInput) {
    std::vector<float> x = Noise(7);
    std::vector<float> buf = x, scratch(kN);
    const float nyquist = rfft768_forward(buf.data(), scratch.data());
    rfft768_inverse(buf.data(), scratch.data(), nyquist);
    for (int n = 0; n < kN; ++n)
        EXPECT_NEAR(buf[n], 768.0f * x[n], 768.0f * 1e-5f) << n;
}

TEST(Rfft768, InverseMatchesDoublePrecisionSynthesis) {
    // A spectrum given directly (bins 0..383 and a Nyquist value).
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> spec(kN), scratch(kN);
    for (auto& v : spec)
        v = dist(rng);
    spec[1] = 0.0f; // bin 0 is real
    const float nyquist = 0.75f;
    std::vector<double> ref(kN, 0.0);
    for (int n = 0; n < kN; ++n) {
        double acc = spec[0] + nyquist * ((n & 1) ? -1.0 : 1.0);
        for (int k = 1; k < kN / 2; ++k) {
            const double a = 2.0 * M_PI * double((long long)k * n % kN) / kN;
            acc += 2.0 * (spec[2 * k] * std::cos(a) - spec[2 * k + 1] * std::sin(a));
        }
        ref[n] = acc;
    }
    std::vector<float> buf = spec;
    rfft768_inverse(buf.data(), scratch.data(), nyquist);
    double norm = 0;
    for (double v : ref)
        norm = std::max(norm, std::abs(v));
    for (int n = 0; n < kN; ++n)
        EXPECT_LT(std::abs(buf[n] - ref[n]) / norm, 1e-5) << n;
}

TEST(Rfft768, ConstantInputGivesOnlyBinZero) {
    std::vector<float> buf(kN, 0.3f), scratch(kN);
    const float nyquist = rfft768_forward(buf.data(), scratch.data());
    EXPECT_NEAR(buf[0], 0.3f * kN, 1e-3f);
    EXPECT_EQ(buf[1], 0.0f);
    EXPECT_EQ(nyquist, 0.0f);
    for (int i = 2; i < kN; ++i)
        EXPECT_EQ(buf[i], 0.0f) << i;
}

} // namespace
