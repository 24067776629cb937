// The system's locale and each thread's: the thread locale is the user's
// default until SetThreadLocale changes it, and CP_THREAD_ACP converts in
// the ANSI code page of that locale.
#include <windows.h>
#include <win32/control.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "internal/text.h"

namespace win32 {
namespace {

// 0 while the thread keeps the user's default.
thread_local LCID t_threadLocale = 0;

// Observes every locale SetThreadLocale gives a thread (tests).
std::atomic<CompatWin32_ThreadLocaleObserver> g_observer{nullptr};

// The ANSI code page Windows gives a language's locales.
UINT tableCodePage(LANGID language) {
    switch (PRIMARYLANGID(language)) {
    case LANG_ARABIC:
        return 1256;
    case LANG_CHINESE:
        return SUBLANGID(language) == 0x02 || SUBLANGID(language) == 0x04 ? 936 : 950;
    case LANG_CZECH:
    case 0x0e: // Hungarian
    case 0x15: // Polish
        return 1250;
    case 0x19: // Russian
        return 1251;
    case LANG_GREEK:
        return 1253;
    case LANG_TURKISH:
        return 1254;
    case LANG_HEBREW:
        return 1255;
    case 0x1e: // Thai
        return 874;
    case LANG_JAPANESE:
        return 932;
    case 0x12: // Korean
        return 949;
    default:
        return 1252;
    }
}

} // namespace

UINT localeAnsiCodePage(LANGID language) {
    // The system's own locale converts in the machine's ANSI code page
    // (machine.conf may name another than the table's).
    if (language == GetSystemDefaultLangID())
        return GetACP();
    return tableCodePage(language);
}

UINT threadAnsiCodePage() {
    return localeAnsiCodePage(LANGIDFROMLCID(GetThreadLocale()));
}

} // namespace win32

using namespace win32;

LANGID WINAPI GetSystemDefaultLangID(void) {
    std::string configured = CompatWin32_MachineSetting("system.langid", "");
    if (!configured.empty())
        return LANGID(std::strtoul(configured.c_str(), nullptr, 0));
    return GetUserDefaultLangID();
}

LCID WINAPI GetSystemDefaultLCID(void) {
    return MAKELCID(GetSystemDefaultLangID(), SORT_DEFAULT);
}

LCID WINAPI GetThreadLocale(void) {
    return t_threadLocale ? t_threadLocale : GetUserDefaultLCID();
}

BOOL WINAPI SetThreadLocale(LCID locale) {
    if (locale == LOCALE_USER_DEFAULT)
        locale = GetUserDefaultLCID();
    else if (locale == LOCALE_SYSTEM_DEFAULT)
        locale = GetSystemDefaultLCID();
    DWORD known = 0;
    if (LANGIDFROMLCID(locale) == LANG_NEUTRAL ||
        GetLocaleInfoW(locale, LOCALE_ILANGUAGE | LOCALE_RETURN_NUMBER,
                       reinterpret_cast<LPWSTR>(&known), sizeof known / sizeof(WCHAR)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_threadLocale = locale;
    if (CompatWin32_ThreadLocaleObserver observer = g_observer.load())
        observer(locale);
    return TRUE;
}

void WINAPI CompatWin32_ObserveThreadLocale(CompatWin32_ThreadLocaleObserver observer) {
    g_observer.store(observer);
}
