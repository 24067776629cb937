// Code-page conversions (UTF-8 by the compat libraries' coder, other code
// pages through ICU), and the user's language and locale.
#include <windows.h>
#include <win32/control.h>

#include <compat/utf8.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <vector>

#include "internal/text.h"

namespace win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}
bool isHigh(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Walks wide text as code points: joins pairs, flags lone surrogates and
// values past U+10FFFF. `visit(codePoint, valid)`.
template <class Visit> void forEachCodePoint(std::wstring_view text, Visit visit) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = char32_t(text[i]);
        if (isHigh(c) && i + 1 < text.size() && isLow(char32_t(text[i + 1]))) {
            visit(0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), true);
            ++i;
        } else if (isSurrogate(c) || c > 0x10FFFF) {
            visit(kReplacement, false);
        } else {
            visit(c, true);
        }
    }
}

// ---- ICU code pages --------------------------------------------------------

std::string codePageName(UINT codePage) {
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP) {
        return CompatWin32_MachineSetting("ansi.codepage", "windows-1252");
    }
    return "windows-" + std::to_string(codePage);
}

struct ConverterDeleter {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterDeleter>;

// The converter of a code page; null, with `known` false, for one ICU does
// not know.
Converter openConverter(UINT codePage, bool& known) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(codePageName(codePage).c_str(), &status));
    if (U_FAILURE(status) && codePage > CP_THREAD_ACP) {
        status = U_ZERO_ERROR;
        converter.reset(ucnv_open(("cp" + std::to_string(codePage)).c_str(), &status));
    }
    if (U_FAILURE(status))
        converter.reset();
    known = converter != nullptr;
    return converter;
}

// Multi-byte text in a code page to wide; false on invalid input when strict.
bool decodeCodePage(UINT codePage, std::string_view in, bool strict, std::wstring& out,
                    bool& known) {
    if (codePage == CP_UTF8) {
        bool valid = true;
        known = true;
        out += compat::utf8ToWide(in, &valid);
        return valid || !strict;
    }
    Converter converter = openConverter(codePage, known);
    if (!converter)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    if (strict) {
        ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                            &status);
    }
    std::vector<char16_t> utf16(in.size() * 2 + 2);
    int32_t length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(utf16.data()),
                                   int32_t(utf16.size()), in.data(), int32_t(in.size()), &status);
    if (U_FAILURE(status))
        return false;
    out += fromUtf16(std::u16string_view(utf16.data(), size_t(length)));
    return true;
}

// Wide text to a code page; unmappable characters become `defaultChar`.
bool encodeCodePage(UINT codePage, std::wstring_view in, bool strict, const char* defaultChar,
                    std::string& out, bool& usedDefault, bool& known) {
    usedDefault = false;
    if (codePage == CP_UTF8) {
        bool valid = true;
        known = true;
        out += compat::wideToUtf8(in, &valid);
        return valid || !strict;
    }
    Converter converter = openConverter(codePage, known);
    if (!converter)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    std::string fallback = defaultChar ? std::string(defaultChar) : std::string("?");
    bool ok = true;
    forEachCodePoint(in, [&](char32_t c, bool valid) {
        char bytes[8];
        std::u16string unit = toUtf16(std::wstring(1, wchar_t(c)));
        UErrorCode one = U_ZERO_ERROR;
        int32_t length = valid ? ucnv_fromUChars(converter.get(), bytes, sizeof bytes,
                                                 reinterpret_cast<const UChar*>(unit.data()),
                                                 int32_t(unit.size()), &one)
                               : 0;
        ucnv_reset(converter.get());
        if (!valid || U_FAILURE(one) || one == U_STRING_NOT_TERMINATED_WARNING || length == 0) {
            if (strict)
                ok = false;
            out += fallback;
            usedDefault = true;
        } else {
            out.append(bytes, size_t(length));
        }
    });
    return ok;
}

} // namespace

std::string toUtf8(std::wstring_view text) {
    return compat::wideToUtf8(text);
}

std::wstring fromUtf8(std::string_view text) {
    return compat::utf8ToWide(text);
}

std::u16string toUtf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t c, bool) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    });
    return out;
}

std::wstring fromUtf16(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isHigh(c) && i + 1 < text.size() && isLow(text[i + 1])) {
            out += wchar_t(0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else {
            out += wchar_t(isSurrogate(c) ? kReplacement : c);
        }
    }
    return out;
}

std::string toUtf16leBytes(std::wstring_view text) {
    std::u16string units = toUtf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    return bytes;
}

std::wstring fromUtf16leBytes(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units += char16_t((unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8));
    }
    return fromUtf16(units);
}

std::string wideToAnsi(std::wstring_view text) {
    std::string out;
    bool usedDefault, known;
    encodeCodePage(CP_ACP, text, false, nullptr, out, usedDefault, known);
    return out;
}

std::wstring ansiToWide(std::string_view text) {
    std::wstring out;
    bool known;
    decodeCodePage(CP_ACP, text, false, out, known);
    return out;
}

} // namespace win32

using namespace win32;

// The converted text into the caller's buffer; with no room given, its size.
template <class Char>
static int deliverConverted(const std::basic_string<Char>& out, Char* target, int capacity) {
    if (capacity == 0)
        return int(out.size());
    if (!target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (out.size() > size_t(capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(target, out.data(), out.size() * sizeof(Char));
    return int(out.size());
}

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                               LPWSTR wide, int wideCount) {
    if (!multiByte || multiByteCount == 0 || multiByteCount < -1 || wideCount < 0 ||
        (wide && wideCount > 0 &&
         static_cast<const void*>(wide) == static_cast<const void*>(multiByte))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = multiByteCount == -1 ? std::strlen(multiByte) + 1 : size_t(multiByteCount);
    if (codePage == CP_THREAD_ACP)
        codePage = threadAnsiCodePage();
    std::wstring out;
    bool known;
    if (!decodeCodePage(codePage, std::string_view(multiByte, length), flags & MB_ERR_INVALID_CHARS,
                        out, known)) {
        SetLastError(known ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return deliverConverted(out, wide, wideCount);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount,
                               LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                               LPBOOL usedDefaultChar) {
    if (!wide || wideCount == 0 || wideCount < -1 || multiByteCount < 0 ||
        (codePage == CP_UTF8 && (defaultChar || usedDefaultChar))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = wideCount == -1 ? std::wcslen(wide) + 1 : size_t(wideCount);
    if (codePage == CP_THREAD_ACP)
        codePage = threadAnsiCodePage();
    std::string out;
    bool usedDefault = false, known;
    if (!encodeCodePage(codePage, std::wstring_view(wide, length), flags & WC_ERR_INVALID_CHARS,
                        defaultChar, out, usedDefault, known)) {
        SetLastError(known ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (usedDefaultChar)
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    return deliverConverted(out, multiByte, multiByteCount);
}

UINT WINAPI GetACP(void) {
    std::string name = codePageName(CP_ACP);
    for (const char* prefix : {"windows-", "cp", "ibm-"}) {
        if (name.rfind(prefix, 0) == 0)
            return UINT(std::strtoul(name.c_str() + std::strlen(prefix), nullptr, 10));
    }
    if (name == "UTF-8" || name == "utf-8" || name == "utf8")
        return CP_UTF8;
    return 1252;
}

UINT WINAPI GetOEMCP(void) {
    return GetACP();
}

namespace {

struct Language {
    const char* posix; // "en_US"
    LANGID id;
    const wchar_t* english;
    const wchar_t* country;
};

constexpr Language kLanguages[] = {
    {"en_US", 0x0409, L"English", L"United States"},
    {"en_GB", 0x0809, L"English", L"United Kingdom"},
    {"en_AU", 0x0c09, L"English", L"Australia"},
    {"en_CA", 0x1009, L"English", L"Canada"},
    {"de_DE", 0x0407, L"German", L"Germany"},
    {"de_AT", 0x0c07, L"German", L"Austria"},
    {"de_CH", 0x0807, L"German", L"Switzerland"},
    {"fr_FR", 0x040c, L"French", L"France"},
    {"fr_CA", 0x0c0c, L"French", L"Canada"},
    {"es_ES", 0x0c0a, L"Spanish", L"Spain"},
    {"es_MX", 0x080a, L"Spanish", L"Mexico"},
    {"it_IT", 0x0410, L"Italian", L"Italy"},
    {"nl_NL", 0x0413, L"Dutch", L"Netherlands"},
    {"pt_BR", 0x0416, L"Portuguese", L"Brazil"},
    {"pt_PT", 0x0816, L"Portuguese", L"Portugal"},
    {"sv_SE", 0x041d, L"Swedish", L"Sweden"},
    {"da_DK", 0x0406, L"Danish", L"Denmark"},
    {"nb_NO", 0x0414, L"Norwegian", L"Norway"},
    {"fi_FI", 0x040b, L"Finnish", L"Finland"},
    {"pl_PL", 0x0415, L"Polish", L"Poland"},
    {"ru_RU", 0x0419, L"Russian", L"Russia"},
    {"ja_JP", 0x0411, L"Japanese", L"Japan"},
    {"ko_KR", 0x0412, L"Korean", L"Korea"},
    {"zh_CN", 0x0804, L"Chinese", L"China"},
    {"zh_TW", 0x0404, L"Chinese", L"Taiwan"},
    {"ar_SA", 0x0401, L"Arabic", L"Saudi Arabia"},
    {"cs_CZ", 0x0405, L"Czech", L"Czech Republic"},
    {"el_GR", 0x0408, L"Greek", L"Greece"},
    {"es_ES", 0x040a, L"Spanish", L"Spain"}, // traditional sort; es_ES itself is 0x0c0a
    {"he_IL", 0x040d, L"Hebrew", L"Israel"},
    {"tr_TR", 0x041f, L"Turkish", L"Turkey"},
    {"ca_ES", 0x0403, L"Catalan", L"Spain"},
    {"hu_HU", 0x040e, L"Hungarian", L"Hungary"},
    {"th_TH", 0x041e, L"Thai", L"Thailand"},
};

const Language* findLanguage(LANGID id) {
    for (const auto& language : kLanguages) {
        if (language.id == id)
            return &language;
    }
    return nullptr;
}

LANGID userLanguage() {
    std::string configured = CompatWin32_MachineSetting("user.langid", "");
    if (!configured.empty())
        return LANGID(std::strtoul(configured.c_str(), nullptr, 0));
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (locale) {
        std::string text(locale);
        text = text.substr(0, text.find_first_of(".@"));
        for (const auto& language : kLanguages) {
            if (text == language.posix)
                return language.id;
        }
        std::string primary = text.substr(0, 2);
        for (const auto& language : kLanguages) {
            if (primary == std::string(language.posix, 2))
                return language.id;
        }
    }
    return 0x0409;
}

} // namespace

LANGID WINAPI GetUserDefaultLangID(void) {
    return userLanguage();
}
LANGID WINAPI GetUserDefaultUILanguage(void) {
    return userLanguage();
}
LCID WINAPI GetUserDefaultLCID(void) {
    return MAKELCID(userLanguage(), SORT_DEFAULT);
}

namespace {

// One field of a language: its text, or with LOCALE_RETURN_NUMBER its number.
// ERROR_SUCCESS, or the error both forms report.
DWORD localeField(LCID locale, LCTYPE type, std::wstring& text, DWORD& value) {
    LANGID id = LANGIDFROMLCID(locale);
    if (locale == LOCALE_USER_DEFAULT || id == 0)
        id = userLanguage();
    else if (locale == LOCALE_SYSTEM_DEFAULT)
        id = GetSystemDefaultLangID();
    const Language* language = findLanguage(id);
    if (!language)
        return ERROR_INVALID_PARAMETER;
    std::wstring posix = fromUtf8(language->posix);
    value = 0;
    switch (type & ~LOCALE_RETURN_NUMBER) {
    case LOCALE_ILANGUAGE: {
        wchar_t buffer[8];
        swprintf(buffer, 8, L"%04x", unsigned(id));
        text = buffer, value = id;
        break;
    }
    case LOCALE_SENGLISHLANGUAGENAME:
        text = language->english;
        break;
    case LOCALE_SENGLISHCOUNTRYNAME:
        text = language->country;
        break;
    case LOCALE_SISO639LANGNAME:
        text = posix.substr(0, 2);
        break;
    case LOCALE_SISO3166CTRYNAME:
        text = posix.substr(3, 2);
        break;
    case LOCALE_SNAME:
        text = posix.substr(0, 2) + L"-" + posix.substr(3, 2);
        break;
    case LOCALE_IDEFAULTANSICODEPAGE:
        value = localeAnsiCodePage(id), text = std::to_wstring(value);
        break;
    default:
        return ERROR_INVALID_FLAGS;
    }
    return ERROR_SUCCESS;
}

// GetLocaleInfoW and GetLocaleInfoA: `encode` turns the field's text into
// the form's characters. Counts are in the form's characters; with a count
// of 0 the size needed, terminating zero included; a number takes a DWORD's
// size in characters.
template <class Char, class Encode>
int getLocaleInfo(LCID locale, LCTYPE type, Char* data, int count, Encode encode) {
    if (count < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring text;
    DWORD value = 0;
    if (DWORD error = localeField(locale, type, text, value); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    if (type & LOCALE_RETURN_NUMBER) {
        constexpr int needed = int(sizeof(DWORD) / sizeof(Char));
        if (count == 0)
            return needed;
        if (!data || count < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(data, &value, sizeof value);
        return needed;
    }
    std::basic_string<Char> out = encode(text);
    if (count == 0)
        return int(out.size() + 1);
    if (!data || size_t(count) < out.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(data, out.c_str(), (out.size() + 1) * sizeof(Char));
    return int(out.size() + 1);
}

} // namespace

int WINAPI GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int count) {
    return getLocaleInfo(locale, type, data, count, [](const std::wstring& t) { return t; });
}

int WINAPI GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int count) {
    return getLocaleInfo(locale, type, data, count,
                         [](const std::wstring& t) { return wideToAnsi(t); });
}

int _stricmp(const char* a, const char* b) {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : int(c); };
    for (;; ++a, ++b) {
        const int x = fold(static_cast<unsigned char>(*a));
        const int y = fold(static_cast<unsigned char>(*b));
        if (x != y || x == 0)
            return x - y;
    }
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        const UChar32 x = u_tolower(static_cast<UChar32>(*a));
        const UChar32 y = u_tolower(static_cast<UChar32>(*b));
        if (x != y || x == 0)
            return static_cast<int>(x) - static_cast<int>(y);
    }
}
