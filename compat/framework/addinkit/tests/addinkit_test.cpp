#include <addinkit/BSTRUtils.h>
#include <addinkit/InetBrowser.h>
#include <addinkit/QwilLocalizationHelper.h>
#include <addinkit/TelephonyUtils.h>
#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <pellumutils/FileUtils.h>
#include <pellumutils/LanguageFiles.h>
#include <pellumutils/StringUtils.h>
#include <pellumutils/SystemUtils.h>
#include <qwil/Qwil.h>
#include <win32_testing.h>

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

class Localization : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LC_ALL", "en_US.UTF-8", 1);
        AT::CQwilApp::Reset();
        module = LoadLibraryExW(L"AddinKitTestResources.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override {
        FreeLibrary(module);
        AT::CQwilApp::Reset();
        unsetenv("LC_ALL");
    }
    HMODULE module = nullptr;
};

TEST_F(Localization, TextsByNumberFilledFromTheirArguments) {
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, 112, L"1.2.3", L"45"),
              L"Version 1.2.3 Build 45");
    // Arguments are placed as they stand, never read as formats.
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, 111, std::wstring(L"%s%n")),
              L"Could not find number for: %s%n");
    // Only "%s" and "%%" are formats; a missing argument leaves "%s".
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, 113), L"100% sure, %d left");
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, 112, L"1"),
              L"Version 1 Build %s");
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, 999, L"x"), L"");
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedString(module, 111),
              "Could not find number for: %s");
}

TEST_F(Localization, TheLoadedLanguageWinsOverTheStringTable) {
    std::string path = win32testing::machineRoot() + "/addinkit_strings.xml";
    std::ofstream(path, std::ios::binary)
        << "<qwil localid=\"1031\"><winres><message>"
           "<111 text=\"Keine Nummer f\xc3\xbcr: %25s\"/></message></winres></qwil>";
    std::wstring wide(path.begin(), path.end());
    ASSERT_TRUE(AT::CQwilApp::LoadXml(module, nullptr, nullptr, 0, wide.c_str()));
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, 111, L"Ann"),
              L"Keine Nummer für: Ann");
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedString(module, 111),
              "Keine Nummer f\xc3\xbcr: %s");
    // Texts the language lacks still come from the string table.
    EXPECT_EQ(QwilLocalizationHelper::GetLocalizedCString(module, 112, L"1", L"2"),
              L"Version 1 Build 2");
}

TEST(LanguageFiles, CodesOfTheShippedLanguagesAndEnglishForOthers) {
    struct Case {
        LANGID language;
        const wchar_t* name;
    };
    const Case cases[] = {
        {1031, L"_strings_DE"},      {2055, L"_strings_DE"},    {1033, L"_strings_EN"},
        {1046, L"_strings_PT-BR"},   {2070, L"_strings_PT-PT"}, {0x0404, L"_strings_ZH-TW"},
        {0x0804, L"_strings_ZH-CN"}, {1025, L"_strings_AR"},    {1029, L"_strings_CS"},
        {1032, L"_strings_EL"},      {1034, L"_strings_ES"},    {1037, L"_strings_HE"},
        {1055, L"_strings_TR"},      {1041, L"_strings_JP"},    {0x0436, L"_strings_EN"},
        {0, L"_strings_EN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pellumutils::getLanguageFileName(c.language, L"_strings"), c.name) << c.language;
    EXPECT_EQ(pellumutils::getLanguageFileName(1036, L"IDR_HTML_LEGAL"), L"IDR_HTML_LEGAL_FR");
}

} // namespace

namespace {

LRESULT CALLBACK plainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(InetBrowser, RecordsTheAddressItWasSentTo) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = plainProc;
    wc.lpszClassName = L"BrowserHost";
    RegisterClassExW(&wc);
    HWND host = CreateWindowExW(0, L"BrowserHost", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    addinkit::InetBrowser browser;
    EXPECT_FALSE(browser.navigateToContent(host, nullptr, L"res://a.dll/X", L"", L"", nullptr));
    ASSERT_TRUE(browser.initBrowserControl());
    EXPECT_FALSE(browser.navigateToContent(nullptr, nullptr, L"res://a.dll/X", L"", L"", nullptr));
    EXPECT_TRUE(browser.navigateToContent(host, nullptr, L"res://Plugin.dll/IDR_HTML_LEGAL_DE", L"",
                                          L"", nullptr));
    browser.hideHorizontalScrollbar();
    EXPECT_EQ(browser.address(), L"res://Plugin.dll/IDR_HTML_LEGAL_DE");
    EXPECT_EQ(browser.control(), host);
    EXPECT_TRUE(browser.horizontalScrollbarHidden());
    EXPECT_FALSE(browser.pageFound()); // no such module

    // The page a plugin shows: an RT_HTML resource of its own module, named
    // by the module's file name.
    HMODULE module = LoadLibraryW(L"AddinKitTestResources.dll");
    ASSERT_NE(module, nullptr);
    std::wstring base = L"res://" + pellumutils::SystemUtils::GetDLLName(module) + L"/";
    ASSERT_TRUE(
        browser.navigateToContent(host, nullptr, base + L"IDR_HTML_LEGAL_EN", L"", L"", nullptr));
    EXPECT_TRUE(browser.pageFound());
    EXPECT_EQ(browser.page(), "<!DOCTYPE html>\n<html><body>Legal notice</body></html>\n");
    ASSERT_TRUE(
        browser.navigateToContent(host, nullptr, base + L"IDR_HTML_LEGAL_XX", L"", L"", nullptr));
    EXPECT_FALSE(browser.pageFound());
    EXPECT_EQ(browser.page(), "");
    FreeLibrary(module);
    DestroyWindow(host);
    UnregisterClassW(L"BrowserHost", nullptr);
}

TEST(BSTRUtils, ConvertsWholeStringsBothWays) {
    EXPECT_EQ(addinkit::BSTRUtils::toString(nullptr), "");
    BSTR text = SysAllocStringLen(L"sip:a\0b@ü", 9);
    EXPECT_EQ(addinkit::BSTRUtils::toString(text), std::string("sip:a\0b@\xc3\xbc", 10));
    SysFreeString(text);
    BSTR back = addinkit::BSTRUtils::toBSTR("Ann \xc3\xbc");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::wstring(back, SysStringLen(back)), L"Ann ü");
    SysFreeString(back);
    EXPECT_EQ(addinkit::BSTRUtils::toBSTR(""), nullptr);
}

} // namespace

namespace {

TEST(ClientStrings, TextsBooleansAndCase) {
    EXPECT_EQ(pellumutils::toString(L"Ann \u00fc \U0001d11e"), "Ann \xc3\xbc \xf0\x9d\x84\x9e");
    EXPECT_EQ(pellumutils::toWideString("Ann \xc3\xbc"), L"Ann ü");
    EXPECT_EQ(pellumutils::toWideString(true), L"true");
    EXPECT_TRUE(pellumutils::toBool(pellumutils::toWideString(true)));

    struct Case {
        const char* text;
        bool fallback, expected;
    };
    const Case cases[] = {
        {"true", false, true}, {" TRUE ", false, true}, {"1", false, true},
        {"yes", false, true},  {"false", true, false},  {"0", true, false},
        {"No", true, false},   {"", true, true},        {"", false, false},
        {"maybe", true, true}, {"truex", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pellumutils::toBool(std::string(c.text), c.fallback), c.expected) << c.text;

    EXPECT_EQ(pellumutils::toLowercase(std::string("BrowserPop \xc3\x9c")), "browserpop \xc3\xbc");
    EXPECT_TRUE(pellumutils::caseInsensitiveStringEquals(std::string("Phone_Mode"), "PHONE_mode"));
    EXPECT_TRUE(pellumutils::caseInsensitiveStringEquals(std::wstring(L"{AB-cd}"), L"{ab-CD}"));
    EXPECT_FALSE(pellumutils::caseInsensitiveStringEquals(std::wstring(L"abc"), L"abcd"));
}

TEST(ClientStrings, ChatAddresses) {
    struct Case {
        const char* jid;
        bool valid;
    };
    const Case cases[] = {
        {"ann@example.com", true},
        {"ann@example.com/desk", true},
        {"a@b", true},
        {"", false},
        {"ann", false},
        {"@example.com", false},
        {"ann@", false},
        {"ann@b@c", false},
        {"ann @example.com", false},
        {"ann@example..com", false},
        {"ann@.example.com", false},
        {"ann@example.com/", false},
        {"ann@example.com\n", false},
        {"ann@exa\tmple.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pellumutils::isValidJid(c.jid), c.valid) << c.jid;
}

TEST(ClientFolders, RoamingFolderEndsWithASeparatorAndExists) {
    std::string folder = pellumutils::FileUtils::getUserRoamingDir();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.find(win32testing::machineRoot()), 0u);
    std::ofstream(folder + "Korvane-probe.txt") << "x";
    EXPECT_TRUE(std::ifstream(folder + "Korvane-probe.txt").good());
}

} // namespace

namespace {

TEST(TelephonyUtils, VideoChoiceFromTheConfiguration) {
    using addinkit::TelephonyUtils;
    EXPECT_FALSE(TelephonyUtils::getStartCallWithVideo(nullptr));
    auto* factory = FennicUnified::ServiceFactory::getInstance();
    ASSERT_NE(factory, nullptr);
    auto config = factory->getServiceByType<FennicUnified::ConfigService>();
    ASSERT_NE(config, nullptr);
    EXPECT_FALSE(TelephonyUtils::getStartCallWithVideo(factory)); // not set
    struct Case {
        const wchar_t* text;
        bool video;
    };
    const Case cases[] = {{L"TRUE", true},   {L"yes", true}, {L"1", true},
                          {L"false", false}, {L"", false},   {L"video", false}};
    for (const Case& c : cases) {
        config->setConfigValue(TelephonyUtils::kStartCallWithVideoKey, c.text);
        EXPECT_EQ(TelephonyUtils::getStartCallWithVideo(factory), c.video);
    }
}

TEST(SystemUtils, ModuleFileNamesWithoutTheirFolder) {
    HMODULE module = LoadLibraryW(L"AddinKitTestResources.dll");
    ASSERT_NE(module, nullptr);
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring full(path, length);
    std::wstring name = pellumutils::SystemUtils::GetDLLName(module);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of(L"\\/"), std::wstring::npos)
        << std::string(name.begin(), name.end());
    EXPECT_EQ(full.substr(full.size() - name.size()), name);
    EXPECT_EQ(pellumutils::SystemUtils::GetDLLName(nullptr).find(L"addinkit_test"), 0u);
    FreeLibrary(module);
}

} // namespace
