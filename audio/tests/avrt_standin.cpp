// A stand-in for the multimedia class scheduler's library that records how
// it was called.
#include <cstdint>
#include <cwchar>
#include <string>

namespace {
std::wstring g_task;
uint32_t g_index = 99;
void* g_reverted = nullptr;
int g_sets = 0;
} // namespace

extern "C" __attribute__((visibility("default"))) void*
AvSetMmThreadCharacteristicsW(const wchar_t* task, uint32_t* index) {
    ++g_sets;
    g_task = task ? task : L"";
    g_index = index ? *index : 99;
    if (index)
        *index = 7;
    return reinterpret_cast<void*>(0x5150);
}

extern "C" __attribute__((visibility("default"))) int AvRevertMmThreadCharacteristics(void* task) {
    g_reverted = task;
    return 1;
}

// For the test: what the scheduler saw.
extern "C" __attribute__((visibility("default"))) void
AvrtStandInSeen(int* sets, const wchar_t** task, uint32_t* index, void** reverted) {
    *sets = g_sets;
    *task = g_task.c_str();
    *index = g_index;
    *reverted = g_reverted;
}
