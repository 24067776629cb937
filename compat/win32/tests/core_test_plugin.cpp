// A module for the module tests, loaded by its Windows name "CoreTestPlugin.dll".
// Each time its code is set up it counts itself in $CORE_TEST_PLUGIN_LOADS.
// Its DllMain appends "attach"/"detach" lines to the file named by
// CORE_TEST_PLUGIN_JOURNAL and refuses to attach when CORE_TEST_PLUGIN_REFUSE is set.
#include <cstdio>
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

extern "C" __attribute__((visibility("default"))) int DllMain(void*, unsigned long reason, void*) {
    if (const char* journal = std::getenv("CORE_TEST_PLUGIN_JOURNAL")) {
        if (FILE* f = std::fopen(journal, "a")) {
            std::fputs(reason == 1 ? "attach\n" : reason == 0 ? "detach\n" : "other\n", f);
            std::fclose(f);
        }
    }
    return reason == 1 && std::getenv("CORE_TEST_PLUGIN_REFUSE") ? 0 : 1;
}
