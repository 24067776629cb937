// The click-to-call back end's registry writers (Office's person menu,
// Internet Explorer's context-menu entries) and the facade the extension
// provider calls.
#include "Click2CallLifecycleManager.h"
#include "ClickToCallIERegistryHelper.h"
#include "DialLinkPluginFacadeImpl.h"
#include "DialLinkSupport.h"

#include <FennicLogControl.h>
#include <pellum/PluginResources.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <dlfcn.h>

namespace {

// How many of this program's next RegSetValueExW calls fail with
// ERROR_ACCESS_DENIED, as a write that a key's permissions refuse although
// the key could be opened for writing.
std::atomic<int> g_refusedValueWrites{0};

} // namespace

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                         const BYTE* data, DWORD size) {
    static const auto real =
        reinterpret_cast<decltype(&RegSetValueExW)>(dlsym(RTLD_NEXT, "RegSetValueExW"));
    for (int left = g_refusedValueWrites.load(); left > 0;)
        if (g_refusedValueWrites.compare_exchange_weak(left, left - 1))
            return ERROR_ACCESS_DENIED;
    return real(key, name, reserved, type, data, size);
}

namespace {

using namespace diallink_test;

void setText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void setDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

std::wstring readText(const std::wstring& path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"<no key>";
    wchar_t buffer[512] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? buffer : L"<none>";
}

bool keyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// ---- Office ------------------------------------------------------------------

class OfficeSettings : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Office");
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Outlook.Application");
    }
    void setCurVer(const std::wstring& value) {
        setText(HKEY_CLASSES_ROOT, L"Outlook.Application\\CurVer", nullptr, value);
    }

    fenniclogger::FennicLogCapture log;
    RecordingHost host;
    Click2CallLifecycleManager manager{nullptr, &host};
};

TEST_F(OfficeSettings, OutlookVersionFromCurVer) {
    EXPECT_EQ(Click2CallLifecycleManager::GetOutlookMajorVersion(), 0) << "no registration";
    const struct {
        const wchar_t* curVer;
        int version;
    } cases[] = {{L"Outlook.Application.11", 11}, {L"Outlook.Application.12", 12},
                 {L"Outlook.Application.14", 14}, {L"Outlook.Application.15", 15},
                 {L"Outlook.Application.16", 0},  {L"15", 15},
                 {L"Outlook.Application.", 0},    {L"garbage", 0},
                 {L"Outlook.Application.15x", 0}, {L"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.curVer, c.curVer + wcslen(c.curVer)));
        setCurVer(c.curVer);
        EXPECT_EQ(Click2CallLifecycleManager::GetOutlookMajorVersion(), c.version);
    }
    // A CurVer key without a default value.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Outlook.Application");
    setText(HKEY_CLASSES_ROOT, L"Outlook.Application\\CurVer", L"Other", L"x.15");
    EXPECT_EQ(Click2CallLifecycleManager::GetOutlookMajorVersion(), 0);
}

TEST_F(OfficeSettings, WritesThePersonMenuValuesOnceAndNotesTheRestartOnce) {
    setCurVer(L"Outlook.Application.15");
    const std::wstring key = L"Software\\Microsoft\\Office\\15.0\\Common\\PersonaMenu";
    const std::wstring policy = L"Software\\Policies\\Microsoft\\Office\\15.0\\Common\\PersonaMenu";
    // A value of another type counts as different.
    setText(HKEY_CURRENT_USER, key, L"Enabled", L"1");
    manager.CreatePersonaMenuRegistrySettings();
    EXPECT_EQ(readDword(policy.c_str(), L"TagContact"), 0);
    EXPECT_EQ(readDword(key.c_str(), L"Enabled"), 1);
    EXPECT_EQ(readDword(key.c_str(), L"SetOnlineStatusLevel"), 2);
    EXPECT_EQ(readDword(key.c_str(), L"EnablePresence"), 2);
    EXPECT_EQ(log.find("Need to restart outlook").size(), 1u);
    EXPECT_FALSE(log.contains("Need to reinstall Ostwick"));
    // The missing policy key was reported to the runtime.
    {
        std::lock_guard<std::mutex> held(host.mutex);
        ASSERT_FALSE(host.hostLog.empty());
        EXPECT_EQ(host.hostLog[0].level, 1);
        EXPECT_EQ(host.hostLog[0].text, L"Failed to open " + policy + L" in 80000001 use64Bit: 0");
        EXPECT_EQ(host.hostLog[0].function, "Click2CallLifecycleManager::OpenRegistryKey");
        EXPECT_EQ(host.hostLog[0].file, "src\\Click2CallLifecycleManager");
        host.hostLog.clear();
    }
    // All in place: nothing written, nothing logged, even after a change
    // elsewhere would have allowed a new note.
    log.clear();
    Click2CallLifecycleManager second(nullptr, &host);
    second.CreatePersonaMenuRegistrySettings();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(host.hostLog.empty());
    // One value changed back: rewritten, but the restart is noted once per
    // manager.
    setDword(key, L"EnablePresence", 0);
    manager.CreatePersonaMenuRegistrySettings();
    EXPECT_EQ(readDword(key.c_str(), L"EnablePresence"), 2);
    EXPECT_TRUE(log.lines().empty());
}

// A first start by what the user may write: every row is tried whatever
// failed before it, and each note is logged at most once.
TEST_F(OfficeSettings, FirstStartByWhatTheUserMayWrite) {
    const std::wstring key = L"Software\\Microsoft\\Office\\14.0\\Common\\PersonaMenu";
    const std::wstring policy = L"Software\\Policies\\Microsoft\\Office\\14.0\\Common\\PersonaMenu";
    const char* const checkAndWrite =
        "Click2CallLifecycleManager::CheckAndWriteDWORDToRegistryIfNecessary";
    const char* const createKey = "Click2CallLifecycleManager::CreateRegistryKey";
    const struct {
        const char* name;
        const std::wstring* denied;    // null: every key writable
        int refusedWrites;             // value writes refused, from the first
        long long tagContact, enabled; // -1: not written
        size_t restarts, reinstalls;
        int reinstallLine; // and its operation
        const char* reinstallFunction;
    } cases[] = {
        {"all writable", nullptr, 0, 0, 1, 1, 0, 0, nullptr},
        // A denied key cannot be created: the note is the creation's.
        {"policy row denied", &policy, 0, -1, 1, 0, 1, 293, createKey},
        {"person-menu key denied", &key, 0, 0, -1, 1, 1, 293, createKey},
        // The key is made, its value refused: the note is the write's.
        {"policy value refused", nullptr, 1, -1, 1, 0, 1, 180, checkAndWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setCurVer(L"Outlook.Application.14");
        if (c.denied) {
            ASSERT_TRUE(CompatWin32_DenyRegistryWrites(HKEY_CURRENT_USER, c.denied->c_str()));
        }
        log.clear();
        {
            std::lock_guard<std::mutex> held(host.mutex);
            host.hostLog.clear();
        }
        Click2CallLifecycleManager fresh(nullptr, &host);
        g_refusedValueWrites = c.refusedWrites;
        fresh.CreatePersonaMenuRegistrySettings();
        EXPECT_EQ(g_refusedValueWrites.exchange(0), 0) << "a refused write was not tried";
        CompatWin32_AllowRegistryWrites();
        EXPECT_EQ(readDword(policy.c_str(), L"TagContact"), c.tagContact);
        EXPECT_EQ(readDword(key.c_str(), L"Enabled"), c.enabled);
        EXPECT_EQ(readDword(key.c_str(), L"SetOnlineStatusLevel"), c.enabled < 0 ? -1 : 2);
        EXPECT_EQ(readDword(key.c_str(), L"EnablePresence"), c.enabled < 0 ? -1 : 2);
        EXPECT_EQ(log.find("Need to restart outlook").size(), c.restarts);
        EXPECT_EQ(log.find("Need to reinstall Ostwick").size(), c.reinstalls);
        // Each note names the manager's line of the operation that made it.
        for (const auto& note : log.find("Need to restart outlook")) {
            EXPECT_EQ(note.line, 172);
            EXPECT_EQ(note.function, checkAndWrite);
        }
        for (const auto& note : log.find("Need to reinstall Ostwick")) {
            EXPECT_EQ(note.line, c.reinstallLine);
            EXPECT_EQ(note.function, c.reinstallFunction);
        }
        if (c.denied) {
            std::lock_guard<std::mutex> held(host.mutex);
            const std::wstring failed =
                L"Failed to create " + *c.denied + L" in 80000001 use64Bit: 0";
            bool reported = false;
            for (const auto& line : host.hostLog)
                reported =
                    reported || (line.text == failed && line.level == 1 &&
                                 line.function == "Click2CallLifecycleManager::CreateRegistryKey");
            EXPECT_TRUE(reported);
        }
    }
}

TEST_F(OfficeSettings, VersionsWithoutPersonMenuWriteNothing) {
    for (const wchar_t* curVer : {L"Outlook.Application.11", L"Outlook.Application.16"}) {
        setCurVer(curVer);
        manager.CreatePersonaMenuRegistrySettings();
    }
    EXPECT_FALSE(keyExists(L"Software\\Microsoft\\Office"));
    EXPECT_FALSE(keyExists(L"Software\\Policies"));
    EXPECT_TRUE(log.lines().empty());
    setCurVer(L"Outlook.Application.12");
    manager.CreatePersonaMenuRegistrySettings();
    EXPECT_EQ(readDword(L"Software\\Microsoft\\Office\\12.0\\Common\\PersonaMenu", L"Enabled"), 1);
}

// ---- Internet Explorer -------------------------------------------------------

const wchar_t kProductKey[] = L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK";
const std::wstring kMenuExt = kMenuExtKey;

std::wstring page(const wchar_t* folder, const wchar_t* file) {
    return std::wstring(L"C:\\Ostwick\\plugins\\DialLinkIEPlugin\\") + folder + L"\\" + file;
}

class InternetExplorerSettings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The texts are the plugin library's.
        HMODULE library = LoadLibraryW(L"DialLinkPlugin.dll");
        ASSERT_NE(library, nullptr);
        pellum::pluginModule().handle = library;
    }
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Internet Explorer");
        RegDeleteTreeW(HKEY_CURRENT_USER, kClickToCallUserKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Systems, Inc.");
        setText(HKEY_LOCAL_MACHINE, kClickToCallInstallKey, L"InstallDir", L"C:\\C2C");
        setText(HKEY_LOCAL_MACHINE, kProductKey, L"InstallDir", L"C:\\Ostwick");
        useLanguage(1033, L"QWILRES_EN");
    }
    void useLanguage(LANGID id, const wchar_t* resource) {
        host.languageId = id;
        host.languageResource = resource;
        pellum::loadPluginResources(&host);
    }

    fenniclogger::FennicLogCapture log;
    RecordingHost host;
    Click2CallLifecycleManager manager{nullptr, &host};
};

TEST_F(InternetExplorerSettings, FirstStartInEnglishWritesBothEntries) {
    manager.CreateClick2CallIERegistrySettings();
    const std::wstring call = kMenuExt + L"C&all";
    const std::wstring edit = kMenuExt + L"Call with &Edit...";
    EXPECT_EQ(readText(call, nullptr), page(L"en", L"iecontextmenu-call.htm"));
    EXPECT_EQ(readDword(call.c_str(), L"Contexts"), 0x30);
    EXPECT_EQ(readDword(call.c_str(), L"KorvaneExtension"), 1);
    EXPECT_EQ(readDword(call.c_str(), L"Flags"), -1);
    EXPECT_EQ(readText(edit, nullptr), page(L"en", L"iecontextmenu-edit-and-call.htm"));
    EXPECT_EQ(readDword(edit.c_str(), L"Contexts"), 0x30);
    EXPECT_EQ(readDword(edit.c_str(), L"Flags"), 1);
    EXPECT_EQ(readDword(edit.c_str(), L"KorvaneExtension"), 2);
    EXPECT_EQ(readText(kClickToCallUserKey, L"ShowVideoCheckBox"), L"0");
    EXPECT_TRUE(log.contains("Internet Explorer language changed."));
    EXPECT_EQ(GetMenuExtensionKeyNames().size(), 2u);
}

TEST_F(InternetExplorerSettings, LanguageChangeMovesTheEntriesAndKeepsTheirValues) {
    manager.CreateClick2CallIERegistrySettings();
    setDword(kMenuExt + L"C&all", L"Flags", 4);
    setDword(kMenuExt + L"Call with &Edit...", L"Contexts", 0x10);
    useLanguage(1031, L"QWILRES_DE");
    manager.CreateClick2CallIERegistrySettings();
    EXPECT_FALSE(keyExists(kMenuExt + L"C&all"));
    EXPECT_FALSE(keyExists(kMenuExt + L"Call with &Edit..."));
    const std::wstring call = kMenuExt + L"&Anrufen";
    const std::wstring edit = kMenuExt + L"Anruf mit &bearbeiten...";
    EXPECT_EQ(readText(call, nullptr), page(L"de", L"iecontextmenu-call.htm"));
    EXPECT_EQ(readDword(call.c_str(), L"Flags"), 4);
    EXPECT_EQ(readDword(call.c_str(), L"Contexts"), 0x30);
    EXPECT_EQ(readText(edit, nullptr), page(L"de", L"iecontextmenu-edit-and-call.htm"));
    EXPECT_EQ(readDword(edit.c_str(), L"Contexts"), 0x10);
    EXPECT_EQ(log.find("Delete the previous \"Call\" Menu Extension").size(), 1u);
    EXPECT_EQ(log.find("Delete the previous \"CallWithEdit\" Menu Extension").size(), 1u);
    EXPECT_EQ(GetMenuExtensionKeyNames().size(), 2u);
}

TEST_F(InternetExplorerSettings, UnknownLanguageUsesEnglishPages) {
    host.languageId = 1048;
    manager.CreateClick2CallIERegistrySettings();
    EXPECT_TRUE(
        log.contains("Failed to find Click2Call language, default language (en) will be used."));
    EXPECT_EQ(readText(kMenuExt + L"C&all", nullptr), page(L"en", L"iecontextmenu-call.htm"));
}

TEST_F(InternetExplorerSettings, ForeignKeysAndWrongValueTypesAreLeftAlone) {
    const std::wstring masquerade = kMenuExt + L"Other";
    setText(HKEY_CURRENT_USER, masquerade, nullptr, L"other.htm");
    setDword(masquerade, L"KorvaneExtension", 3);
    const std::wstring foreign = kMenuExt + L"Foreign";
    setText(HKEY_CURRENT_USER, foreign, L"Contexts", L"0x30 as text");
    setText(HKEY_CURRENT_USER, foreign, L"KorvaneExtension", L"1");
    auto read = ReadIEMenuExtension(foreign);
    EXPECT_EQ(read->contexts, 0u);
    EXPECT_EQ(read->extensionKind, 0u);
    manager.CreateClick2CallIERegistrySettings();
    EXPECT_TRUE(log.contains("masqueraded as a Korvane value"));
    EXPECT_EQ(readText(masquerade, nullptr), L"other.htm");
    EXPECT_EQ(readDword(masquerade.c_str(), L"KorvaneExtension"), 3);
    EXPECT_EQ(readText(foreign, L"Contexts"), L"0x30 as text");
    EXPECT_EQ(readDword((kMenuExt + L"C&all").c_str(), L"KorvaneExtension"), 1);
    EXPECT_EQ(GetMenuExtensionKeyNames().size(), 4u);
}

TEST_F(InternetExplorerSettings, NothingWithoutTheComponentAndNoPagesWithoutTheProduct) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Systems, Inc.");
    manager.CreateClick2CallIERegistrySettings();
    EXPECT_TRUE(log.contains("Click2Call is not installed"));
    EXPECT_FALSE(keyExists(L"Software\\Microsoft\\Internet Explorer"));
    EXPECT_FALSE(keyExists(kClickToCallUserKey));

    // Component present, product folder unknown: entries without pages.
    setText(HKEY_LOCAL_MACHINE, kClickToCallInstallKey, L"InstallDir", L"C:\\C2C");
    manager.CreateClick2CallIERegistrySettings();
    EXPECT_EQ(readText(kMenuExt + L"C&all", nullptr), L"<none>");
    EXPECT_EQ(readDword((kMenuExt + L"C&all").c_str(), L"KorvaneExtension"), 1);
}

TEST(ClickToCallLanguages, EveryTextResourceHasItsFolder) {
    const auto& folders = BuildClickToCallLanguageMap();
    EXPECT_EQ(folders.at(1033), L"en");
    EXPECT_EQ(folders.at(3082), L"es");
    EXPECT_EQ(folders.at(2070), L"pt-PT");
    EXPECT_EQ(folders.at(1028), L"zh-TW");
    EXPECT_EQ(folders.count(1048), 0u);
}

// ---- Facade --------------------------------------------------------------------

class RecordingWork : public Executable {
public:
    void execute() override {
        ranOn = std::this_thread::get_id();
        ++runs;
    }
    std::thread::id ranOn;
    std::atomic<int> runs{0};
};

TEST(DialLinkFacade, PassesCallsAndRequestsToTheRuntime) {
    RecordingHost host;
    DialLinkPluginFacadeImpl facade(&host);
    EXPECT_EQ(facade.getFacadeVersion(), 4);
    std::string number = " +1 (555) 0100 ";
    facade.startCall(number);
    std::vector<std::string> numbers = {"100", "200", "300"};
    facade.startConference(numbers);
    std::vector<std::string> none;
    facade.startConference(none);
    facade.reserved1(-1);
    facade.reserved2(12345);
    EXPECT_EQ(facade.forwardRequest(3, -4), 7);
    EXPECT_EQ(facade.forwardListRequest(9), S_OK);
    ASSERT_EQ(host.calls.size(), 3u);
    EXPECT_EQ(host.calls[0], std::vector<std::wstring>{L" +1 (555) 0100 "});
    EXPECT_EQ(host.calls[1], (std::vector<std::wstring>{L"100", L"200", L"300"}));
    EXPECT_TRUE(host.calls[2].empty());
    EXPECT_EQ(host.callReserved, (std::vector<LONG>{0, 0, 0}));
    EXPECT_EQ(host.forwarded, (std::vector<std::wstring>{L"OUTLOOK|3|-4", L"OUTLOOK|9|list0"}));
    EXPECT_EQ(facade.getFacadeVersion(), 4);
}

TEST(DialLinkFacade, RunsWorkOnTheUserInterfaceThread) {
    TorviCoreUtils::WindowsMessageQueueHelper::initialize();
    RecordingHost host;
    DialLinkPluginFacadeImpl facade(&host);
    auto posted = std::make_shared<RecordingWork>();
    auto waited = std::make_shared<RecordingWork>();
    std::atomic<bool> done{false};
    std::thread provider([&] {
        facade.runOnMainThread(posted);
        // Returns only once the work has run on this test's thread.
        facade.runOnMainThreadAndWait(waited);
        EXPECT_EQ(waited->runs.load(), 1);
        done = true;
        // Wakes the loop below.
        TorviCoreUtils::WindowsMessageQueueHelper::runOnMainThread([] {});
    });
    while (!done) {
        MSG msg;
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0)
            break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    provider.join();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    EXPECT_EQ(posted->runs.load(), 1);
    EXPECT_EQ(posted->ranOn, std::this_thread::get_id());
    EXPECT_EQ(waited->ranOn, std::this_thread::get_id());
}

} // namespace
