// aec_regression: generates the echo canceller's regression vectors, or
// checks the canceller against stored ones.
//
//   aec_regression --write FILE   run the scenes, store their figures
//   aec_regression --check FILE   run the scenes, print each scene's
//                                 deviation and checksum match; exits 1
//                                 beyond the tolerance
//
// The test audio/tests/aec_regression_test.cpp checks the same way against
// audio/tests/data/aec_regression.txt; regenerate that file with --write
// only when a change of the output is intended.
#include "regression_scenes.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace aec_regression;

namespace {

const char kAbout[] =
    "aec_regression: runs the echo canceller over its fixed, seeded regression\n"
    "scenes and stores their figures (per frame the output's RMS and two\n"
    "projections, per scene a checksum of the output), or checks the canceller\n"
    "against stored ones: each scene's worst deviation against the tolerance and\n"
    "whether the output is bit-exact; exits 1 beyond the tolerance. The stored\n"
    "vectors are audio/tests/data/aec_regression.txt (aec_regression_test checks\n"
    "against them too).\n";

const char kUsage[] = "usage: aec_regression --write|--check FILE\n";

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "--help")) {
            std::printf("%s\n%s", kAbout, kUsage);
            return 0;
        }
    if (argc > 1 && std::strcmp(argv[1], "--write") && std::strcmp(argv[1], "--check")) {
        std::fprintf(stderr, "aec_regression: unknown argument: %s\n%s", argv[1], kUsage);
        return 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::vector<Scene> scenes;
    std::vector<SceneOutput> outputs;
    for (const std::string& name : SceneNames()) {
        scenes.push_back(MakeScene(name));
        outputs.push_back(Run(scenes.back()));
    }

    if (!std::strcmp(argv[1], "--write")) {
        std::ofstream out(argv[2], std::ios::binary);
        out << "# Echo canceller regression vectors, written by aec_regression --write.\n"
               "# Per scene: name|channels frames checksum; per frame: rms p1 p2.\n"
            << Format(scenes, outputs);
        if (!out.flush()) {
            std::fprintf(stderr, "aec_regression: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }

    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<StoredScene> stored;
    std::string error;
    if (!in || !Parse(text.str(), &stored, &error)) {
        std::fprintf(stderr, "aec_regression: %s: %s\n", argv[2],
                     error.empty() ? "cannot read" : error.c_str());
        return 1;
    }
    int failures = 0;
    for (size_t s = 0; s < scenes.size(); s++) {
        if (s >= stored.size() || stored[s].name != scenes[s].name) {
            std::printf("%-28s missing from %s\n", scenes[s].name.c_str(), argv[2]);
            failures++;
            continue;
        }
        const Deviation d = Compare(stored[s], outputs[s]);
        std::printf("%-28s worst %.3g (frame %d)  %s  %s\n", scenes[s].name.c_str(), d.worst,
                    d.worst_frame, d.first_failing < 0 ? "ok" : "CHANGED",
                    stored[s].checksum == outputs[s].checksum ? "bit-exact" : "not bit-exact");
        failures += d.first_failing >= 0;
    }
    return failures ? 1 : 0;
}
