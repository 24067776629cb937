// A module carrying resources, for the resource tests: loaded by its
// Windows name "ResourceTestPlugin.dll". Its DllMain counts its attaches in
// $RESOURCE_TEST_PLUGIN_ATTACHES.
#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) int DllMain(void*, unsigned long reason, void*) {
    if (reason == 1) {
        const char* count = std::getenv("RESOURCE_TEST_PLUGIN_ATTACHES");
        setenv("RESOURCE_TEST_PLUGIN_ATTACHES",
               std::to_string((count ? std::atoi(count) : 0) + 1).c_str(), 1);
    }
    return 1;
}
