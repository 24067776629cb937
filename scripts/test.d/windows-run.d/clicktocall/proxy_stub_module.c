/* The module's DllMain in the Windows build: the proxy/stub class merged
 * into the module (widl's dlldata.c with its entry points prefixed Prx,
 * which the module's own exports call) learns the module's handle from it,
 * as every module with a merged proxy/stub hands it on, so that its
 * registration names this module as the class's server. */
#include <windows.h>

BOOL WINAPI PrxDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return PrxDllMain(instance, reason, reserved);
}
