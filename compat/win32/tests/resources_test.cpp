#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <cstdlib>
#include <cwchar>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string bytesOf(HMODULE module, HRSRC resource) {
    HGLOBAL data = LoadResource(module, resource);
    if (!data)
        return "<no data>";
    return std::string(static_cast<const char*>(LockResource(data)),
                       SizeofResource(module, resource));
}

std::wstring stringOf(HMODULE module, UINT id) {
    wchar_t buffer[64];
    int length = LoadStringW(module, id, buffer, 64);
    return std::wstring(buffer, length);
}

int attaches() {
    const char* count = std::getenv("RESOURCE_TEST_PLUGIN_ATTACHES");
    return count ? std::atoi(count) : 0;
}

// The language the resource calls prefer, for the test's length.
struct UserLanguage {
    explicit UserLanguage(const char* locale) { setenv("LC_ALL", locale, 1); }
    ~UserLanguage() { unsetenv("LC_ALL"); }
};

// What both a loaded module and one mapped as data must give.
void expectResources(HMODULE module) {
    UserLanguage english("en_US.UTF-8");
    HRSRC html = FindResourceW(module, L"about.html", RT_HTML);
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(bytesOf(module, html), "<!DOCTYPE html>\n<html><body>About</body></html>\n");
    HRSRC png = FindResourceW(module, MAKEINTRESOURCEW(101), L"png");
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(bytesOf(module, png), std::string("\x89PNG\r\n\x1a\n\x00\x01\x02\xff", 12));
    EXPECT_EQ(FindResourceW(module, L"#101", L"PNG"), png);
    HRSRC xml = FindResourceW(module, L"Main", L"xml");
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(bytesOf(module, xml), "<dialog id=\"main\" width=\"300\" height=\"200\"/>\n");

    EXPECT_EQ(stringOf(module, 1), L"Korvane");
    EXPECT_EQ(stringOf(module, 2), L"Line one\nLine two");
    EXPECT_EQ(stringOf(module, 17), L"Calls: %s%n");
    EXPECT_EQ(stringOf(module, 40), L"Größe ✓ 𝄞");
}

TEST(Resources, EmbeddedAtBuildTimeAndFoundInTheLoadedModule) {
    HMODULE module = LoadLibraryW(L"ResourceTestPlugin.dll");
    ASSERT_NE(module, nullptr);
    expectResources(module);
    FreeLibrary(module);
}

TEST(Resources, ReadFromAModuleMappedAsDataWithoutRunningIt) {
    int before = attaches();
    HMODULE data = LoadLibraryExW(L"ResourceTestPlugin.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    expectResources(data);
    EXPECT_EQ(attaches(), before);
    EXPECT_TRUE(FreeLibrary(data));
}

TEST(Resources, LanguagesFallBackFromTheUsersOne) {
    HMODULE module = LoadLibraryExW(L"ResourceTestPlugin.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    auto width = [&](HRSRC r) {
        std::string text = bytesOf(module, r);
        return text.substr(text.find("width=\"") + 7, 3);
    };
    {
        UserLanguage german("de_DE.UTF-8");
        EXPECT_EQ(width(FindResourceW(module, L"MAIN", L"XML")), "320");
        EXPECT_EQ(stringOf(module, 1), L"Korvane DE");
        // A table of the user's language that lacks the string has no text.
        EXPECT_EQ(stringOf(module, 2), L"");
    }
    {
        UserLanguage french("fr_FR.UTF-8"); // none: US English
        EXPECT_EQ(width(FindResourceW(module, L"MAIN", L"XML")), "300");
        EXPECT_EQ(stringOf(module, 1), L"Korvane");
    }
    EXPECT_EQ(width(FindResourceExW(module, L"XML", L"MAIN", 1031)), "320");
    EXPECT_EQ(FindResourceExW(module, L"XML", L"MAIN", 1036), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
    FreeLibrary(module);
}

TEST(Resources, MissingResourcesAndStringsAreReported) {
    HMODULE module = LoadLibraryW(L"ResourceTestPlugin.dll");
    ASSERT_NE(module, nullptr);
    struct Case {
        LPCWSTR type, name;
        DWORD error;
    };
    const Case cases[] = {
        {L"GIF", L"MAIN", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {L"XML", L"OTHER", ERROR_RESOURCE_NAME_NOT_FOUND},
        {L"XML", MAKEINTRESOURCEW(1), ERROR_RESOURCE_NAME_NOT_FOUND},
        {L"PNG", L"#102", ERROR_RESOURCE_NAME_NOT_FOUND},
        {L"PNG", L"#", ERROR_RESOURCE_NAME_NOT_FOUND},
        {RT_RCDATA, L"MAIN", ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindResourceW(module, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The program itself carries none.
    EXPECT_EQ(FindResourceW(nullptr, L"MAIN", L"XML"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));

    // A handle of another module's table is refused.
    HMODULE data = LoadLibraryExW(L"ResourceTestPlugin.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC foreign = FindResourceW(data, L"MAIN", L"XML");
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(LoadResource(module, foreign), nullptr);
    EXPECT_EQ(SizeofResource(module, foreign), 0u);
    FreeLibrary(data);

    UserLanguage english("en_US.UTF-8");
    wchar_t buffer[8] = L"xxxxxxx";
    EXPECT_EQ(LoadStringW(module, 3, buffer, 8), 0); // in a table, not set
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(LoadStringW(module, 999, buffer, 8), 0); // no such table
    // A table cut short (block 9: ids 128 to 143) has no string past its
    // end, and the buffer says so as for a missing one.
    for (UINT id : {128u, 129u, 143u}) {
        std::wmemcpy(buffer, L"xxxxxxx", 8);
        EXPECT_EQ(LoadStringW(module, id, buffer, 8), 0) << id;
        EXPECT_EQ(buffer[0], L'\0') << id;
    }
    // Cut to fit, terminated.
    EXPECT_EQ(LoadStringW(module, 2, buffer, 5), 4);
    EXPECT_EQ(std::wstring(buffer), L"Line");
    // Size 0: a read-only pointer to the text.
    LPCWSTR text = nullptr;
    EXPECT_EQ(LoadStringW(module, 17, reinterpret_cast<LPWSTR>(&text), 0), 11);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text, 11), L"Calls: %s%n");
    FreeLibrary(module);
}

// Icons remember their module, resource and size; a window keeps the ones
// set on it.
TEST(Resources, IconsMadeFromIconResourcesAndSetOnWindows) {
    HMODULE module = LoadLibraryW(L"ResourceTestPlugin.dll");
    ASSERT_NE(module, nullptr);
    HICON big = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, 0));
    HICON small = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    COMPAT_ICON_INFO info;
    ASSERT_TRUE(CompatWin32_GetIconInfo(big, &info));
    EXPECT_EQ(info.module, module);
    EXPECT_EQ(info.id, 1);
    EXPECT_EQ(info.width, GetSystemMetrics(SM_CXICON));
    ASSERT_TRUE(CompatWin32_GetIconInfo(small, &info));
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 16);
    EXPECT_EQ(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, LR_SHARED), small);
    EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(1)), LoadIconW(module, L"#1"));

    EXPECT_EQ(LoadImageW(module, MAKEINTRESOURCEW(2), IMAGE_ICON, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_BITMAP, 0, 0, 0), nullptr);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"ResourceTestIconWindow";
    RegisterClassExW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Icons", 0, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    COMPAT_WINDOW_STATE state;
    ASSERT_TRUE(CompatWin32_GetWindowState(window, &state));
    EXPECT_EQ(state.bigIcon, big);
    EXPECT_EQ(state.smallIcon, small);
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
    DestroyWindow(window);

    EXPECT_TRUE(DestroyIcon(big));
    EXPECT_FALSE(CompatWin32_GetIconInfo(big, &info));
    EXPECT_TRUE(DestroyIcon(small)); // shared: stays
    EXPECT_TRUE(CompatWin32_GetIconInfo(small, &info));
    FreeLibrary(module);
}

// The system's standard application icon and arrow cursor, as a window
// class takes them; a program's own icon of the same number is another one.
TEST(Resources, StandardIconAndCursorWithoutAModule) {
    HICON application = LoadIconW(nullptr, IDI_APPLICATION);
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(application, LoadIconW(nullptr, IDI_APPLICATION));
    COMPAT_ICON_INFO info;
    ASSERT_TRUE(CompatWin32_GetIconInfo(application, &info));
    EXPECT_EQ(info.module, nullptr);
    EXPECT_EQ(info.id, 32512);
    EXPECT_EQ(info.width, GetSystemMetrics(SM_CXICON));
    EXPECT_TRUE(info.shared);
    EXPECT_TRUE(DestroyIcon(application));
    EXPECT_TRUE(CompatWin32_GetIconInfo(application, &info));

    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(arrow, LoadCursorW(nullptr, IDC_ARROW));
    SetLastError(0);
    EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(32513)), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    HMODULE module = LoadLibraryW(L"ResourceTestPlugin.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(LoadCursorW(module, IDC_ARROW), nullptr);
    FreeLibrary(module);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hIcon = application;
    wc.hIconSm = application;
    wc.hCursor = arrow;
    wc.lpszClassName = L"ResourceTestStandardClass";
    EXPECT_NE(RegisterClassExW(&wc), 0);
    EXPECT_TRUE(UnregisterClassW(wc.lpszClassName, nullptr));
}

} // namespace
