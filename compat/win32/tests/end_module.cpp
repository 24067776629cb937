// A library that a thread of end_program loads and unloads over and over:
// it has a constructor and a destructor for the loader to run, and memory
// of its own.
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_names = {"loaded", "by", "end_program"};

} // namespace

extern "C" __attribute__((visibility("default"))) int coreEndModuleAnswer() {
    return int(g_names.size());
}
