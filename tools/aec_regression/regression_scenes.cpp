// Regression scenes for the echo canceller: generation, running and the
// stored-vector text format.
#include "regression_scenes.h"

#include "aec.h"
#include "lslimiter.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace aec_regression {
namespace {

constexpr int kSeconds = 4;
constexpr int kLength = kSeconds * kRate;
constexpr int kTail = 384;           // echo-path taps after the bulk delay
constexpr float kTailDecay = 0.982f; // per tap: about -60 dB at the end
constexpr int kChangeAt = 2 * kRate; // echo-path change in the third scene

// xorshift32: the same sequence everywhere.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Uniform in [-1, 1).
    float Uniform() { return float(int32_t(Next())) * (1.0f / 2147483648.0f); }
    // Sum of four uniforms scaled to unit variance: close enough to normal.
    float Gauss() { return (Uniform() + Uniform() + Uniform() + Uniform()) * 0.8660254f; }

private:
    uint32_t state_;
};

using Signal = std::vector<float>;

// Coloured noise under a syllable-rate (4 Hz) triangular envelope of
// random height, with a pause every 1.7 s: a stand-in for speech.
Signal SpeechLike(uint32_t seed, float level) {
    Random r(seed);
    Signal v(kLength);
    constexpr int kSyllable = kRate / 4, kPhrase = kRate * 17 / 10, kPause = kRate * 35 / 100;
    float lp1 = 0, lp2 = 0, amp = 0;
    for (int i = 0; i < kLength; i++) {
        lp1 = 0.8f * lp1 + 0.2f * r.Gauss();
        lp2 = 0.5f * lp2 + 0.5f * lp1;
        const int p = i % kSyllable;
        if (p == 0)
            amp = 0.3f + 0.7f * std::fabs(r.Uniform());
        const float env = float(p < kSyllable / 2 ? p : kSyllable - p) / float(kSyllable / 2);
        const bool pause = i % kPhrase >= kPhrase - kPause;
        v[i] = pause ? 0.0f : level * amp * env * (0.6f * lp1 + 1.4f * lp2);
    }
    return v;
}

Signal Noise(uint32_t seed, float rms) {
    Random r(seed);
    Signal v(kLength);
    for (float& x : v)
        x = rms * r.Gauss();
    return v;
}

// Bulk delay (samples) then a decaying noise tail, scaled to the given
// amplitude gain.
struct EchoPath {
    int delay;
    Signal taps;
};

EchoPath MakePath(int delay, float gain, uint32_t seed) {
    Random r(seed);
    EchoPath p{delay, Signal(kTail)};
    float decay = 1.0f;
    double energy = 0;
    for (float& t : p.taps) {
        t = r.Gauss() * decay;
        decay *= kTailDecay;
        energy += double(t) * t;
    }
    const double scale = gain / std::sqrt(energy);
    for (float& t : p.taps)
        t = float(t * scale);
    return p;
}

// What the loudspeaker plays: the far end behind the limiter's look-ahead.
Signal Played(const Signal& far) {
    Signal p(far.size(), 0.0f);
    std::copy(far.begin(), far.end() - LSLIMITER_LOOKAHEAD, p.begin() + LSLIMITER_LOOKAHEAD);
    return p;
}

// Adds the echo of x through path to y on samples [from, to), tap by tap
// (each sample sums its taps in order).
void AddEcho(const Signal& x, const EchoPath& path, int from, int to, Signal& y) {
    Signal echo(size_t(to - from), 0.0f);
    for (int k = 0; k < kTail; k++) {
        const float h = path.taps[k];
        const int lag = path.delay + k, start = std::max(from, lag);
        for (int n = start; n < to; n++)
            echo[n - from] += h * x[n - lag];
    }
    for (int n = from; n < to; n++)
        y[n] += echo[n - from];
}

void Add(Signal& y, const Signal& x) {
    for (size_t i = 0; i < y.size(); i++)
        y[i] += x[i];
}

enum class Kind { kFarEnd, kDoubleTalk, kPathChange };

Scene Build(const char* name, int channels, Kind kind, uint32_t seed) {
    Scene s;
    s.name = name;
    s.channels = channels;
    const Signal first = SpeechLike(seed, 0.2f);
    s.far.push_back(first);
    if (channels == 2) {
        // A partly correlated second channel, as stereo material is.
        Signal second = SpeechLike(seed + 1, 0.2f);
        for (int i = 0; i < kLength; i++)
            second[i] = 0.6f * first[i] + 0.4f * second[i];
        s.far.push_back(second);
    }
    s.mic = Noise(seed + 2, 1e-4f);
    const int bulk = 40 * kRate / 1000;
    for (int c = 0; c < channels; c++) {
        const Signal played = Played(s.far[c]);
        const EchoPath a = MakePath(bulk + 24 * c, 0.31622777f, seed + 3 + c);
        if (kind == Kind::kPathChange) {
            // Louder and 100 ms later from 2 s on.
            const EchoPath b = MakePath(bulk + 4800 + 24 * c, 0.5f, seed + 5 + c);
            AddEcho(played, a, 0, kChangeAt, s.mic);
            AddEcho(played, b, kChangeAt, kLength, s.mic);
        } else {
            AddEcho(played, a, 0, kLength, s.mic);
        }
    }
    if (kind == Kind::kDoubleTalk) {
        Signal near = SpeechLike(seed + 7, 0.1f);
        for (int i = 0; i < kLength * 3 / 8; i++)
            near[i] = 0.0f;
        Add(s.mic, near);
    }
    return s;
}

// Fixed weights for the projections.
const Signal& Weights(int which) {
    static const Signal w[2] = {[] {
                                    Random r(101);
                                    Signal v(kFrame);
                                    for (float& x : v)
                                        x = r.Uniform();
                                    return v;
                                }(),
                                [] {
                                    Random r(202);
                                    Signal v(kFrame);
                                    for (float& x : v)
                                        x = r.Uniform();
                                    return v;
                                }()};
    return w[which];
}

struct SceneSpec {
    const char* name;
    int channels;
    Kind kind;
    uint32_t seed;
};
const SceneSpec kScenes[] = {
    {"mono far-end single talk", 1, Kind::kFarEnd, 10},
    {"mono double talk", 1, Kind::kDoubleTalk, 20},
    {"mono echo-path change", 1, Kind::kPathChange, 30},
    {"stereo far-end single talk", 2, Kind::kFarEnd, 40},
    {"stereo double talk", 2, Kind::kDoubleTalk, 50},
    {"stereo echo-path change", 2, Kind::kPathChange, 60},
};

} // namespace

std::vector<std::string> SceneNames() {
    std::vector<std::string> names;
    for (const SceneSpec& s : kScenes)
        names.push_back(s.name);
    return names;
}

Scene MakeScene(const std::string& name) {
    for (const SceneSpec& s : kScenes)
        if (name == s.name)
            return Build(s.name, s.channels, s.kind, s.seed);
    return {};
}

SceneOutput Run(const Scene& scene) {
    const int ch = scene.channels;
    aec* a = aec_create(ch);
    lsprocess* ls = lsprocess_create(ch);
    Lslimiter* lim = lslimiter_create();
    SceneOutput result;
    if (!a || !ls || !lim) {
        aec_free(a);
        lsprocess_free(ls);
        lslimiter_free(lim);
        return result;
    }
    lsprocess_init(ls);
    aec_init(a, ls);
    lslimiter_init(lim);

    std::vector<Signal> delay(ch, Signal(LSLIMITER_LOOKAHEAD, 0.0f));
    Signal limited(size_t(ch) * kFrame), out(kFrame);
    float echo_gain = 0.0f;
    uint64_t hash = 1469598103934665603ull;
    const Signal &w1 = Weights(0), &w2 = Weights(1);
    for (int f = 0; f < scene.frames(); f++) {
        const float* in[2] = {&scene.far[0][size_t(f) * kFrame],
                              &scene.far[ch - 1][size_t(f) * kFrame]};
        float* o[2] = {&limited[0], &limited[size_t(ch - 1) * kFrame]};
        float* d[2] = {delay[0].data(), delay[ch - 1].data()};
        lslimiter_process(lim, in, o, d, ch, echo_gain, nullptr);
        lsprocess_set_gain(ls, 1.0f);
        lsprocess_set_input(ls, limited.data());
        aec_set_default_delay(a, 40.0f);
        aec_begin_frame(a);
        aec_process(a, ls, &scene.mic[size_t(f) * kFrame], out.data());
        echo_gain = aec_echo_gain(a, ls);

        FrameFigures fig;
        double e = 0, p1 = 0, p2 = 0;
        for (int i = 0; i < kFrame; i++) {
            e += double(out[i]) * out[i];
            p1 += double(out[i]) * w1[i];
            p2 += double(out[i]) * w2[i];
            uint32_t bits;
            std::memcpy(&bits, &out[i], sizeof bits);
            for (int b = 0; b < 4; b++) {
                hash ^= (bits >> (8 * b)) & 0xffu;
                hash *= 1099511628211ull;
            }
        }
        const double norm = std::sqrt(double(kFrame));
        fig.rms = std::sqrt(e / kFrame);
        fig.p1 = p1 / norm;
        fig.p2 = p2 / norm;
        result.frames.push_back(fig);
    }
    result.checksum = hash;
    aec_free(a);
    lsprocess_free(ls);
    lslimiter_free(lim);
    return result;
}

Deviation Compare(const StoredScene& stored, const SceneOutput& output) {
    Deviation d;
    if (stored.frames.size() != output.frames.size()) {
        d.worst = INFINITY;
        d.first_failing = 0;
        return d;
    }
    for (size_t f = 0; f < stored.frames.size(); f++) {
        const FrameFigures &r = stored.frames[f], &o = output.frames[f];
        const double scale = std::fmax(r.rms, kFloor);
        double dev = 0;
        for (double diff : {o.rms - r.rms, o.p1 - r.p1, o.p2 - r.p2})
            dev = std::isnan(diff) ? INFINITY : std::max(dev, std::fabs(diff) / scale);
        if (dev > d.worst) {
            d.worst = dev;
            d.worst_frame = int(f);
        }
        if (dev > kTolerance && d.first_failing < 0)
            d.first_failing = int(f);
    }
    return d;
}

std::string Format(const std::vector<Scene>& scenes, const std::vector<SceneOutput>& outputs) {
    std::string text;
    char line[160];
    for (size_t s = 0; s < scenes.size(); s++) {
        std::snprintf(line, sizeof line, "scene %s|%d %zu %016" PRIx64 "\n", scenes[s].name.c_str(),
                      scenes[s].channels, outputs[s].frames.size(), outputs[s].checksum);
        text += line;
        for (const FrameFigures& f : outputs[s].frames) {
            std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", f.rms, f.p1, f.p2);
            text += line;
        }
    }
    return text;
}

bool Parse(const std::string& text, std::vector<StoredScene>* scenes, std::string* error) {
    std::istringstream in(text);
    std::string line;
    size_t remaining = 0;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#')
            continue;
        if (remaining == 0) {
            const size_t bar = line.rfind('|');
            unsigned long long sum = 0;
            int channels = 0;
            size_t frames = 0;
            if (line.compare(0, 6, "scene ") != 0 || bar == std::string::npos ||
                std::sscanf(line.c_str() + bar + 1, "%d %zu %llx", &channels, &frames, &sum) != 3 ||
                frames == 0) {
                *error = "line " + std::to_string(number) + ": expected a scene header";
                return false;
            }
            scenes->push_back({line.substr(6, bar - 6), channels, sum, {}});
            remaining = frames;
            continue;
        }
        FrameFigures f;
        if (std::sscanf(line.c_str(), "%lf %lf %lf", &f.rms, &f.p1, &f.p2) != 3) {
            *error = "line " + std::to_string(number) + ": expected three figures";
            return false;
        }
        scenes->back().frames.push_back(f);
        remaining--;
    }
    if (remaining != 0) {
        *error = "the last scene is cut short";
        return false;
    }
    return true;
}

} // namespace aec_regression
