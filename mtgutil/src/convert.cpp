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

// Done: all input converted; OutOfRoom: out holds only the leading part that fitted; Failed:
// nothing usable.
enum class Conv { Done, OutOfRoom, Failed };

// Multibyte text of n bytes (a NUL included when the caller counted it) into
// wide text.
Conv to_wide(int codePage, const char* in, size_t n, wchar_t* out, size_t room, size_t& written) {
    written = 0;
    // Any outcome of the library's UTF-8 coder other than Done, malformed input included, is
    // reported as OutOfRoom, so convert then takes its partial-result path.
    if (codePage == kCodePageUtf8)
        return utf8_to_wide(reinterpret_cast<const unsigned char*>(in), n, out, room, written) ==
                       Coded::Done
                   ? Conv::Done
                   : Conv::OutOfRoom;
    UINT cp = static_cast<UINT>(codePage);
    // When the caller counted the NUL in n, the system converts it and writes it too.
    int r = MultiByteToWideChar(cp, 0, in, static_cast<int>(n), out, static_cast<int>(room));
    if (r > 0) {
        written = static_cast<size_t>(r);
        return Conv::Done;
    }
    // Only a buffer that is too small earns a partial result; any other error gives Failed.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Conv::Failed;
    // As much as fits: one wide element is one character.
    int need = MultiByteToWideChar(cp, 0, in, static_cast<int>(n), nullptr, 0);
    if (need <= 0)
        return Conv::Failed;
    // The whole text is converted into a temporary of the measured size, and then as many leading
    // elements as out holds are copied.
    std::wstring all(static_cast<size_t>(need), L'\0');
    MultiByteToWideChar(cp, 0, in, static_cast<int>(n), all.data(), need);
    written = room < all.size() ? room : all.size();
    std::wmemcpy(out, all.data(), written);
    return Conv::OutOfRoom;
}

Conv from_wide(int codePage, const wchar_t* in, size_t n, char* out, size_t room, size_t& written) {
    written = 0;
    if (codePage == kCodePageUtf8)
        return utf8_from_wide(in, n, out, room, written) == Coded::Done ? Conv::Done
                                                                        : Conv::OutOfRoom;
    UINT cp = static_cast<UINT>(codePage);
    int r = WideCharToMultiByte(cp, 0, in, static_cast<int>(n), out, static_cast<int>(room),
                                nullptr, nullptr);
    if (r > 0) {
        written = static_cast<size_t>(r);
        return Conv::Done;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Conv::Failed;
    // As much as fits, character by character (a surrogate pair held in two
    // elements is one character).
    for (size_t i = 0; i < n;) {
        // A high surrogate followed by a low one is converted as one unit of two elements, e.g.
        // 0xD83D then 0xDE00.
        int units = (i + 1 < n && in[i] >= 0xD800 && in[i] <= 0xDBFF && in[i + 1] >= 0xDC00 &&
                     in[i + 1] <= 0xDFFF)
                        ? 2
                        : 1;
        char bytes[16];
        int got = WideCharToMultiByte(cp, 0, in + i, units, bytes, sizeof bytes, nullptr, nullptr);
        // The loop stops at the first character whose bytes do not all fit or whose conversion
        // fails, so a multibyte character is never cut in two.
        if (got <= 0 || static_cast<size_t>(got) > room - written)
            break;
        std::memcpy(out + written, bytes, static_cast<size_t>(got));
        written += static_cast<size_t>(got);
        i += static_cast<size_t>(units);
    }
    return Conv::OutOfRoom;
}

// The length the caller means: AT_NUL_TERMINATED counts the NUL too; 0 and
// anything beyond INT_MAX are refused, as the system refuses them.
template <class T> bool input_length(const T* in, unsigned int inLength, size_t& n) {
    if (!in)
        return false;
    // Example: "ab" with AT_NUL_TERMINATED gives n = 3.
    if (inLength == AT_NUL_TERMINATED) {
        n = std::char_traits<T>::length(in) + 1;
        return true;
    }
    if (inLength == 0 || inLength > INT_MAX)
        return false;
    n = inLength;
    return true;
}

// The shared driver: cap, chosen by each caller, limits outLength for that direction.
template <class In, class Out, class Fn>
unsigned int convert(Fn fn, int codePage, Out* out, unsigned int outLength, unsigned int cap,
                     const In* in, unsigned int inLength) {
    if (outLength == 0 || !out)
        return 0;
    if (outLength > cap)
        outLength = cap;
    size_t n;
    if (!input_length(in, inLength, n))
        return 0;
    size_t written = 0;
    switch (fn(codePage, in, n, out, outLength, written)) {
    case Conv::Done:
        if (written == 0)
            return 0;
        // A trailing NUL is not counted: "ab" with AT_NUL_TERMINATED writes 3 elements and returns
        // 2.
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
    // The length is the count before the first NUL, or outLength when the buffer is full.
    while (length < outLength && out[length] != 0)
        ++length;
    return static_cast<unsigned int>(length);
}

} // namespace
} // namespace mtgutil

using namespace mtgutil;

unsigned int at_str_convert(int codePage, wchar_t* out, unsigned int outLength, const char* in,
                            unsigned int inLength) {
    return convert(to_wide, codePage, out, outLength, 0x3FFFFFFFu, in, inLength);
}

unsigned int at_str_convert(int codePage, char* out, unsigned int outLength, const wchar_t* in,
                            unsigned int inLength) {
    return convert(from_wide, codePage, out, outLength, 0x7FFFFFFFu, in, inLength);
}

// The conversion goes through wide text, and the wide buffer gets one element per input byte.
// Because the input length must be counted, AT_NUL_TERMINATED is refused here.
unsigned int at_str_convert(int toCodePage, char* out, unsigned int outLength, int fromCodePage,
                            const char* in, unsigned int inLength) {
    if (!in || inLength == 0 || inLength == AT_NUL_TERMINATED || inLength > INT_MAX)
        return 0;
    std::wstring wide(inLength, L'\0');
    unsigned int units = at_str_convert(fromCodePage, wide.data(), inLength, in, inLength);
    // A failure, or nothing converted, ends here with 0.
    if (units == 0)
        return 0;
    return at_str_convert(toCodePage, out, outLength, wide.data(), units);
}

namespace AT {
namespace {

// Resolves AT_NUL_TERMINATED to the length without the NUL. For a null, zero-length or empty
// source it returns false, and every _cstring_set overload then leaves the string untouched.
template <class T> bool source_length(const T* source, unsigned int& length) {
    if (!source || length == 0)
        return false;
    if (length == AT_NUL_TERMINATED)
        length = static_cast<unsigned int>(std::char_traits<T>::length(source));
    return length != 0;
}

// The string keeps its first position elements and ends with the source: "hello", position 2 and
// "XY" give "heXY". A position beyond the end pads the gap with NUL elements through resize.
template <class T>
void set_same(std::basic_string<T>& s, unsigned int position, const T* source,
              unsigned int length) {
    if (!source_length(source, length))
        return;
    // The source may lie inside the string itself.
    std::basic_string<T> copy(source, length);
    // resize may reallocate and move the string's storage, so the source is copied before it; a
    // shorter result truncates the string.
    s.resize(static_cast<size_t>(position) + length);
    std::char_traits<T>::copy(s.data() + position, copy.data(), length);
}

} // namespace

void _cstring_set(CStringT<char>& s, unsigned int position, const char* source,
                  unsigned int length) {
    set_same(s.str(), position, source, length);
}

void _cstring_set(CStringT<wchar_t>& s, unsigned int position, const wchar_t* source,
                  unsigned int length) {
    set_same(s.str(), position, source, length);
}

// The string is grown generously, filled through the ANSI code page and then cut back to what was
// produced. A failed conversion therefore leaves only the first position characters.
void _cstring_set(CStringT<char>& s, unsigned int position, const wchar_t* source,
                  unsigned int length) {
    if (!source_length(source, length))
        return;
    std::wstring copy(source, length);
    // Room for UTF-8: up to four bytes per element.
    size_t room = 4 * static_cast<size_t>(length);
    if (room > 0x7FFFFFFFu)
        room = 0x7FFFFFFFu;
    std::string& str = s.str();
    str.resize(position + room);
    unsigned int produced = at_str_convert(kCodePageAnsi, str.data() + position,
                                           static_cast<unsigned int>(room), copy.data(), length);
    str.resize(position + static_cast<size_t>(produced));
}

// The room given is one wide element per source byte; as in the narrow case, the string is cut
// back to the number of elements produced, so a failed conversion leaves only the first position
// elements.
void _cstring_set(CStringT<wchar_t>& s, unsigned int position, const char* source,
                  unsigned int length) {
    if (!source_length(source, length))
        return;
    std::string copy(source, length);
    std::wstring& str = s.str();
    str.resize(static_cast<size_t>(position) + length);
    unsigned int produced =
        at_str_convert(kCodePageAnsi, str.data() + position, length, copy.data(), length);
    str.resize(position + static_cast<size_t>(produced));
}

} // namespace AT
