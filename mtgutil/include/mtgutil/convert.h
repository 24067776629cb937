// Code-page conversion between multibyte text and wide text, the library's
// own UTF-8 coder, and the string class with its assignment function.
#pragma once

#include <string>

#include <mtgutil/export.h>

// An input length of AT_NUL_TERMINATED means: up to and including the NUL.
#define AT_NUL_TERMINATED 0xFFFFFFFFu

// Multibyte text in codePage to wide text.
MTGUTIL_API unsigned int at_str_convert(int codePage, wchar_t* out, unsigned int outLength,
                                        const char* in, unsigned int inLength);
// Wide text to multibyte text in codePage.
MTGUTIL_API unsigned int at_str_convert(int codePage, char* out, unsigned int outLength,
                                        const wchar_t* in, unsigned int inLength);
// Multibyte text from one code page to another.
MTGUTIL_API unsigned int at_str_convert(int toCodePage, char* out, unsigned int outLength,
                                        int fromCodePage, const char* in, unsigned int inLength);

// Wide text to UTF-8 (result in bytes) and back (result in wide elements,
// UTF-16 where wchar_t has 16 bits); both stop at the first element that
// does not fit or is malformed, and never split a surrogate pair.
MTGUTIL_API unsigned int at_rstr_convert(unsigned char* out, unsigned int outLength,
                                         const wchar_t* in, unsigned int inLength);
MTGUTIL_API unsigned int at_rstr_convert(wchar_t* out, unsigned int outLength,
                                         const unsigned char* in, unsigned int inLength);

namespace AT {

// The library's string: a std::basic_string and nothing else, so it has
// that class's layout and passes by reference between modules that share
// the run time.
template <class T> class CStringT {
public:
    CStringT() = default;
    CStringT(const T* text) {
        if (text)
            m_str = text;
    }
    CStringT(const std::basic_string<T>& text) : m_str(text) {}

    const T* GetString() const { return m_str.c_str(); }
    operator const T*() const { return m_str.c_str(); }
    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    std::basic_string<T>& str() { return m_str; }
    const std::basic_string<T>& str() const { return m_str; }

private:
    std::basic_string<T> m_str;
};

using CStringA = CStringT<char>;
using CStringW = CStringT<wchar_t>;

// A view of text it does not own: begin, then one past the last element.
template <class T> struct CStrRangeT {
    const T* begin;
    const T* end;
    unsigned int length() const { return static_cast<unsigned int>(end - begin); }
};

// Replaces what stands at position and beyond with length elements of
// source (AT_NUL_TERMINATED: up to its NUL), converting between widths
// through the ANSI code page.
MTGUTIL_API void _cstring_set(CStringT<char>& s, unsigned int position, const char* source,
                              unsigned int length);
MTGUTIL_API void _cstring_set(CStringT<char>& s, unsigned int position, const wchar_t* source,
                              unsigned int length);
MTGUTIL_API void _cstring_set(CStringT<wchar_t>& s, unsigned int position, const char* source,
                              unsigned int length);
MTGUTIL_API void _cstring_set(CStringT<wchar_t>& s, unsigned int position, const wchar_t* source,
                              unsigned int length);

} // namespace AT
