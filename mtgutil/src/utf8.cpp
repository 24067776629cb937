// The library's own UTF-8 coder: the fast exact path behind code page 65001
// and the strict converter at_rstr_convert.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <mtgutil/convert.h>

#include "internal.h"

namespace mtgutil {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool is_high_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
inline bool is_low_surrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Reads one character of wide text: a code point, or a UTF-16 surrogate pair
// held in two elements. Sets `valid` false for a lone surrogate or a value
// beyond U+10FFFF.
inline char32_t read_wide(const wchar_t* in, size_t n, size_t& i, bool& valid) {
    char32_t c = static_cast<char32_t>(in[i++]);
    valid = true;
    if (c < 0xD800)
        return c;
    if (is_high_surrogate(c) && i < n && is_low_surrogate(static_cast<char32_t>(in[i]))) {
        char32_t low = static_cast<char32_t>(in[i++]);
        return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    if (is_high_surrogate(c) || is_low_surrogate(c) || c > 0x10FFFF)
        valid = false;
    return c;
}

inline size_t utf8_length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline char* put_utf8(char* p, char32_t c) {
    if (c < 0x80) {
        *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return p;
}

// Wide text is 32-bit code points where wchar_t has 32 bits (Linux) and
// UTF-16 where it has 16 (Windows): a code point above U+FFFF takes two
// elements there, a surrogate pair.
static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4, "wide elements are 16 or 32 bits");
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// Elements a code point takes in wide text.
inline size_t wide_length(char32_t c) {
    return kWideIsUtf16 && c >= 0x10000 ? 2 : 1;
}

// Writes the code point at out[o], o advanced past it.
inline void put_wide(wchar_t* out, size_t& o, char32_t c) {
    if (kWideIsUtf16 && c >= 0x10000) {
        out[o++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        out[o++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        out[o++] = static_cast<wchar_t>(c);
    }
}

// Copies a run of ASCII elements 16 at a time; returns how many it copied.
inline size_t ascii_from_wide(const wchar_t* in, size_t n, char* out) {
    size_t i = 0;
#if defined(__SSE2__)
    if constexpr (kWideIsUtf16) {
        const __m128i high = _mm_set1_epi16(static_cast<short>(~0x7F));
        while (i + 16 <= n) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
            __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
            i += 16;
        }
    } else {
        const __m128i high = _mm_set1_epi32(~0x7F);
        while (i + 16 <= n) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
            __m128i any =
                _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), high);
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF)
                break;
            __m128i ab = _mm_packs_epi32(a, b);
            __m128i cd = _mm_packs_epi32(c, d);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(ab, cd));
            i += 16;
        }
    }
#endif
    while (i < n && static_cast<char32_t>(in[i]) < 0x80) {
        out[i] = static_cast<char>(in[i]);
        ++i;
    }
    return i;
}

// Widens a run of ASCII bytes 16 at a time; returns how many it copied.
inline size_t ascii_to_wide(const unsigned char* in, size_t n, wchar_t* out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(v) != 0)
            break;
        __m128i lo = _mm_unpacklo_epi8(v, zero);
        __m128i hi = _mm_unpackhi_epi8(v, zero);
        if constexpr (kWideIsUtf16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), hi);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4),
                             _mm_unpackhi_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                             _mm_unpacklo_epi16(hi, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 12),
                             _mm_unpackhi_epi16(hi, zero));
        }
        i += 16;
    }
#endif
    while (i < n && in[i] < 0x80) {
        out[i] = in[i];
        ++i;
    }
    return i;
}

// Decodes one UTF-8 sequence starting at in[i] (in[i] >= 0x80). Returns the
// code point and its length; for a malformed sequence `valid` is false and
// the length is that of its maximal well-formed prefix (at least 1), as the
// Unicode standard recommends for replacement.
inline char32_t read_utf8(const unsigned char* in, size_t n, size_t i, size_t& length,
                          bool& valid) {
    unsigned char lead = in[i];
    valid = false;
    length = 1;
    size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
        if (lead == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (lead == 0xED)
            hi = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
        if (lead == 0xF0)
            lo = 0x90; // no overlong forms
        else if (lead == 0xF4)
            hi = 0x8F; // nothing beyond U+10FFFF
    } else {
        return kReplacement;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= n)
            return kReplacement;
        unsigned char b = in[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80)
            return kReplacement;
        c = (c << 6) | (b & 0x3F);
        length = k + 1;
    }
    valid = true;
    return c;
}

} // namespace

Coded utf8_from_wide(const wchar_t* in, size_t n, char* out, size_t room, size_t& written) {
    char* p = out;
    size_t i = 0;
    // With four bytes of room per element nothing can run out: no checks.
    if (room / 4 >= n) {
        while (i < n) {
            size_t run = ascii_from_wide(in + i, n - i, p);
            i += run;
            p += run;
            while (i < n && static_cast<char32_t>(in[i]) >= 0x80) {
                bool valid;
                char32_t c = read_wide(in, n, i, valid);
                p = put_utf8(p, valid ? c : kReplacement);
            }
        }
        written = static_cast<size_t>(p - out);
        return Coded::Done;
    }
    char* stop = out + room;
    while (i < n) {
        size_t left = static_cast<size_t>(stop - p);
        size_t run = ascii_from_wide(in + i, n - i < left ? n - i : left, p);
        i += run;
        p += run;
        if (i == n)
            break;
        size_t at = i;
        bool valid;
        char32_t c = read_wide(in, n, i, valid);
        if (!valid)
            c = kReplacement;
        if (static_cast<size_t>(stop - p) < utf8_length(c)) {
            i = at;
            written = static_cast<size_t>(p - out);
            return Coded::OutOfRoom;
        }
        p = put_utf8(p, c);
    }
    written = static_cast<size_t>(p - out);
    return Coded::Done;
}

Coded utf8_to_wide(const unsigned char* in, size_t n, wchar_t* out, size_t room, size_t& written) {
    size_t i = 0, o = 0;
    while (i < n) {
        if (o == room) {
            written = o;
            return Coded::OutOfRoom;
        }
        size_t limit = n - i < room - o ? n - i : room - o;
        size_t run = ascii_to_wide(in + i, limit, out + o);
        i += run;
        o += run;
        if (i == n || o == room)
            continue;
        size_t length;
        bool valid;
        char32_t c = read_utf8(in, n, i, length, valid);
        // A surrogate pair is never split: it waits for room for both halves.
        if (room - o < wide_length(c)) {
            written = o;
            return Coded::OutOfRoom;
        }
        put_wide(out, o, c);
        i += length;
    }
    written = o;
    return Coded::Done;
}

std::string path_to_utf8(const wchar_t* path) {
    std::string out;
    if (!path)
        return out;
    size_t n = std::wcslen(path);
    out.resize(4 * n);
    size_t written = 0;
    utf8_from_wide(path, n, out.data(), out.size(), written);
    out.resize(written);
    return out;
}

void utf8_to_name(const char* name, wchar_t* out, size_t room) {
    if (room == 0)
        return;
    size_t written = 0;
    utf8_to_wide(reinterpret_cast<const unsigned char*>(name), std::strlen(name), out, room - 1,
                 written);
    out[written] = 0;
}

} // namespace mtgutil

using mtgutil::Coded;

unsigned int at_rstr_convert(unsigned char* out, unsigned int outLength, const wchar_t* in,
                             unsigned int inLength) {
    if (!in || !out)
        return 0;
    size_t n = inLength;
    if (inLength == AT_NUL_TERMINATED)
        n = std::wcslen(in);
    unsigned char* p = out;
    unsigned char* stop = out + outLength;
    size_t i = 0;
    while (i < n) {
        // A NUL ends the text wherever it stands.
        if (in[i] == 0)
            break;
        size_t at = i;
        bool valid;
        char32_t c = mtgutil::read_wide(in, n, i, valid);
        if (!valid)
            c = mtgutil::kReplacement;
        if (static_cast<size_t>(stop - p) < mtgutil::utf8_length(c)) {
            i = at;
            break;
        }
        p = reinterpret_cast<unsigned char*>(mtgutil::put_utf8(reinterpret_cast<char*>(p), c));
    }
    return static_cast<unsigned int>(p - out);
}

unsigned int at_rstr_convert(wchar_t* out, unsigned int outLength, const unsigned char* in,
                             unsigned int inLength) {
    if (!in || !out)
        return 0;
    size_t n = inLength;
    if (inLength == AT_NUL_TERMINATED)
        n = std::strlen(reinterpret_cast<const char*>(in));
    size_t i = 0, o = 0;
    while (i < n && o < outLength) {
        unsigned char lead = in[i];
        if (lead == 0)
            break;
        if (lead < 0x80) {
            out[o++] = lead;
            ++i;
            continue;
        }
        size_t length;
        bool valid;
        char32_t c = mtgutil::read_utf8(in, n, i, length, valid);
        // A malformed or cut sequence ends the conversion before its lead,
        // and so does a surrogate pair without room for both halves.
        if (!valid || outLength - o < mtgutil::wide_length(c))
            break;
        mtgutil::put_wide(out, o, c);
        i += length;
    }
    return static_cast<unsigned int>(o);
}
