// AgentText.h - the agent's text conversions: the thin client's 8-bit
// texts (bytes of the ANSI code page) to wide text, wide text to the UTF-16
// units of records that cross to other processes, and wide text for log
// lines.
//
// Wide text is UTF-16 on Windows and UTF-32 where wchar_t is 4 bytes; the
// conversions to and from char16_t hold on both.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace dovrelsettings {

// The bytes as text of the ANSI code page (all of them, also zero bytes).
std::wstring ansiToWide(const std::string& text);
// UTF-16 units: a character beyond the basic plane as a surrogate pair.
std::u16string wideToUtf16(const std::wstring& text);
// Wide text from UTF-16 units; an unpaired surrogate becomes U+FFFD.
std::wstring utf16ToWide(const char16_t* units, size_t count);
// UTF-8, for the log.
std::string wideToUtf8(const std::wstring& text);

} // namespace dovrelsettings
