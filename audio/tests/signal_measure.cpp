// Sine generation and least-squares tone fitting.
#include "signal_measure.h"

#include <cmath>
#include <limits>

std::vector<float> Sine(double f, double rate, int count, double amplitude, int first) {
    std::vector<float> x(static_cast<size_t>(count));
    for (int n = 0; n < count; n++)
        x[n] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * f * (n + first) / rate));
    return x;
}

ToneFit FitTone(const float* x, int count, double f, double rate) {
    // Normal equations of x ~ a sin + b cos + c.
    double m[3][4] = {};
    for (int n = 0; n < count; n++) {
        const double w = 2.0 * M_PI * f * n / rate;
        const double v[3] = {std::sin(w), std::cos(w), 1.0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++)
                m[i][j] += v[i] * v[j];
            m[i][3] += v[i] * x[n];
        }
    }
    for (int i = 0; i < 3; i++) {
        for (int r = i + 1; r < 3; r++) {
            const double k = m[r][i] / m[i][i];
            for (int j = i; j < 4; j++)
                m[r][j] -= k * m[i][j];
        }
    }
    double c[3];
    for (int i = 2; i >= 0; i--) {
        double s = m[i][3];
        for (int j = i + 1; j < 3; j++)
            s -= m[i][j] * c[j];
        c[i] = s / m[i][i];
    }
    double e = 0.0;
    for (int n = 0; n < count; n++) {
        const double w = 2.0 * M_PI * f * n / rate;
        const double r = x[n] - (c[0] * std::sin(w) + c[1] * std::cos(w) + c[2]);
        e += r * r;
    }
    return ToneFit{std::hypot(c[0], c[1]), std::sqrt(e / count)};
}

double ToneFit::thd_n_db() const {
    if (residual <= 0.0)
        return -std::numeric_limits<double>::infinity();
    return Db(residual / (amplitude / std::sqrt(2.0)));
}

double Rms(const float* x, int count) {
    double e = 0.0;
    for (int n = 0; n < count; n++)
        e += static_cast<double>(x[n]) * x[n];
    return count > 0 ? std::sqrt(e / count) : 0.0;
}

double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}
