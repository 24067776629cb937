// A module for the module tests, loaded by its Windows name "CoreTestPlugin.dll".
extern "C" __attribute__((visibility("default"))) int coreTestAnswer() {
    return 42;
}
