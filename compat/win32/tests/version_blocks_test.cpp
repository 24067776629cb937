// Modules' version blocks: built by ostwick_version_info, read back with
// GetFileVersionInfoW and VerQueryValueW; first a test module's, then those
// of every module the build gives one.
#include <windows.h>
#include <win32_testing.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring fromUtf8(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(size), L'\0');
    if (size)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

std::vector<unsigned char> versionInfo(const std::string& module) {
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(fromUtf8(module).c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<unsigned char> block(size);
    if (size == 0 || !GetFileVersionInfoW(fromUtf8(module).c_str(), 0, size, block.data()))
        block.clear();
    return block;
}

// A text of the US English Unicode table, or "<none>".
std::wstring text(const std::vector<unsigned char>& block, const std::wstring& name) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), (L"\\StringFileInfo\\040904b0\\" + name).c_str(), &value,
                        &length))
        return L"<none>";
    std::wstring found(static_cast<const wchar_t*>(value));
    EXPECT_EQ(length, found.size() + 1);
    return found;
}

const VS_FIXEDFILEINFO* fixedInfo(const std::vector<unsigned char>& block) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length != sizeof(VS_FIXEDFILEINFO))
        return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(value);
}

} // namespace

TEST(VersionBlocks, FixedPartTextsAndTranslationOfATestModule) {
    std::vector<unsigned char> block = versionInfo(VERSION_TEST_MODULE);
    ASSERT_FALSE(block.empty());
    const VS_FIXEDFILEINFO* fixed = fixedInfo(block);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, DWORD(VS_FFI_SIGNATURE));
    EXPECT_EQ(fixed->dwStrucVersion, DWORD(VS_FFI_STRUCVERSION));
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(PROJECT_MAJOR << 16 | PROJECT_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileOS, DWORD(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));

    // Texts: beyond ASCII and beyond the first plane, names in any case.
    EXPECT_EQ(text(block, L"CompanyName"), L"K\u00f8rvane \U0001F600 Labs");
    EXPECT_EQ(text(block, L"FileDescription"), L"Version block test module");
    EXPECT_EQ(text(block, L"originalfilename"), L"VersionTestPlugin.dll");
    EXPECT_EQ(text(block, L"InternalName"), L"VersionTestPlugin");
    EXPECT_EQ(text(block, L"ProductName"), L"Ostwick");
    EXPECT_EQ(text(block, L"Comments"), L"<none>");

    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    const auto* pair = static_cast<const WORD*>(value);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 1200);
    struct Missing {
        const wchar_t* path;
    } missing[] = {{L"\\StringFileInfo\\040704b0\\CompanyName"},
                   {L"\\VarFileInfo\\Translation\\More"},
                   {L"\\Nothing"}};
    for (size_t i = 0; i < std::size(missing); ++i)
        EXPECT_FALSE(VerQueryValueW(block.data(), missing[i].path, &value, &length)) << i;
}

TEST(VersionBlocks, SizesAndModulesWithout) {
    const std::wstring module = fromUtf8(VERSION_TEST_MODULE);
    DWORD size = GetFileVersionInfoSizeW(module.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> block(size);
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoW(module.c_str(), 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    // A module with resources but no version block, and no module at all.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(fromUtf8(RESOURCE_TEST_MODULE).c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

TEST(VersionBlocks, AFileThatIsNotThereIsAMissingFile) {
    const std::string folder = win32testing::machineRoot();
    const struct {
        std::wstring name;
        DWORD error;
    } cases[] = {
        {fromUtf8(folder + "/None.dll"), ERROR_FILE_NOT_FOUND},
        {fromUtf8(folder) + L"\\None.dll", ERROR_FILE_NOT_FOUND},
        {L"NoModuleOfThatName.dll", ERROR_FILE_NOT_FOUND},
        {fromUtf8(folder + "/no folder/None.dll"), ERROR_PATH_NOT_FOUND},
        {L"/nonexistent/None.dll", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(c.name.c_str(), nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        std::vector<unsigned char> block(64);
        SetLastError(0);
        EXPECT_FALSE(GetFileVersionInfoW(c.name.c_str(), 0, DWORD(block.size()), block.data()));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// Every module the build gives a version block carries the one it was given.
TEST(VersionBlocks, EveryVersionedModuleReadsBack) {
    std::ifstream list(VERSIONED_MODULES);
    ASSERT_TRUE(list) << VERSIONED_MODULES;
    const wchar_t* const names[] = {L"CompanyName",      L"FileDescription", L"InternalName",
                                    L"OriginalFilename", L"ProductName"};
    int modules = 0;
    for (std::string line; std::getline(list, line);) {
        if (line.empty())
            continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        ASSERT_EQ(fields.size(), 8u) << line;
        SCOPED_TRACE(fields[0]);
        ++modules;
        std::vector<unsigned char> block = versionInfo(fields[0]);
        ASSERT_FALSE(block.empty());
        const VS_FIXEDFILEINFO* fixed = fixedInfo(block);
        ASSERT_NE(fixed, nullptr);
        unsigned a = 0, b = 0, c = 0, d = 0;
        ASSERT_EQ(std::sscanf(fields[1].c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        EXPECT_EQ(fixed->dwFileVersionMS, DWORD(a << 16 | b));
        EXPECT_EQ(fixed->dwFileVersionLS, DWORD(c << 16 | d));
        EXPECT_EQ(fixed->dwProductVersionMS, DWORD(a << 16 | b));
        EXPECT_EQ(fixed->dwFileType, DWORD(fields[2] == "APP" ? VFT_APP : VFT_DLL));
        EXPECT_EQ(text(block, L"FileVersion"), fromUtf8(fields[1]));
        EXPECT_EQ(text(block, L"ProductVersion"), fromUtf8(fields[1]));
        for (size_t i = 0; i < std::size(names); ++i)
            EXPECT_EQ(text(block, names[i]), fromUtf8(fields[3 + i]));
    }
    EXPECT_GT(modules, 1);
}
