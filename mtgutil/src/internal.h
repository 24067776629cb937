// Helpers shared by the library's source files, and the seams its tests use.
// Nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mtgutil {

// A null end pointer means "up to the NUL": it is replaced by the highest
// address, so that only the NUL ends the text.
template <class C> inline const C* end_or_highest(const C* end) {
    return end ? end
               : reinterpret_cast<const C*>(UINTPTR_MAX & ~static_cast<uintptr_t>(sizeof(C) - 1));
}

// --- UTF-8 coding (utf8.cpp) ---------------------------------------------

// How a conversion ended.
enum class Coded { Done, OutOfRoom };

// Wide text to UTF-8: a code point per element where wchar_t has 32 bits,
// UTF-16 where it has 16; a surrogate pair in two elements is joined either
// way. Malformed elements become U+FFFD. Stops before the first character
// that does not fit. `written` receives the bytes produced.
Coded utf8_from_wide(const wchar_t* in, size_t n, char* out, size_t room, size_t& written);
// UTF-8 to wide text: one element per code point where wchar_t has 32 bits;
// where it has 16, UTF-16 (a code point above U+FFFF as a surrogate pair,
// never split). Malformed sequences become U+FFFD. Stops when out is full.
Coded utf8_to_wide(const unsigned char* in, size_t n, wchar_t* out, size_t room, size_t& written);

// Narrow path for the kernel (UTF-8) from a wide path.
std::string path_to_utf8(const wchar_t* path);
// Wide name from a UTF-8 name, cut to room - 1 elements and terminated.
void utf8_to_name(const char* name, wchar_t* out, size_t room);

// --- Code pages (convert.cpp) --------------------------------------------

constexpr int kCodePageAnsi = 0;
constexpr int kCodePageUtf8 = 65001;

// --- Hex dump (chain.cpp) -------------------------------------------------

// The dump of [begin, end) with addresses counted from `address`; the caller
// frees it with delete[].
char* hex_dump(const unsigned char* begin, const unsigned char* end, uintptr_t address);

// --- Trace (trace.cpp) ----------------------------------------------------

// Where debugger output goes; tests replace it. Null restores the default.
using DebugOutput = void (*)(const wchar_t* text);
void set_debug_output(DebugOutput output);
// Clears the trace setting as if it had never been used.
void reset_trace();

// --- Files (fs.cpp) ----------------------------------------------------------

// Formats a temporary file name as at_fs_tmpfile does, for a given process
// id and counter. Returns the length, or -1 when the name had to be cut.
int format_tmp_name(wchar_t* name, const wchar_t* folder, const wchar_t* prefix, unsigned long pid,
                    unsigned long counter);

} // namespace mtgutil
