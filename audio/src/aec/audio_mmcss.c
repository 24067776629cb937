/* Multimedia class scheduler registration of the calling thread, through
 * the scheduler's library when the system has it. */
#include <windows.h>

#include "audio_settings.h"

typedef HANDLE(WINAPI* SetCharacteristicsFn)(LPCWSTR taskName, LPDWORD taskIndex);
typedef BOOL(WINAPI* RevertCharacteristicsFn)(HANDLE task);

void audio_mmcss_enter(HMODULE* module, HANDLE* task) {
    /* Only the system's own copy: never one planted beside the program or
     * in the working directory. */
    *module = LoadLibraryExW(L"Avrt.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!*module)
        return;
    SetCharacteristicsFn set =
        (SetCharacteristicsFn)(void*)GetProcAddress(*module, "AvSetMmThreadCharacteristicsW");
    if (!set)
        return;
    DWORD taskIndex = 0;
    *task = set(L"Pro Audio", &taskIndex);
}

void audio_mmcss_leave(HMODULE* module, HANDLE* task) {
    if (!*module)
        return;
    if (*task) {
        RevertCharacteristicsFn revert = (RevertCharacteristicsFn)(void*)GetProcAddress(
            *module, "AvRevertMmThreadCharacteristics");
        if (revert)
            revert(*task);
    }
    FreeLibrary(*module);
    *module = NULL;
    *task = NULL;
}
