// A module on the client's side of IDovrelSettings: the generated header
// and proxy/stub code, without a type library.
#include <DovrelSettings.h>

extern "C" __attribute__((visibility("default"))) const IID* dovrelSettingsProbeIid() {
    return &IID_IDovrelSettings;
}
