// The device selector's Start-menu shortcut on a prepared machine: product
// folders, links already there, a denied all-users folder, the places the
// target is looked for, and the localised name. Links are read back through
// the shell link class.
#include "DevicePickerShortcut.h"

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>
#include <win32/control.h>
#include <win32/profiles.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Widens through filesystem::path, which converts the narrow test paths with the platform's
// encoding.
std::wstring wide(const std::string& s) {
    return fs::path(s).wstring();
}

// Target and description of a link file, as the shell link class reads it;
// "(none)" when there is no such file.
std::string readLink(const std::string& path) {
    if (!fs::exists(path))
        return "(none)";
    // Every call opens its own apartment and closes it again, so readLink leaves the thread as it
    // found it.
    CoInitialize(nullptr);
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    std::string out = "(unreadable)";
    // If any of the three COM steps fails, the result stays "(unreadable)"; a plain file such as
    // the "x" written in the second case reads back this way.
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IShellLinkW, reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(wide(path).c_str(), STGM_READ))) {
        wchar_t target[MAX_PATH], description[INFOTIPSIZE];
        link->GetPath(target, MAX_PATH, nullptr, 0);
        link->GetDescription(description, INFOTIPSIZE);
        // Target and description are joined by " | ", which is why each expected `description` in
        // the cases begins with " | ".
        out = fs::path(target).string() + " | " + fs::path(description).string();
    }
    if (file)
        file->Release();
    if (link)
        link->Release();
    CoUninitialize();
    return out;
}

void setInstallDir(const wchar_t* product, const std::string& folder) {
    // The cases pass "Quessel" for the client's key and "Drovik" for the earlier client's.
    const std::wstring key =
        std::wstring(L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\") + product;
    HKEY handle = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &handle, nullptr));
    const std::wstring value = wide(folder);
    // The byte count includes the terminating null: (size + 1) wide characters of two bytes each.
    RegSetValueExW(handle, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
}

void makePicker(const std::string& folder) {
    fs::create_directories(folder);
    // Only a file of this name has to exist in the folder for the cases to treat it as the picker.
    std::ofstream(folder + "/DevicePicker.exe") << "MZ";
}

// Every folder sits under the test machine's root, so reset() can wipe and recreate them between
// cases.
struct Machine {
    std::string common = compat::win32::commonProgramsFolder();
    std::string user = compat::win32::userProgramsFolder();
    std::string root = win32testing::machineRoot();
    std::string here = root + "/current";      // the current directory
    std::string client = root + "/client";     // "InstallDir" of the client
    std::string earlier = root + "/earlier";   // of the earlier client
    std::string elsewhere = root + "/nowhere"; // an install folder without the program

    // As a machine before the client first runs: both Programs folders,
    // nothing of the product.
    void reset() {
        // Write denials left by an earlier case are lifted first; otherwise the removals below
        // would fail.
        CompatWin32_AllowFileWrites();
        for (const std::string& folder : {common, user}) {
            for (const char* product : {"Ostwick", "Drovik 8"}) {
                const fs::path p = folder + "/" + product;
                // The read-only case leaves the product folder without write permission, so full
                // rights are given back before remove_all.
                if (fs::exists(p))
                    fs::permissions(p, fs::perms::owner_all);
                fs::remove_all(p);
            }
            fs::create_directories(folder);
        }
        for (const std::string& folder : {here, client, earlier, elsewhere}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        SetCurrentDirectoryW(wide(here).c_str());
        // The whole vendor key is deleted so that an InstallDir set in one case cannot steer the
        // next.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Systems, Inc.");
        // Back to en-US, whose library gives the "Device Selector (US)" name the link paths here
        // use.
        CompatWin32_SetMachineSetting("user.langid", "0x0409");
    }
};

TEST(DevicePickerShortcut, WrittenOnceWhereAllowedAndPointingAtThePicker) {
    Machine m;
    const std::string link = "/Device Selector (US).lnk";
    const std::string description = " | Korvane Dovrel Device Selector";
    // Each case gives the expected return of createDevicePickerShortcut and the read-back of three
    // link paths, with "(none)" meaning no file.
    const struct {
        const char* what;
        std::function<void(Machine&)> prepare;
        int result;
        std::string allUsers; // Ostwick's all-users link, as read back
        std::string perUser;
        std::string earlierAllUsers = "(none)"; // "Drovik 8"'s all-users link
    } cases[] = {
        {"no product folder",
         [](Machine& m) { makePicker(m.here); },
         0, "(none)", "(none)"},
        {"link only for the user already",
         [&](Machine& m) {
             // An existing per-user file, even one that is not a link, counts as the link: it is
             // left as it is and nothing is written for all users.
             makePicker(m.here);
             fs::create_directories(m.common + "/Ostwick");
             fs::create_directories(m.user + "/Ostwick");
             std::ofstream(m.user + "/Ostwick" + link) << "x";
         },
         0, "(none)", "(unreadable)"},
        {"all-users write allowed, picker in the current folder",
         [](Machine& m) {
             makePicker(m.here);
             fs::create_directories(m.common + "/Ostwick");
         },
         0, m.here + "\\DevicePicker.exe" + description, "(none)"},
        {"all-users write denied: the user's link",
         [](Machine& m) {
             makePicker(m.here);
             fs::create_directories(m.common + "/Ostwick");
             // With the all-users product folder refusing writes, the link goes into the user's
             // folder instead.
             CompatWin32_DenyFileWrites(wide(m.common + "/Ostwick").c_str());
         },
         0, "(none)", m.here + "\\DevicePicker.exe" + description},
        {"both folders refuse: the user's error",
         [](Machine& m) {
             makePicker(m.here);
             fs::create_directories(m.common + "/Ostwick");
             CompatWin32_DenyFileWrites(wide(m.common + "/Ostwick").c_str());
             // Both folders refuse, and the user folder's error, ERROR_ACCESS_DENIED, is what is
             // returned.
             CompatWin32_DenyFileWrites(wide(m.user).c_str());
         },
         ERROR_ACCESS_DENIED, "(none)", "(none)"},
        {"picker in the current folder: the registry is not read",
         [](Machine& m) {
             makePicker(m.here);
             makePicker(m.client);
             // The client's InstallDir also names a folder with the picker, but the current
             // folder's copy is the target.
             setInstallDir(L"Quessel", m.client + "\\");
             fs::create_directories(m.common + "/Ostwick");
         },
         0, m.here + "\\DevicePicker.exe" + description, "(none)"},
        {"client's InstallDir without its separator",
         [](Machine& m) {
             makePicker(m.client);
             // An InstallDir without a trailing backslash still yields client +
             // "\DevicePicker.exe" as the target.
             setInstallDir(L"Quessel", m.client);
             fs::create_directories(m.common + "/Ostwick");
         },
         0, m.client + "\\DevicePicker.exe" + description, "(none)"},
        {"client's InstallDir without the program: the earlier client's",
         [](Machine& m) {
             makePicker(m.earlier);
             // The client's InstallDir names a folder without the program, so the earlier client's
             // InstallDir supplies the target.
             setInstallDir(L"Quessel", m.elsewhere + "\\");
             setInstallDir(L"Drovik", m.earlier + "\\");
             fs::create_directories(m.common + "/Ostwick");
         },
         0, m.earlier + "\\DevicePicker.exe" + description, "(none)"},
        {"no target anywhere: nothing written",
         [](Machine& m) {
             // No picker in the current folder or in any InstallDir: ERROR_FILE_NOT_FOUND is
             // returned and no link exists afterwards.
             setInstallDir(L"Quessel", m.elsewhere);
             fs::create_directories(m.common + "/Ostwick");
         },
         ERROR_FILE_NOT_FOUND, "(none)", "(none)"},
        {"only the earlier client's folder",
         [](Machine& m) {
             makePicker(m.here);
             // Only "Drovik 8" has a product folder, and the link is written there instead of
             // under "Ostwick".
             fs::create_directories(m.common + "/Drovik 8");
         },
         0, "(none)", "(none)", m.here + "\\DevicePicker.exe" + description},
        {"a read-only product folder still counts",
         [](Machine& m) {
             makePicker(m.here);
             fs::create_directories(m.common + "/Ostwick");
             // The assertion checks that the permission change really set the read-only attribute,
             // so the case tests that attribute and not an empty setup.
             fs::permissions(m.common + "/Ostwick", fs::perms::owner_read | fs::perms::owner_exec);
             ASSERT_TRUE(GetFileAttributesW(wide(m.common + "/Ostwick").c_str()) &
                         FILE_ATTRIBUTE_READONLY);
         },
         0, m.here + "\\DevicePicker.exe" + description, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.reset();
        c.prepare(m);
        EXPECT_EQ(c.result, dovrel::createDevicePickerShortcut());
        // Writes are allowed again before reading back, so a denial from the setup cannot turn an
        // existing link into "(none)" or "(unreadable)".
        CompatWin32_AllowFileWrites();
        EXPECT_EQ(c.allUsers, readLink(m.common + "/Ostwick" + link));
        EXPECT_EQ(c.perUser, readLink(m.user + "/Ostwick" + link));
        EXPECT_EQ(c.earlierAllUsers, readLink(m.common + "/Drovik 8" + link));
    }
    // The final reset leaves no product folders, links or registry values for later tests.
    m.reset();
}

// The name comes from the localised library of the program's folder for the
// default locale, else from the language's, else it is the default.
TEST(DevicePickerShortcut, NameFromTheLocalisedLibrary) {
    Machine m;
    const struct {
        const char* langid;
        const wchar_t* name;
    } cases[] = {
        {"0x0409", L"Device Selector (US)"}, // en-US
        {"0x0809", L"Device Selector (EN)"}, // en-GB: the language's library
        {"0x0407", L"Device Selector"},      // de-DE: none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.langid);
        // Only the language setting changes between cases; the program's folder supplies the
        // libraries.
        CompatWin32_SetMachineSetting("user.langid", c.langid);
        EXPECT_EQ(c.name, dovrel::getShortcutName());
    }
    m.reset();
}

// A library of that name in the current folder is not what the name comes
// from: only the program's folder counts.
TEST(DevicePickerShortcut, TheLocalisedLibraryIsNotSearchedForInTheCurrentFolder) {
    Machine m;
    m.reset();
    // German has no library in the program's folder; the en-US library is copied into the current
    // folder under the de-DE name, and the default name shows that it was not used.
    CompatWin32_SetMachineSetting("user.langid", "0x0407");
    fs::create_directories(m.here + "/l10n");
    fs::copy_file(win32testing::programFolder() + "/l10n/libDevicePicker_en-US.so",
                  m.here + "/l10n/libDevicePicker_de-DE.so");
    EXPECT_EQ(L"Device Selector", dovrel::getShortcutName());
    m.reset();
}

TEST(DevicePickerShortcut, RegistryTextIsBoundedByTheBytesRead) {
    Machine m;
    m.reset();
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Systems, Inc.", 0, nullptr,
                              0, KEY_WRITE, nullptr, &key, nullptr));
    // Without a terminator, and one longer than the first read.
    const std::wstring unterminated = L"C:\\Folder";
    // Stored without a terminator (size times two bytes, no + 1), so the read must stop at the
    // bytes returned and give exactly "C:\Folder".
    RegSetValueExW(key, L"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated.data()),
                   static_cast<DWORD>(unterminated.size() * sizeof(wchar_t)));
    // 6000 characters, 12002 bytes with the terminator, enough to need a second read.
    const std::wstring longText(6000, L'x');
    RegSetValueExW(key, L"Long", 0, REG_SZ, reinterpret_cast<const BYTE*>(longText.c_str()),
                   static_cast<DWORD>((longText.size() + 1) * sizeof(wchar_t)));
    const std::wstring tooLong(40000, L'y');
    RegSetValueExW(key, L"TooLong", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                   static_cast<DWORD>((tooLong.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    std::wstring out;
    EXPECT_EQ(ERROR_SUCCESS, dovrel::readRegistryString(HKEY_LOCAL_MACHINE,
                                                        L"SOFTWARE\\Korvane Systems, Inc.",
                                                        L"Bare", out));
    EXPECT_EQ(unterminated, out);
    EXPECT_EQ(ERROR_SUCCESS, dovrel::readRegistryString(HKEY_LOCAL_MACHINE,
                                                        L"SOFTWARE\\Korvane Systems, Inc.",
                                                        L"Long", out));
    EXPECT_EQ(longText, out);
    // A value too long to read returns ERROR_MORE_DATA and must leave `out` untouched, which the
    // preset "kept" shows.
    out = L"kept";
    EXPECT_EQ(ERROR_MORE_DATA, dovrel::readRegistryString(HKEY_LOCAL_MACHINE,
                                                          L"SOFTWARE\\Korvane Systems, Inc.",
                                                          L"TooLong", out));
    EXPECT_EQ(L"kept", out);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              dovrel::readRegistryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Systems, Inc.",
                                         L"Missing", out));
    // A missing key gives the same error as a missing value in an existing key.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              dovrel::readRegistryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nobody", L"X", out));
    m.reset();
}

// The thread's apartment is as it was after a write.
TEST(DevicePickerShortcut, WritingLeavesTheThreadsComAsItWas) {
    Machine m;
    m.reset();
    // Called on a thread without an apartment, the write must close whatever apartment it opened,
    // which the multithreaded CoInitializeEx below confirms by returning S_OK.
    EXPECT_EQ(0, dovrel::writeShellLink(L"C:\\a.exe", L"d", wide(m.here + "/a.lnk")));
    // No apartment is left behind: a multithreaded one can be entered.
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    CoUninitialize();
    // Inside an existing single-threaded apartment the write must leave it open: CoInitialize then
    // returns S_FALSE, and the two CoUninitialize calls balance the two CoInitialize calls.
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
    EXPECT_EQ(0, dovrel::writeShellLink(L"C:\\a.exe", L"d", wide(m.here + "/b.lnk")));
    EXPECT_EQ(S_FALSE, CoInitialize(nullptr)); // still this thread's apartment
    CoUninitialize();
    CoUninitialize();
    m.reset();
}

} // namespace
