// Text conversions the library uses inside: wide (UTF-32) strings to and from
// UTF-8, UTF-16 and the ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// Surrogate pairs held in two wchar_ts are joined; lone surrogates become
// U+FFFD.
std::string toUtf8(std::wstring_view text);
// Invalid sequences become U+FFFD.
std::wstring fromUtf8(std::string_view text);
std::u16string toUtf16(std::wstring_view text);
std::wstring fromUtf16(std::u16string_view text);
// UTF-16LE bytes, as the registry and the wire keep text.
std::string toUtf16leBytes(std::wstring_view text);
std::wstring fromUtf16leBytes(std::string_view bytes);

std::string wideToAnsi(std::wstring_view text);
std::wstring ansiToWide(std::string_view text);

// The ANSI code page of a language's locale: the machine's for the system's
// own language, else the one Windows gives the language.
unsigned int localeAnsiCodePage(unsigned short language);
// That of the calling thread's locale (what CP_THREAD_ACP converts in).
unsigned int threadAnsiCodePage();

} // namespace win32
