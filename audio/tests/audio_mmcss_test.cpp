// Scheduler registration with the scheduler's library present (a stand-in
// beside this test program).
#include <windows.h>

#include "audio_settings.h"

#include <gtest/gtest.h>

namespace {

typedef void (*SeenFn)(int*, const wchar_t**, uint32_t*, void**);

TEST(AudioMmcss, EntersAsProAudioAndRevertsWithTheReturnedHandle) {
    // Our own reference keeps the stand-in's records alive across leave.
    HMODULE own = LoadLibraryW(L"Avrt.dll");
    ASSERT_NE(own, nullptr);
    auto seen = reinterpret_cast<SeenFn>(GetProcAddress(own, "AvrtStandInSeen"));
    ASSERT_NE(seen, nullptr);

    HMODULE module = nullptr;
    HANDLE task = nullptr;
    audio_mmcss_enter(&module, &task);
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(task, reinterpret_cast<HANDLE>(0x5150));

    int sets = 0;
    const wchar_t* name = nullptr;
    uint32_t index = 0;
    void* reverted = nullptr;
    seen(&sets, &name, &index, &reverted);
    EXPECT_EQ(sets, 1);
    EXPECT_STREQ(name, L"Pro Audio");
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(reverted, nullptr);

    audio_mmcss_leave(&module, &task);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(task, nullptr);
    seen(&sets, &name, &index, &reverted);
    EXPECT_EQ(reverted, reinterpret_cast<void*>(0x5150));

    // Leaving again does nothing.
    audio_mmcss_leave(&module, &task);
    EXPECT_EQ(module, nullptr);
    FreeLibrary(own);
}

} // namespace
