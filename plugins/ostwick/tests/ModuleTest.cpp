// The plugin library loaded as the runtime loads it: its COM module (class
// id, factory, object count, exports), the plugin's contract operations
// without a host, and the strings-file rule.
#include "OstwickPlugin.h"
#include "PartsSupport.h"
#include "ResourceIds.h"

#include <FennicLogControl.h>
#include <addinhost/AddinHost.h>
#include <FennicUnified/ServiceRecords.h>
#include <addinkit/QwilLocalizationHelper.h>
#include <pellum/PluginModule.h>
#include <qwil/Qwil.h>

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

DEFINE_GUID_CONSTANT(kPluginClass, "C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0");
DEFINE_GUID_CONSTANT(kOtherClass, "C5D4C3BA-D19E-4F63-81F4-FA63E341B8D1");

using CanUnloadNow = HRESULT (*)();
using RegisterServer = HRESULT (*)();

// The plugin library, loaded by its Windows name like the runtime does.
class PluginLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryW(L"OstwickPlugin.dll");
        ASSERT_NE(module, nullptr);
        getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<CanUnloadNow>(GetProcAddress(module, "DllCanUnloadNow"));
        ASSERT_NE(getClassObject, nullptr);
        ASSERT_NE(canUnloadNow, nullptr);
    }
    void TearDown() override {
        if (module)
            FreeLibrary(module);
    }

    IClassFactory* factory() {
        IClassFactory* out = nullptr;
        EXPECT_EQ(getClassObject(kPluginClass, IID_IClassFactory, reinterpret_cast<void**>(&out)),
                  S_OK);
        return out;
    }
    IPellumPlugin* newPlugin() {
        IClassFactory* f = factory();
        IPellumPlugin* plugin = nullptr;
        if (f) {
            EXPECT_EQ(
                f->CreateInstance(nullptr, IID_IPellumPlugin, reinterpret_cast<void**>(&plugin)),
                S_OK);
            f->Release();
        }
        return plugin;
    }

    HMODULE module = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    CanUnloadNow canUnloadNow = nullptr;
};

TEST_F(PluginLibrary, ServesOnlyItsClassAndCountsItsObjects) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(kOtherClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(canUnloadNow(), S_OK);
    // A factory asked for an interface it lacks is freed again at once.
    EXPECT_EQ(getClassObject(kPluginClass, IID_IPellumPlugin, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(canUnloadNow(), S_OK);

    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(f->LockServer(TRUE), E_NOTIMPL);
    IUnknown* outer = f;
    EXPECT_EQ(f->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    // A plugin asked for an interface it lacks is freed again at once.
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    IPellumPlugin* plugin = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IPellumPlugin, reinterpret_cast<void**>(&plugin)),
              S_OK);
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_FALSE); // the plugin lives on
    plugin->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);

    for (const char* name : {"DllRegisterServer", "DllUnregisterServer"}) {
        auto entry = reinterpret_cast<RegisterServer>(GetProcAddress(module, name));
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry(), S_FALSE) << name;
    }
}

TEST_F(PluginLibrary, AnswersItsThreeInterfacesAsOneObject) {
    IPellumPlugin* plugin = newPlugin();
    ASSERT_NE(plugin, nullptr);
    IUnknown* unknown = nullptr;
    IPellumDragAndDropEvents* drop = nullptr;
    IPellumShellMenuEvents* menu = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(plugin));
    ASSERT_EQ(plugin->QueryInterface(IID_IPellumDragAndDropEvents, reinterpret_cast<void**>(&drop)),
              S_OK);
    ASSERT_EQ(drop->QueryInterface(IID_IPellumShellMenuEvents, reinterpret_cast<void**>(&menu)),
              S_OK);
    EXPECT_NE(static_cast<void*>(menu), static_cast<void*>(plugin));
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(menu->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // Every reference counts on the one object.
    unknown->Release();
    drop->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    plugin->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(menu->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(PluginLibrary, OperationsWithoutAHost) {
    fenniclogger::setLevel("OstwickFeatureSetListener", FennicLogLevel_Debug);
    fenniclogger::FennicLogCapture capture;
    FennicUnified::ServiceRecords::instance().clear();
    // A DLL directory set before is set again afterwards.
    const std::wstring before = L"/nonexistent/before";
    ASSERT_TRUE(SetDllDirectoryW(before.c_str()));

    IPellumPlugin* plugin = newPlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->initPlugin(nullptr, nullptr), S_OK);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kOstwickStateKey, 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, kUpAndRunningValue, nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 2u);
    RegCloseKey(key);
    EXPECT_EQ(FennicUnified::ServiceRecords::instance()
                  .find("ContactService.injectRecordSources count=1")
                  .size(),
              1u);
    EXPECT_TRUE(capture.contains("OstwickPlugin - injecting Lync record source..."));
    EXPECT_TRUE(capture.contains("OstwickFeatureSetListener constructor..."));
    wchar_t folder[MAX_PATH];
    EXPECT_EQ(GetDllDirectoryW(MAX_PATH, folder), before.size());
    EXPECT_EQ(std::wstring(folder), before);
    SetDllDirectoryW(nullptr);

    // The local events of the plugin's windows, none of which exists.
    struct Event {
        const wchar_t* name;
        const char* logged; // null: nothing but the entry line
    } events[] = {
        {L"DestroyMultiplePhonesDialogEventName",
         "Trying to erase multiple phone numbers dialog object using a null pointer."},
        {L"DestroyAboutDialogEvent", "Trying to erase about dialog object using a null pointer."},
        {L"DestroyNoPhoneDialogEvent",
         "Trying to erase 'No phone' dialog object using a null pointer."},
        {L"destroyaboutdialogevent", nullptr}, // names match exactly
        {L"TestPluginWindowClosed", nullptr},  // another plugin's event
        {nullptr, nullptr},
    };
    for (const auto& e : events) {
        capture.clear();
        BSTR name = e.name ? SysAllocString(e.name) : nullptr;
        EXPECT_EQ(plugin->processLocalEvent(name, 0, 0), S_OK);
        SysFreeString(name);
        auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, "Processing local event.");
        if (e.logged) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].level, FennicLogLevel_Error);
            EXPECT_EQ(lines[1].text, e.logged);
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
    }

    EXPECT_EQ(plugin->logoutRequested(0), E_NOTIMPL);
    EXPECT_EQ(plugin->reservedOperation(0), E_NOTIMPL);
    bool handled = true;
    auto context = std::make_shared<PellumSelectionContextStruct>();
    EXPECT_EQ(plugin->onDefaultActionRequested(0, context, &handled), S_OK);
    EXPECT_FALSE(handled);
    EXPECT_EQ(context.use_count(), 1);
    EXPECT_EQ(plugin->shutdownRequested(0), S_OK);
    plugin->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// The bytes of one of the plugin's resources; empty when it has none.
std::string resourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name) {
    HRSRC resource = FindResourceW(module, name, type);
    HGLOBAL data = resource ? LoadResource(module, resource) : nullptr;
    if (!data)
        return std::string();
    return std::string(static_cast<const char*>(LockResource(data)),
                       SizeofResource(module, resource));
}

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST_F(PluginLibrary, LayoutsHoldEveryControlTheCodeAsksFor) {
    namespace ids = ostwick_resources;
    AT::CQwilApp::Reset();
    AT::CQwilApp::Init(nullptr);
    ASSERT_TRUE(AT::CQwilApp::LoadXml(module, L"QWILRES.XML", nullptr, 0, nullptr));
    struct Layout {
        unsigned id;
        std::vector<int> controls;
    } layouts[] = {
        {ids::kMultiplePhonesLayout,
         {ids::kContactPicture, ids::kNameLabel, ids::kEmailLabel, ids::kRowsPanel}},
        {ids::kAboutLayout, {ids::kBrowserHost, ids::kVersionLabel}},
        {ids::kNoPhoneLayout, {ids::kNoPhoneText, ids::kNoPhoneOkButton}},
    };
    for (int row = 0; row < 4; ++row) {
        for (const int* group :
             {ids::kNumberLabels, ids::kCategoryLabels, ids::kCallButtons, ids::kRowButtons})
            layouts[0].controls.push_back(group[row]);
    }
    for (const auto& layout : layouts) {
        HWND dialog = AT::CQwilWindowHelper::CreateDlg(module, layout.id, nullptr);
        ASSERT_NE(dialog, nullptr) << layout.id;
        for (int control : layout.controls)
            EXPECT_NE(AT::CQwilWindowHelper::FindControl(dialog, control), nullptr)
                << layout.id << " " << control;
        DestroyWindow(dialog);
    }
    AT::CQwilApp::Reset();
}

TEST_F(PluginLibrary, CarriesEveryPictureAtItsSize) {
    std::string layouts = resourceBytes(module, RT_HTML, L"QWILRES.XML");
    ASSERT_FALSE(layouts.empty());
    // Every picture file the layouts name is a QWILPIC resource named in capitals.
    std::set<std::string> named;
    std::regex fileName(R"re(FileName="([^"]+)")re");
    for (auto it = std::sregex_iterator(layouts.begin(), layouts.end(), fileName);
         it != std::sregex_iterator(); ++it)
        named.insert((*it)[1]);
    struct Picture {
        const char* file;
        unsigned width, height;
    } pictures[] = {
        {"Button_Numbers.png", 42, 24},
        {"noavataravatar.png", 45, 45},
        {"presence_available.png", 7, 14},
        {"Selected.png", 14, 24},
        {"Hub_PhoneIconStates_NoMenu.png", 110, 22},
        {"Icon_Offline.png", 7, 14},
        {"Icon_Busy.png", 7, 14},
        {"Icon_Away.png", 7, 14},
        {"OstwickLogo.png", 228, 62},
        {"dockHubIcon.png", 18, 22},
        {"korvaneLogo.png", 49, 26},
        {"common_pushbutton.png", 70, 24},
    };
    EXPECT_EQ(named.size(), std::size(pictures));
    for (const auto& picture : pictures) {
        EXPECT_TRUE(named.count(picture.file)) << picture.file;
        std::string upper = picture.file;
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        std::string png = resourceBytes(module, L"QWILPIC", wide(upper).c_str());
        ASSERT_GE(png.size(), 24u) << upper;
        EXPECT_EQ(png.substr(1, 3), "PNG") << upper;
        auto word = [&](size_t at) {
            const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
            return unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3];
        };
        EXPECT_EQ(word(16), picture.width) << upper;
        EXPECT_EQ(word(20), picture.height) << upper;
    }
}

TEST_F(PluginLibrary, CarriesTextsAndLegalPagesForEveryLanguage) {
    struct Language {
        const char* code;
        const char* localid;
    } languages[] = {
        {"AR", "1025"}, {"CS", "1029"},    {"DA", "1030"},    {"DE", "1031"}, {"EL", "1032"},
        {"EN", ""},     {"ES", "1034"},    {"FI", "1035"},    {"FR", "1036"}, {"HE", "1037"},
        {"IT", "1040"}, {"JP", ""},        {"KO", ""},        {"NB", "1044"}, {"NL", "1043"},
        {"PL", "1045"}, {"PT-BR", "1046"}, {"PT-PT", "2070"}, {"RU", "1049"}, {"SV", "1053"},
        {"TR", "1055"}, {"ZH-CN", ""},     {"ZH-TW", ""},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.code);
        std::string texts =
            resourceBytes(module, RT_HTML, wide(std::string("QWILRES_") + language.code).c_str());
        ASSERT_FALSE(texts.empty());
        bool bom = texts.rfind("\xEF\xBB\xBF", 0) == 0;
        EXPECT_EQ(bom, std::strcmp(language.code, "EN") != 0);
        EXPECT_NE(texts.find(std::string("<qwil localid=\"") + language.localid + "\">"),
                  std::string::npos);
        for (int id = 105; id <= 119; ++id)
            EXPECT_NE(texts.find("<" + std::to_string(id) + " text=\""), std::string::npos) << id;
        EXPECT_FALSE(resourceBytes(module, RT_HTML,
                                   wide(std::string("IDR_HTML_LEGAL_") + language.code).c_str())
                         .empty());
    }

    // The English string table.
    const char* english[] = {
        "Work",
        "Home",
        "Mobile",
        "Other",
        "Choose Number to Call",
        "Phone Number Not Found",
        "Could not find number for: %s",
        "Version %s Build %s",
        "Warning",
        "The Meridane meeting is not available.",
        "About %s",
        "Another meeting has just started. You cannot start a second Meridane meeting now.",
        "Error",
        "You do not have a Meridane Meeting account set up.",
        "Go to %s, then File > Options > Meetings tab and set up your Meridane Meeting account."};
    for (int id = 105; id <= 119; ++id) {
        wchar_t text[256];
        int length = LoadStringW(module, id, text, 256);
        EXPECT_EQ(std::wstring(text, length > 0 ? length : 0), wide(english[id - 105])) << id;
    }

    // A language's texts win over the table; a placeholder is filled with
    // the argument as it stands.
    AT::CQwilApp::Reset();
    ASSERT_TRUE(AT::CQwilApp::LoadXml(module, nullptr, L"QWILRES_EN", 0, nullptr));
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, ostwick_resources::kTextAbout,
                                                          std::wstring(L"50%s %n")),
              L"About 50%s %n");
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedString(module,
                                                         ostwick_resources::kTextNoMeetingAccount),
              "You do not have a Meridane Meetings account set up.");
    AT::CQwilApp::Reset();
}

std::wstring writeFile(const std::string& name, const std::string& text) {
    std::filesystem::path path = std::filesystem::path(win32testing::machineRoot()) / name;
    std::ofstream(path) << text;
    return path.wstring();
}

HWND commandLineWindow() {
    return FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"OstwickRightClickReaderHelperWindow");
}

size_t recorded(const std::string& line) {
    return FennicUnified::ServiceRecords::instance().find(line).size();
}

// The runtime loads the plugin from its configuration and drives it: the
// flag, the record source, the texts of the client's language, the
// command-line window while signed in, feature set 1200 per sign-in.
TEST(PluginInTheRuntime, ASessionFromStartToShutDown) {
    plugin_test::becomeUserInterfaceThread();
    FennicUnified::ServiceRecords::instance().clear();
    RegDeleteTreeW(HKEY_CURRENT_USER, plugin_test::kStateKey);
    std::wstring plugins =
        writeFile("plugins.xml", R"(<plugins><plugin name="Main" library="OstwickPlugin.dll"
            clsid="{C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0}"/></plugins>)");
    std::wstring ui = writeFile("ui.xml", R"(<ui applicationName="Korvane Pellum" languageId="1031"
            languageResource="QWILRES_DE"/>)");
    ASSERT_TRUE(initializeAndStartAddinHost(&plugins, &ui, GetCurrentThreadId()));
    ASSERT_EQ(addinhost::pluginCount(), 1u);
    EXPECT_EQ(plugin_test::upAndRunning(), 2);
    EXPECT_EQ(recorded("ContactService.injectRecordSources count=1"), 1u);
    std::wstring text;
    ASSERT_TRUE(AT::CQwilApp::MessageText(ostwick_resources::kTextAbout, &text));
    EXPECT_EQ(text, L"Info \u00fcber %s");
    EXPECT_EQ(commandLineWindow(), nullptr);

    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        ASSERT_TRUE(addinhost::signIn());
        EXPECT_NE(commandLineWindow(), nullptr);
        ASSERT_TRUE(addinhost::signOut());
        EXPECT_EQ(commandLineWindow(), nullptr);
        EXPECT_EQ(recorded("SystemService.startFeatureSets ids=1200"), size_t(session));
        EXPECT_EQ(recorded("SystemService.stopFeatureSets ids=1200"), size_t(session));
    }
    ASSERT_TRUE(addinhost::signIn());
    ASSERT_TRUE(addinhost::shutdown());
    plugin_test::pump();
    EXPECT_EQ(addinhost::pluginCount(), 0u);
    EXPECT_EQ(commandLineWindow(), nullptr);
    EXPECT_EQ(plugin_test::upAndRunning(), 0);
    AT::CQwilApp::Reset();
}

// A second start hands a call over just before the client shuts down: the
// request is queued for the user-interface thread, and when the queue runs
// the plugin is gone. It is dropped, not run on the freed plugin.
TEST(PluginInTheRuntime, ARequestQueuedBeforeTheShutDownIsDropped) {
    plugin_test::becomeUserInterfaceThread();
    fenniclogger::FennicLogCapture capture;
    std::wstring plugins =
        writeFile("plugins.xml", R"(<plugins><plugin name="Main" library="OstwickPlugin.dll"
            clsid="{C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0}"/></plugins>)");
    ASSERT_TRUE(initializeAndStartAddinHost(&plugins, nullptr, GetCurrentThreadId()));
    ASSERT_TRUE(addinhost::signIn());
    HWND receiver = commandLineWindow();
    ASSERT_NE(receiver, nullptr);
    std::u16string line = u"-placecall Contacts=<sip:anna@example.com>";
    COPYDATASTRUCT data{0x8001, DWORD((line.size() + 1) * sizeof(char16_t)), line.data()};
    EXPECT_EQ(SendMessageW(receiver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 0);
    ASSERT_TRUE(addinhost::shutdown());
    plugin_test::pump(); // the queued request's turn
    EXPECT_EQ(addinhost::pluginCount(), 0u);
    EXPECT_FALSE(capture.contains("onCommandLineInput event fired"));
    AT::CQwilApp::Reset();
}

// The strings file lies in "res\languages" beside the module and is named
// after it, without its extension.
TEST(StringsPath, FollowsTheModulesFolderAndName) {
    struct Case {
        const wchar_t* module;
        LANGID language;
        const wchar_t* path;
    } cases[] = {
        {L"C:\\Program Files\\Ostwick\\OstwickPlugin.dll", 1031,
         L"C:\\Program Files\\Ostwick\\res\\languages\\OstwickPlugin_strings_DE.xml"},
        {L"C:\\OstwickPlugin.dll", 1033, L"C:\\res\\languages\\OstwickPlugin_strings_EN.xml"},
        {L"C:\\Ostwick\\OstwickPlugin", 1036,
         L"C:\\Ostwick\\res\\languages\\OstwickPlugin_strings_FR.xml"},
        {L"C:\\Ostwick\\.plugin", 1033, L"C:\\Ostwick\\res\\languages\\.plugin_strings_EN.xml"},
        {L"C:\\Ostwick\\my.plugin.dll", 2070,
         L"C:\\Ostwick\\res\\languages\\my.plugin_strings_PT-PT.xml"},
        {L"C:\\Ostwick\\OstwickPlugin\\", 1033,
         L"C:\\Ostwick\\res\\languages\\OstwickPlugin_strings_EN.xml"},
        {L"/opt/ostwick/OstwickPlugin.so", 1049,
         L"\\opt\\ostwick\\res\\languages\\OstwickPlugin_strings_RU.xml"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pellum::stringsPathForModule(c.module, c.language), c.path)
            << std::filesystem::path(c.module);

    // From inside a module: this program's own folder and name.
    std::string folder = win32testing::programFolder();
    std::wstring expected;
    for (char ch : folder + "/res/languages/ostwick_plugin_module_test_strings_EN.xml")
        expected += ch == '/' ? L'\\' : wchar_t(ch);
    EXPECT_EQ(pellum::languageStringsPath(1033), expected);
}

} // namespace
