// Code pages and the user's locale: conversions between multi-byte text and
// WCHAR (32-bit here, one code point per WCHAR), the ANSI code page and
// language identifiers.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// Language identifiers.
#define MAKELANGID(primary, sub) ((((WORD)(sub)) << 10) | (WORD)(primary))
#define PRIMARYLANGID(lang) ((WORD)(lang)&0x3ff)
#define SUBLANGID(lang) ((WORD)(lang) >> 10)
#define MAKELCID(lang, sort) ((DWORD)((((DWORD)((WORD)(sort))) << 16) | ((DWORD)((WORD)(lang)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))
#define SORT_DEFAULT 0x0
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define LANG_GERMAN 0x07
#define LANG_FRENCH 0x0c
#define LANG_SPANISH 0x0a
#define LANG_ITALIAN 0x10
#define LANG_DUTCH 0x13
#define LANG_PORTUGUESE 0x16
#define LANG_SWEDISH 0x1d
#define LANG_JAPANESE 0x11
#define LANG_CHINESE 0x04
#define LANG_ARABIC 0x01
#define LANG_CZECH 0x05
#define LANG_GREEK 0x08
#define LANG_HEBREW 0x0d
#define LANG_TURKISH 0x1f
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define SUBLANG_ENGLISH_UK 0x02
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_INVARIANT 0x007f

// GetLocaleInfo fields.
#define LOCALE_ILANGUAGE 0x00000001
#define LOCALE_SENGLANGUAGE 0x00001001
#define LOCALE_SENGLISHLANGUAGENAME 0x00001001
#define LOCALE_SENGCOUNTRY 0x00001002
#define LOCALE_SENGLISHCOUNTRYNAME 0x00001002
#define LOCALE_SISO639LANGNAME 0x00000059
#define LOCALE_SISO3166CTRYNAME 0x0000005A
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004
#define LOCALE_SNAME 0x0000005c
#define LOCALE_RETURN_NUMBER 0x20000000

// Counts are in bytes for the multi-byte side and in WCHARs for the wide
// side; -1 means "up to and including the terminating zero". With a zero
// output size they return the size needed. Code page 65001 is strict UTF-8
// (invalid input becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION
// under MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS); a UTF-16 surrogate pair
// held in two WCHARs becomes one character.
WIN32_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                                         int multiByteCount, LPWSTR wide, int wideCount);
WIN32_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount,
                                         LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                                         LPBOOL usedDefaultChar);
// The ANSI code page's number (1252 unless machine.conf says otherwise).
WIN32_API UINT WINAPI GetACP(void);
WIN32_API UINT WINAPI GetOEMCP(void);
WIN32_API LANGID WINAPI GetUserDefaultLangID(void);
WIN32_API LANGID WINAPI GetSystemDefaultLangID(void);
WIN32_API LANGID WINAPI GetUserDefaultUILanguage(void);
WIN32_API LCID WINAPI GetUserDefaultLCID(void);
WIN32_API LCID WINAPI GetSystemDefaultLCID(void);
// The calling thread's locale: the user's default until SetThreadLocale
// (LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT stand for those locales)
// gives the thread another. CP_THREAD_ACP converts in the ANSI code page of
// this locale. FALSE with ERROR_INVALID_PARAMETER for a locale GetLocaleInfo
// does not know.
WIN32_API LCID WINAPI GetThreadLocale(void);
WIN32_API BOOL WINAPI SetThreadLocale(LCID locale);
// A field of a language that compat knows (see the table in text.cpp;
// ERROR_INVALID_PARAMETER for any other). Counts are in characters of the
// form (WCHARs, or bytes for the A form, whose text is in the ANSI code
// page) and include the terminating zero; with `count` 0 the size needed.
// A buffer too small: ERROR_INSUFFICIENT_BUFFER; an unknown field:
// ERROR_INVALID_FLAGS. LOCALE_RETURN_NUMBER writes a DWORD.
WIN32_API int WINAPI GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int count);
WIN32_API int WINAPI GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int count);

// The C run time's compares without regard to case (<string.h> and
// <wchar.h> on Windows): letters A-Z fold to a-z (and, for wide text, every
// letter to its lower case); the difference of the first differing folded
// characters, 0 when equal.
WIN32_API int _stricmp(const char* a, const char* b);
WIN32_API int _wcsicmp(const wchar_t* a, const wchar_t* b);
