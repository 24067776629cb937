// Code-page conversion: UTF-8 through the library's own coder, every other
// code page through the system's conversion functions; the string class's
// assignment function.
#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include <windows.h>

#include <mtgutil/convert.h>

#include "internal.h"

namespace mtgutil {
namespace {

enum class Conv { Done, OutOfRoom, Failed };

#if __has_include(<win32/text.h>)
#define MTGUTIL_SYSTEM_CODE_PAGES 1
#endif

// Multibyte text of n bytes (n counted, a NUL included when the caller
// counted it) into wide text.
Conv to_wide(int codePage, const char* in, size_t n, wchar_t* out, size_t room, size_t& written) {
    written = 0;
    if (codePage == kCodePageUtf8)
        return utf8_to_wide(reinterpret_cast<const unsigned char*>(in), n, out, room, written) == Coded::Done
                   ? Conv::Done
                   : Conv::OutOfRoom;
#ifdef MTGUTIL_SYSTEM_CODE_PAGES
    int r = MultiByteToWideChar(static_cast<UINT>(codePage), 0, in, static_cast<int>(n), out, static_cast<int>(room));
    if (r > 0) {
        written = static_cast<size_t>(r);
        return Conv::Done;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Conv::Failed;
    // Fill the buffer with as much as fits, character by character.
    size_t i = 0;
    while (i < n && written < room) {
        int step = 1;
        // A lead byte of a double-byte code page takes its trail byte along.
        int got = 0;
        for (; step <= 4 && i + step <= n; ++step) {
            got = MultiByteToWideChar(static_cast<UINT>(codePage), 0, in + i, step, out + written,
                                      static_cast<int>(room - written));
            if (got > 0) break;
        }
        if (got <= 0) break;
        written += static_cast<size_t>(got);
        i += static_cast<size_t>(step);
    }
    return Conv::OutOfRoom;
#else
    // Until the system's tables are available: US-ASCII and ISO-8859-1 (also
    // taken for the ANSI code page).
    if (codePage != kCodePageAnsi && codePage != 20127 && codePage != 28591 && codePage != 1252) return Conv::Failed;
    size_t count = n < room ? n : room;
    for (size_t i = 0; i < count; ++i) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        out[i] = (codePage == 20127 && b >= 0x80) ? L'\xFFFD' : static_cast<wchar_t>(b);
    }
    written = count;
    return count == n ? Conv::Done : Conv::OutOfRoom;
#endif
}

Conv from_wide(int codePage, const wchar_t* in, size_t n, char* out, size_t room, size_t& written) {
    written = 0;
    if (codePage == kCodePageUtf8)
        return utf8_from_wide(in, n, out, room, written) == Coded::Done ? Conv::Done : Conv::OutOfRoom;
#ifdef MTGUTIL_SYSTEM_CODE_PAGES
    int r = WideCharToMultiByte(static_cast<UINT>(codePage), 0, in, static_cast<int>(n), out, static_cast<int>(room),
                                nullptr, nullptr);
    if (r > 0) {
        written = static_cast<size_t>(r);
        return Conv::Done;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Conv::Failed;
    size_t i = 0;
    while (i < n && written < room) {
        int got = WideCharToMultiByte(static_cast<UINT>(codePage), 0, in + i, 1, out + written,
                                      static_cast<int>(room - written), nullptr, nullptr);
        if (got <= 0) break;
        written += static_cast<size_t>(got);
        ++i;
    }
    return Conv::OutOfRoom;
#else
    if (codePage != kCodePageAnsi && codePage != 20127 && codePage != 28591 && codePage != 1252) return Conv::Failed;
    char32_t limit = codePage == 20127 ? 0x80 : 0x100;
    size_t count = n < room ? n : room;
    for (size_t i = 0; i < count; ++i) {
        char32_t c = static_cast<char32_t>(in[i]);
        out[i] = c < limit ? static_cast<char>(c) : '?';
    }
    written = count;
    return count == n ? Conv::Done : Conv::OutOfRoom;
#endif
}

// The length the caller means: AT_NUL_TERMINATED counts the NUL too; 0 and
// anything beyond INT_MAX are refused, as the system refuses them.
template <class T>
bool input_length(const T* in, unsigned int inLength, size_t& n) {
    if (!in) return false;
    if (inLength == AT_NUL_TERMINATED) {
        n = std::char_traits<T>::length(in) + 1;
        return true;
    }
    if (inLength == 0 || inLength > INT_MAX) return false;
    n = inLength;
    return true;
}

template <class In, class Out, class Fn>
unsigned int convert(Fn fn, int codePage, Out* out, unsigned int outLength, unsigned int cap, const In* in,
                     unsigned int inLength) {
    if (outLength == 0 || !out) return 0;
    if (outLength > cap) outLength = cap;
    size_t n;
    if (!input_length(in, inLength, n)) return 0;
    size_t written = 0;
    switch (fn(codePage, in, n, out, outLength, written)) {
        case Conv::Done:
            if (written == 0) return 0;
            return static_cast<unsigned int>(written - (out[written - 1] == 0 ? 1 : 0));
        case Conv::Failed:
            return 0;
        case Conv::OutOfRoom:
            break;
    }
    // Too small a buffer: clear it, fill it with as much as fits and give
    // the length up to the first NUL.
    std::memset(out, 0, sizeof(Out) * outLength);
    fn(codePage, in, n, out, outLength, written);
    size_t length = 0;
    while (length < outLength && out[length] != 0) ++length;
    return static_cast<unsigned int>(length);
}

}  // namespace
}  // namespace mtgutil

using namespace mtgutil;

unsigned int at_str_convert(int codePage, wchar_t* out, unsigned int outLength, const char* in,
                            unsigned int inLength) {
    return convert(to_wide, codePage, out, outLength, 0x3FFFFFFFu, in, inLength);
}

unsigned int at_str_convert(int codePage, char* out, unsigned int outLength, const wchar_t* in,
                            unsigned int inLength) {
    return convert(from_wide, codePage, out, outLength, 0x7FFFFFFFu, in, inLength);
}

unsigned int at_str_convert(int toCodePage, char* out, unsigned int outLength, int fromCodePage, const char* in,
                            unsigned int inLength) {
    if (!in || inLength == 0 || inLength == AT_NUL_TERMINATED || inLength > INT_MAX) return 0;
    std::wstring wide(inLength, L'\0');
    unsigned int units = at_str_convert(fromCodePage, wide.data(), inLength, in, inLength);
    if (units == 0) return 0;
    return at_str_convert(toCodePage, out, outLength, wide.data(), units);
}

namespace AT {
namespace {

template <class T>
bool source_length(const T* source, unsigned int& length) {
    if (!source || length == 0) return false;
    if (length == AT_NUL_TERMINATED) length = static_cast<unsigned int>(std::char_traits<T>::length(source));
    return length != 0;
}

template <class T>
void set_same(std::basic_string<T>& s, unsigned int position, const T* source, unsigned int length) {
    if (!source_length(source, length)) return;
    // The source may lie inside the string itself.
    std::basic_string<T> copy(source, length);
    s.resize(static_cast<size_t>(position) + length);
    std::char_traits<T>::copy(s.data() + position, copy.data(), length);
}

}  // namespace

void _cstring_set(CStringT<char>& s, unsigned int position, const char* source, unsigned int length) {
    set_same(s.str(), position, source, length);
}

void _cstring_set(CStringT<wchar_t>& s, unsigned int position, const wchar_t* source, unsigned int length) {
    set_same(s.str(), position, source, length);
}

void _cstring_set(CStringT<char>& s, unsigned int position, const wchar_t* source, unsigned int length) {
    if (!source_length(source, length)) return;
    std::wstring copy(source, length);
    // Room for UTF-8: up to four bytes per element.
    size_t room = 4 * static_cast<size_t>(length);
    if (room > 0x7FFFFFFFu) room = 0x7FFFFFFFu;
    std::string& str = s.str();
    str.resize(position + room);
    unsigned int produced = at_str_convert(kCodePageAnsi, str.data() + position, static_cast<unsigned int>(room),
                                           copy.data(), length);
    str.resize(position + static_cast<size_t>(produced));
}

void _cstring_set(CStringT<wchar_t>& s, unsigned int position, const char* source, unsigned int length) {
    if (!source_length(source, length)) return;
    std::string copy(source, length);
    std::wstring& str = s.str();
    str.resize(static_cast<size_t>(position) + length);
    unsigned int produced = at_str_convert(kCodePageAnsi, str.data() + position, length, copy.data(), length);
    str.resize(position + static_cast<size_t>(produced));
}

}  // namespace AT
