// Fixed, seeded scenes for the echo canceller's regression vectors, and the
// per-frame figures its output is compared by. Shared by the generator
// (aec_regression) and the test that checks the canceller against the
// stored vectors, so both feed it exactly the same input.
#ifndef OSTWICK_TOOLS_AEC_REGRESSION_SCENES_H
#define OSTWICK_TOOLS_AEC_REGRESSION_SCENES_H

#include <cstdint>
#include <string>
#include <vector>

namespace aec_regression {

constexpr int kRate = 48000;
constexpr int kFrame = 480;

// One scene: loudspeaker channels (channel-major far-end frames, as the far
// end sends them) and the microphone (echo of what is played + near end +
// noise).
struct Scene {
    std::string name;
    int channels = 1;
    std::vector<std::vector<float>> far; // [channel][sample]
    std::vector<float> mic;
    int frames() const { return int(mic.size()) / kFrame; }
};

// The scenes' names, and a scene by name (empty when unknown). Scenes are
// built from integer-seeded generators and plain float arithmetic only (no
// library random distributions or transcendental functions), so the input
// is the same on every platform.
std::vector<std::string> SceneNames();
Scene MakeScene(const std::string& name);

// Per-frame figures of the canceller's output: root mean square and two
// projections on fixed pseudo-random weight vectors (scaled like the RMS),
// so a change of any sample's value or sign moves at least one figure.
struct FrameFigures {
    double rms = 0, p1 = 0, p2 = 0;
};

struct SceneOutput {
    std::vector<FrameFigures> frames;
    uint64_t checksum = 0; // FNV-1a over the output's bit patterns
};

// Runs the canceller (limiter, loudspeaker side, canceller, in the engine's
// per-frame order) over the scene.
SceneOutput Run(const Scene& scene);

// The stored vectors: a text file of one "scene <name> <channels> <frames>
// <checksum>" line per scene followed by one "<rms> <p1> <p2>" line per
// frame.
struct StoredScene {
    std::string name;
    int channels = 0;
    uint64_t checksum = 0;
    std::vector<FrameFigures> frames;
};
// How far a frame may move: every figure within kTolerance of the stored
// frame's RMS (or of kFloor when that is smaller).
//
// Optimisations that keep each operation's inputs and order give the same
// bits (the checksum then matches too). kTolerance allows what a reordered
// sum or a differently factored transform can add: float keeps 24 bits
// (6e-8 relative), a 768-point transform's rounding grows with its ten
// stages to a few 1e-7, and the adaptive filters carry that from frame to
// frame without amplifying it; 1e-4 (-80 dB under the frame) leaves two
// orders of magnitude over that while any change to what is computed (a
// constant, a step size, a table entry, a skipped bin) moves frames by
// 1e-3 and more. kFloor (-140 dBFS) keeps the start-up and pause frames,
// whose output is almost nothing, from demanding a relative precision the
// float format does not have there.
constexpr double kTolerance = 1e-4;
constexpr double kFloor = 1e-7;

// The largest deviation of an output from the stored scene, in units of
// the tolerance's scale (pass: <= kTolerance), and the first frame where it
// exceeds the tolerance (-1: none). A frame-count mismatch counts as
// infinite deviation.
struct Deviation {
    double worst = 0;
    int worst_frame = -1;
    int first_failing = -1;
};
Deviation Compare(const StoredScene& stored, const SceneOutput& output);

std::string Format(const std::vector<Scene>& scenes, const std::vector<SceneOutput>& outputs);
// False (and what is wrong in *error) when the text does not parse.
bool Parse(const std::string& text, std::vector<StoredScene>* scenes, std::string* error);

} // namespace aec_regression

#endif
