// A module for the module tests, loaded by its Windows name "CoreTestPlugin.dll".
// Each time its code is set up it counts itself in $CORE_TEST_PLUGIN_LOADS.
#include <cstdlib>
#include <string>

namespace {
struct CountLoad {
    CountLoad() {
        const char* loads = std::getenv("CORE_TEST_PLUGIN_LOADS");
        setenv("CORE_TEST_PLUGIN_LOADS", std::to_string((loads ? std::atoi(loads) : 0) + 1).c_str(),
               1);
    }
} countLoad;
} // namespace

extern "C" __attribute__((visibility("default"))) int coreTestAnswer() {
    return 42;
}
