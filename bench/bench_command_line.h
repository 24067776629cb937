// The command line of the Google Benchmark programs: Google Benchmark takes
// its own flags (--benchmark_*) out of argv; --help prints what the program
// measures and against what, then those flags, and exits 0; any argument
// left over is one the program does not take: it is named, the usage goes to
// standard error and the program exits 2.
//
//   int main(int argc, char** argv) {
//       bench::readCommandLine(&argc, argv, kAbout); // before any set-up
//
// Call it first, before the program makes a folder, a machine or a child
// process: --help and a wrong argument end the program inside it, and must
// leave nothing behind. `about` is a few lines whose first starts with the
// program's name and a colon.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace detail {

inline const char* g_about = "";
inline const char* g_name = "";

// Google Benchmark calls it for --help, then exits 0.
inline void printHelp() {
    std::fputs(g_about, stdout);
    std::printf("\nusage: %s [Google Benchmark's flags, below]\n\n", g_name);
    benchmark::PrintDefaultHelp();
}

} // namespace detail

inline void readCommandLine(int* argc, char** argv, const char* about) {
    const char* slash = std::strrchr(argv[0], '/');
    detail::g_name = slash ? slash + 1 : argv[0];
    detail::g_about = about;
    benchmark::Initialize(argc, argv, detail::printHelp);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) {
        std::fprintf(stderr,
                     "usage: %s [--benchmark_filter=<regex>] [other --benchmark_* flags]\n"
                     "%s --help says what it measures and lists the flags\n",
                     detail::g_name, detail::g_name);
        std::exit(2);
    }
}

} // namespace bench
