// Code-page conversions, language ids and system message texts.
#include <windows.h>
#include <win32_testing.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

std::wstring toWide(UINT codePage, const std::string& bytes, DWORD flags = 0) {
    int size = MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), nullptr, 0);
    std::wstring out(size_t(size), L'\0');
    if (size)
        MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), out.data(), size);
    return out;
}

std::string toBytes(UINT codePage, const std::wstring& text, BOOL* usedDefault = nullptr) {
    int size = WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                   usedDefault);
    std::string out(size_t(size), '\0');
    if (size)
        WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), out.data(), size, nullptr,
                            usedDefault);
    return out;
}

} // namespace

TEST(CoreText, Utf8RoundTripsAndRejectsWhatIsNotUtf8) {
    struct Case {
        std::string bytes;
        std::wstring text;
    };
    for (const Case& c :
         {Case{"plain", L"plain"}, Case{"gr\xc3\xbc\xc3\x9f", L"gr\u00fc\u00df"},
          Case{"\xe2\x82\xac", L"\u20ac"}, Case{"\xf0\x9f\x93\x9e", L"\U0001F4DE"}}) {
        EXPECT_EQ(c.text, toWide(CP_UTF8, c.bytes));
        EXPECT_EQ(c.bytes, toBytes(CP_UTF8, c.text));
    }
    // A UTF-16 surrogate pair held in two WCHARs is one character.
    std::wstring pair{wchar_t(0xD83D), wchar_t(0xDCDE)};
    EXPECT_EQ("\xf0\x9f\x93\x9e", toBytes(CP_UTF8, pair));
    // Lone surrogates, encoded surrogates, overlongs and truncations.
    EXPECT_EQ("a\xef\xbf\xbd", toBytes(CP_UTF8, std::wstring{L'a', wchar_t(0xD800)}));
    for (std::string bad : {"\xed\xa0\x80", "\xc0\xaf", "\xe2\x82", "\xff"}) {
        EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad.data(), int(bad.size()),
                                         nullptr, 0));
        EXPECT_EQ(DWORD(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
        EXPECT_NE(std::wstring::npos, toWide(CP_UTF8, bad).find(L'\uFFFD'));
    }
    // -1 counts the terminating zero; a short buffer fails.
    EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));
    wchar_t small[2];
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(CoreText, AnsiCodePageIsWindows1252ByDefault) {
    EXPECT_EQ(1252u, GetACP());
    EXPECT_EQ(L"\u20ac\u00e9", toWide(CP_ACP, "\x80\xe9"));
    BOOL usedDefault = FALSE;
    EXPECT_EQ("\x80\xe9", toBytes(CP_ACP, L"\u20ac\u00e9", &usedDefault));
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ("a?", toBytes(CP_ACP, L"a\u4e2d", &usedDefault));
    EXPECT_TRUE(usedDefault);
}

// Child on a machine whose machine.conf names another ANSI code page and language.
WIN32_TEST_CHILD(configuredMachine) {
    if (GetACP() != 1251)
        return 2;
    if (toWide(CP_ACP, "\xc4\xe0") != L"\u0414\u0430")
        return 3; // Cyrillic in windows-1251
    if (GetUserDefaultLangID() != 0x0407)
        return 4;
    return 0;
}

TEST(CoreText, MachineConfChoosesCodePageAndLanguage) {
    char pattern[] = "/tmp/ostwick-conf-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::ofstream(std::string(pattern) + "/machine.conf")
        << "ansi.codepage = windows-1251\nuser.langid = 0x0407\n";
    EXPECT_EQ(0,
              win32testing::spawnChild("configuredMachine", {}, {{"OSTWICK_MACHINE_ROOT", pattern}})
                  .wait());
    std::filesystem::remove_all(pattern);
}

TEST(CoreText, LanguageAndLocaleInfo) {
    LANGID language = GetUserDefaultLangID();
    EXPECT_NE(0, language);
    wchar_t name[16];
    ASSERT_GT(GetLocaleInfoW(MAKELCID(0x0407, SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 16), 0);
    EXPECT_STREQ(L"de", name);
    ASSERT_GT(GetLocaleInfoW(MAKELCID(0x0409, SORT_DEFAULT), LOCALE_ILANGUAGE, name, 16), 0);
    EXPECT_STREQ(L"0409", name);
    EXPECT_EQ(3,
              GetLocaleInfoW(MAKELCID(0x0407, SORT_DEFAULT), LOCALE_SISO3166CTRYNAME, nullptr, 0));

    // The languages plugins carry resources in.
    const struct {
        LANGID id;
        const wchar_t* iso;
    } languages[] = {{1025, L"ar"}, {1029, L"cs"}, {1032, L"el"},
                     {1034, L"es"}, {1037, L"he"}, {1055, L"tr"}};
    for (const auto& language : languages) {
        ASSERT_GT(
            GetLocaleInfoW(MAKELCID(language.id, SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 16),
            0)
            << language.id;
        EXPECT_STREQ(language.iso, name);
    }
}

TEST(CoreText, LocaleInfoInTheAnsiFormFollowsTheWideFormsRules) {
    const LCID english = MAKELCID(0x0409, SORT_DEFAULT);
    const struct {
        const char* what;
        LCID locale;
        LCTYPE type;
        int count;
        int result;       // what the call returns
        DWORD error;      // the last error when it returns 0
        const char* text; // the text written, when it was
    } cases[] = {
        {"ISO language name", english, LOCALE_SISO639LANGNAME, 85, 3, 0, "en"},
        {"ISO country name", english, LOCALE_SISO3166CTRYNAME, 85, 3, 0, "US"},
        {"language tag", english, LOCALE_SNAME, 85, 6, 0, "en-US"},
        {"English name", MAKELCID(0x040e, SORT_DEFAULT), LOCALE_SENGLISHLANGUAGENAME, 85, 10, 0,
         "Hungarian"},
        {"English country name", MAKELCID(0x041e, SORT_DEFAULT), LOCALE_SENGLISHCOUNTRYNAME, 85, 9,
         0, "Thailand"},
        {"language number as text", MAKELCID(0x0403, SORT_DEFAULT), LOCALE_ILANGUAGE, 85, 5, 0,
         "0403"},
        {"ANSI code page", english, LOCALE_IDEFAULTANSICODEPAGE, 85, 5, 0, "1252"},
        {"size asked", english, LOCALE_SNAME, 0, 6, 0, nullptr},
        {"buffer of exactly the size", english, LOCALE_SNAME, 6, 6, 0, "en-US"},
        {"buffer one short", english, LOCALE_SNAME, 5, 0, ERROR_INSUFFICIENT_BUFFER, nullptr},
        {"negative count", english, LOCALE_SNAME, -1, 0, ERROR_INVALID_PARAMETER, nullptr},
        {"unknown field", english, 0x7777, 85, 0, ERROR_INVALID_FLAGS, nullptr},
        {"unknown language", MAKELCID(0x0436, SORT_DEFAULT), LOCALE_SNAME, 85, 0,
         ERROR_INVALID_PARAMETER, nullptr},
        {"number in a DWORD's bytes, size asked", english, LOCALE_ILANGUAGE | LOCALE_RETURN_NUMBER,
         0, 4, 0, nullptr},
        {"number into three bytes", english, LOCALE_ILANGUAGE | LOCALE_RETURN_NUMBER, 3, 0,
         ERROR_INSUFFICIENT_BUFFER, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[85];
        std::memset(buffer, '#', sizeof buffer);
        SetLastError(0);
        EXPECT_EQ(c.result, GetLocaleInfoA(c.locale, c.type, c.count ? buffer : nullptr, c.count));
        if (c.result == 0) {
            EXPECT_EQ(c.error, GetLastError());
            EXPECT_EQ('#', buffer[0]); // nothing written
        }
        if (c.text) {
            EXPECT_STREQ(c.text, buffer);
        }
    }
    DWORD number = 0;
    EXPECT_EQ(4, GetLocaleInfoA(english, LOCALE_ILANGUAGE | LOCALE_RETURN_NUMBER,
                                reinterpret_cast<LPSTR>(&number), 4));
    EXPECT_EQ(0x0409u, number);
}

TEST(CoreText, CatalanHungarianAndThaiAreKnownLanguages) {
    const struct {
        LANGID id;
        const char* name;
        const wchar_t* wide;
    } languages[] = {
        {1027, "ca-ES", L"ca-ES"}, {1038, "hu-HU", L"hu-HU"}, {1054, "th-TH", L"th-TH"}};
    for (const auto& language : languages) {
        SCOPED_TRACE(language.id);
        char name[85];
        ASSERT_EQ(6, GetLocaleInfoA(MAKELCID(language.id, SORT_DEFAULT), LOCALE_SNAME, name, 85));
        EXPECT_STREQ(language.name, name);
        wchar_t wide[85];
        ASSERT_EQ(6, GetLocaleInfoW(MAKELCID(language.id, SORT_DEFAULT), LOCALE_SNAME, wide, 85));
        EXPECT_STREQ(language.wide, wide);
    }
}

// Child on a machine set to Thai: the user's locale answers for it.
WIN32_TEST_CHILD(thaiMachine) {
    char name[85];
    if (GetUserDefaultLangID() != 1054)
        return 2;
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, name, 85) != 3 ||
        std::string(name) != "th")
        return 3;
    if (GetLocaleInfoA(GetUserDefaultLCID(), LOCALE_SISO3166CTRYNAME, name, 85) != 3 ||
        std::string(name) != "TH")
        return 4;
    return 0;
}

TEST(CoreText, AMachineSetToOneOfTheNewLanguagesAnswersForIt) {
    char pattern[] = "/tmp/ostwick-conf-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::ofstream(std::string(pattern) + "/machine.conf") << "user.langid = 1054\n";
    EXPECT_EQ(
        0, win32testing::spawnChild("thaiMachine", {}, {{"OSTWICK_MACHINE_ROOT", pattern}}).wait());
    std::filesystem::remove_all(pattern);
}

TEST(CoreText, FormatMessageForErrorsAndInserts) {
    wchar_t buffer[256];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, 256, nullptr);
    ASSERT_GT(length, 2u);
    EXPECT_EQ(L"\r\n", std::wstring(buffer + length - 2));
    EXPECT_EQ(
        0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEADu, 0, buffer, 256, nullptr));

    LPWSTR allocated = nullptr;
    const wchar_t* inserts[] = {L"lync", L"5"};
    length = FormatMessageW(
        FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        L"%1 restarted %2 times 100%%", 0, 0, reinterpret_cast<LPWSTR>(&allocated), 0,
        reinterpret_cast<va_list*>(inserts));
    ASSERT_NE(nullptr, allocated);
    EXPECT_EQ(std::wstring(L"lync restarted 5 times 100%"), allocated);
    EXPECT_EQ(wcslen(allocated), length);
    LocalFree(allocated);

    char narrow[64];
    const char* narrowInserts[] = {"caf\xe9"};
    EXPECT_EQ(9u,
              FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1 open",
                             0, 0, narrow, 64, reinterpret_cast<va_list*>(narrowInserts)));
    EXPECT_STREQ("caf\xe9 open", narrow);
}
