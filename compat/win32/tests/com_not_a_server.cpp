// A shared library that is not a COM server (it exports no DllGetClassObject).
extern "C" __attribute__((visibility("default"))) int ostwickNotAServer() {
    return 1;
}
