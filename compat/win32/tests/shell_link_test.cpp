// The shell link class as the shortcut writers use it: created in process
// without a registration, its target and description saved in the Shell Link
// binary format and read back, a refused save, and files that are no link.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class ShellLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        folder_ = win32testing::machineRoot() + "/links";
        CreateDirectoryW(wide(folder_).c_str(), nullptr);
    }
    void TearDown() override {
        CompatWin32_AllowFileWrites();
        CoUninitialize();
    }

    // A new link object, as its file interface too.
    void create(IShellLinkW** link, IPersistFile** file) {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IShellLinkW, reinterpret_cast<void**>(link)));
        ASSERT_EQ(S_OK, (*link)->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file)));
    }

    // Target and description of the link file at `path`, as Load reads them.
    HRESULT read(const std::string& path, std::wstring& target, std::wstring& description) {
        IShellLinkW* link = nullptr;
        IPersistFile* file = nullptr;
        create(&link, &file);
        HRESULT hr = file->Load(wide(path).c_str(), STGM_READ);
        wchar_t text[MAX_PATH];
        link->GetPath(text, MAX_PATH, nullptr, 0);
        target = text;
        link->GetDescription(text, MAX_PATH);
        description = text;
        file->Release();
        link->Release();
        return hr;
    }

    std::string folder_;
};

TEST_F(ShellLink, TargetAndDescriptionSurviveSaveAndLoad) {
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    create(&link, &file);
    const std::wstring target = L"C:\\Program Files\\Picker\\DevicePicker.exe";
    const std::wstring description = L"Geräte wählen";
    ASSERT_EQ(S_OK, link->SetPath(target.c_str()));
    ASSERT_EQ(S_OK, link->SetDescription(description.c_str()));
    EXPECT_EQ(S_OK, file->IsDirty());
    const std::string path = folder_ + "/Device Selector.lnk";
    ASSERT_EQ(S_OK, file->Save(wide(path).c_str(), TRUE));
    EXPECT_EQ(S_FALSE, file->IsDirty());
    LPOLESTR current = nullptr;
    ASSERT_EQ(S_OK, file->GetCurFile(&current));
    EXPECT_EQ(wide(path), current);
    CoTaskMemFree(current);
    CLSID clsid{};
    EXPECT_EQ(S_OK, file->GetClassID(&clsid));
    EXPECT_EQ(CLSID_ShellLink, clsid);
    file->Release();
    link->Release();

    std::wstring readTarget, readDescription;
    ASSERT_EQ(S_OK, read(path, readTarget, readDescription));
    EXPECT_EQ(target, readTarget);
    EXPECT_EQ(description, readDescription);
}

// The file as the public format lays it out: header, LinkInfo with the
// local base path in the ANSI code page and in UTF-16, the name string,
// the terminal block.
TEST_F(ShellLink, SavesTheShellLinkBinaryFormat) {
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    create(&link, &file);
    ASSERT_EQ(S_OK, link->SetPath(L"C:\\a.exe"));
    ASSERT_EQ(S_OK, link->SetDescription(L"Hi"));
    const std::string path = folder_ + "/format.lnk";
    ASSERT_EQ(S_OK, file->Save(wide(path).c_str(), FALSE));
    file->Release();
    link->Release();

    using namespace std::string_literals;
    const std::string expected =
        // Header: size, CLSID, flags (HasLinkInfo, HasName, IsUnicode).
        "\x4c\0\0\0"s "\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46"s "\x86\0\0\0"s +
        std::string(36, '\0') + "\x01\0\0\0"s + std::string(12, '\0') +
        // LinkInfo: size, header size, VolumeIDAndLocalBasePath, offsets.
        "\x53\0\0\0" "\x24\0\0\0" "\x01\0\0\0" "\x24\0\0\0" "\x35\0\0\0"s
        "\0\0\0\0" "\x3e\0\0\0" "\x3f\0\0\0" "\x51\0\0\0"s +
        // VolumeID: size, fixed drive, serial, label offset, empty label.
        "\x11\0\0\0" "\x03\0\0\0" "\0\0\0\0" "\x10\0\0\0" "\0"s +
        "C:\\a.exe\0" "\0"s + "C\0:\0\\\0a\0.\0e\0x\0e\0\0\0" "\0\0"s +
        // NAME_STRING, terminal block.
        "\x02\0" "H\0i\0" "\0\0\0\0"s;
    EXPECT_EQ(expected, fileBytes(path));
}

TEST_F(ShellLink, ARefusedSaveIsAccessDeniedAndWritesNothing) {
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    create(&link, &file);
    ASSERT_EQ(S_OK, link->SetPath(L"C:\\a.exe"));
    ASSERT_TRUE(CompatWin32_DenyFileWrites(wide(folder_).c_str()));
    const std::string path = folder_ + "/denied.lnk";
    EXPECT_EQ(E_ACCESSDENIED, file->Save(wide(path).c_str(), TRUE));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(wide(path).c_str()));
    EXPECT_EQ(S_OK, file->IsDirty());
    CompatWin32_AllowFileWrites();
    EXPECT_EQ(S_OK, file->Save(wide(path).c_str(), TRUE));
    file->Release();
    link->Release();
}

TEST_F(ShellLink, FilesThatAreNoLinkDoNotLoad) {
    // A valid link to cut short and to spoil.
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    create(&link, &file);
    link->SetPath(L"C:\\a.exe");
    link->SetDescription(L"A description");
    const std::string good = folder_ + "/good.lnk";
    ASSERT_EQ(S_OK, file->Save(wide(good).c_str(), FALSE));
    file->Release();
    link->Release();
    const std::string bytes = fileBytes(good);

    std::string wrongClass = bytes;
    wrongClass[4] ^= 1;
    std::string hugeLinkInfo = bytes;
    hugeLinkInfo[76] = '\xff';
    // No UTF-16 path, and the 8-bit one runs to the end of the LinkInfo.
    std::string unterminatedPath = bytes;
    unterminatedPath.replace(76 + 28, 4, std::string(4, '\0'));
    unterminatedPath.replace(76 + 0x35, 0x53 - 0x35, std::string(0x53 - 0x35, 'A'));
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only in part", bytes.substr(0, 40)},
        {"cut inside the LinkInfo", bytes.substr(0, 100)},
        {"cut inside the name", bytes.substr(0, bytes.size() - 8)},
        {"another class", wrongClass},
        {"a LinkInfo longer than the file", hugeLinkInfo},
        {"a path without its end", unterminatedPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder_ + "/bad.lnk";
        writeBytes(path, c.bytes);
        std::wstring target, description;
        EXPECT_EQ(E_FAIL, read(path, target, description));
    }
    std::wstring target, description;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              read(folder_ + "/missing.lnk", target, description));
}

TEST_F(ShellLink, RefusesWhatItCannotKeep) {
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    create(&link, &file);
    EXPECT_EQ(E_INVALIDARG, link->SetPath(nullptr));
    EXPECT_EQ(E_INVALIDARG, link->SetPath(std::wstring(MAX_PATH, L'a').c_str()));
    EXPECT_EQ(E_INVALIDARG, link->SetDescription(std::wstring(INFOTIPSIZE, L'a').c_str()));
    wchar_t text[4];
    EXPECT_EQ(S_FALSE, link->GetPath(text, 4, nullptr, 0)); // no target yet
    EXPECT_STREQ(L"", text);
    ASSERT_EQ(S_OK, link->SetPath(L"C:\\long.exe"));
    EXPECT_EQ(S_OK, link->GetPath(text, 4, nullptr, 0));
    EXPECT_STREQ(L"C:\\", text);
    EXPECT_EQ(E_INVALIDARG, file->Save(nullptr, TRUE)); // no current file
    EXPECT_EQ(E_NOTIMPL, link->SetArguments(L"-x"));
    file->Release();
    link->Release();
}

} // namespace
