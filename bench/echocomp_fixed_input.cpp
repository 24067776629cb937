// Runs the echo compensator on a fixed input, for instruction counts under
// callgrind (see echocomp_callgrind.sh). Prints a checksum of the output.
//   echocomp_fixed_input [frames] [channels]
#include "echocomp_input.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const int channels = argc > 2 ? std::atoi(argv[2]) : 1;
    if (frames < 1 || channels < 1 || channels > 2) {
        std::fprintf(stderr, "usage: %s [frames] [channels: 1 or 2]\n", argv[0]);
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
