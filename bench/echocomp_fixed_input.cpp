// Runs the echo compensator on a fixed input, for instruction counts under
// callgrind (see echocomp_callgrind.sh). Prints a checksum of the output.
//   echocomp_fixed_input [frames] [channels]
#include "echocomp_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kAbout[] =
    "echocomp_fixed_input: runs the echo compensator on a fixed, deterministic\n"
    "input and prints a checksum of its output (the output energy), for\n"
    "instruction counts per frame under callgrind: echocomp_callgrind.sh runs it.\n"
    "It measures nothing itself; echocomp_bench gives the times.\n";

const char kUsage[] = "usage: echocomp_fixed_input [frames (300)] [channels: 1 or 2 (1)]\n";

// A whole number from `text`, or `fallback` when there is none.
int number(const char* text, int fallback) {
    if (!text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0 && value <= 1000000 ? int(value) : 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s\n%s", kAbout, kUsage);
            return 0;
        }
    const int frames = number(argc > 1 ? argv[1] : nullptr, 300);
    const int channels = number(argc > 2 ? argv[2] : nullptr, 1);
    if (argc > 3 || frames < 1 || channels < 1 || channels > 2) {
        const char* wrong = argc > 3 ? argv[3] : frames < 1 ? argv[1] : argv[2];
        std::fprintf(stderr, "echocomp_fixed_input: unexpected argument: %s\n%s", wrong, kUsage);
        return 2;
    }
    EchocompFlushDenormals(true);
    EchocompInput in(channels, 64);
    EchocompRig rig(channels);
    double sum = 0.0;
    for (int f = 0; f < frames; f++) {
        rig.Process(in, f, 1.0f);
        for (float v : rig.y)
            sum += double(v) * v;
    }
    std::printf("frames %d channels %d output energy %.6e\n", frames, channels, sum);
    return 0;
}
