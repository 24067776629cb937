// Scheduler registration: only the system folder's scheduler library is
// taken, never the stand-in copy beside this program. On Linux a stand-in
// planted in the simulated machine's system folder shows how it is called;
// on Windows the system's own library is taken.
#include <windows.h>

#include "audio_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

typedef void (*SeenFn)(int*, const wchar_t**, uint32_t*, void**);

std::filesystem::path systemFolder() {
    wchar_t buffer[MAX_PATH];
    UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, UINT(MAX_PATH));
    return std::filesystem::path(std::wstring(buffer, length));
}

#if defined(_WIN32)
std::wstring folderOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

TEST(AudioMmcss, TakesTheSystemsLibraryNotTheCopyBesideTheProgram) {
    wchar_t program[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    const std::wstring beside = folderOf(program) + L"\\Avrt.dll";
    ASSERT_NE(GetFileAttributesW(beside.c_str()), INVALID_FILE_ATTRIBUTES)
        << "the stand-in must lie beside the program";

    HMODULE module = nullptr;
    HANDLE task = nullptr;
    audio_mmcss_enter(&module, &task);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "AvrtStandInSeen"), nullptr);
    wchar_t taken[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, taken, MAX_PATH), 0u);
    EXPECT_EQ(CompareStringOrdinal(folderOf(taken).c_str(), -1, systemFolder().c_str(), -1, TRUE),
              CSTR_EQUAL);
    EXPECT_NE(task, nullptr);

    audio_mmcss_leave(&module, &task);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(task, nullptr);
    audio_mmcss_leave(&module, &task); // leaving again does nothing
    EXPECT_EQ(module, nullptr);
}
#else
TEST(AudioMmcss, TakesOnlyTheSystemFoldersLibrary) {
    // Nothing in the system folder: the copy beside the program is ignored.
    HMODULE module = nullptr;
    HANDLE task = nullptr;
    audio_mmcss_enter(&module, &task);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(task, nullptr);
    audio_mmcss_leave(&module, &task);

    std::filesystem::copy_file(AVRT_STANDIN, systemFolder() / "libAvrt.so",
                               std::filesystem::copy_options::overwrite_existing);
    // Our own reference keeps the stand-in's records alive across leave.
    HMODULE own = LoadLibraryExW(L"Avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(own, nullptr);
    auto seen = reinterpret_cast<SeenFn>(GetProcAddress(own, "AvrtStandInSeen"));
    ASSERT_NE(seen, nullptr);

    audio_mmcss_enter(&module, &task);
    EXPECT_EQ(module, own);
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

#endif

} // namespace
