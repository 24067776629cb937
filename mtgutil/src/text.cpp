// Searching, ASCII case changes, bounded copying and wildcard lists, for
// narrow and wide text.
#include <mtgutil/text.h>

#include <cctype>
#include <cstdint>
#include <cwctype>

#include "internal.h"

namespace {

// Goes through the C library, so letters beyond ASCII fold by the current locale. The cast to
// unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
inline char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
inline wchar_t lower(wchar_t c) {
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

using mtgutil::end_or_highest;

// The length of a text that ends at `end` or at its NUL.
template <class C> size_t text_length(const C* begin, const C* end) {
    const C* p = begin;
    while (p < end && *p)
        ++p;
    return static_cast<size_t>(p - begin);
}

// Stops at the NUL or after max elements, whichever comes first, and never reads text[max].
template <class C> size_t bounded_length(const C* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n])
        ++n;
    return n;
}

// --- On a pointer and a length --------------------------------------------

template <class C> unsigned int rstr_chr(const C* text, unsigned int length, C ch, bool fold) {
    // Returns the index of the first match, or length when there is none, the text is null or a
    // NUL comes first. With fold only the text element is lowered, and ch is compared as given.
    if (!text)
        return length;
    for (unsigned int i = 0; i < length && text[i]; ++i)
        if ((fold ? lower(text[i]) : text[i]) == ch)
            return i;
    return length;
}

// A null or empty pattern matches at 0. Both text and pattern end at their NUL or their given
// length. Example: "Hello" with "LL" and fold matches at index 2.
template <class C>
unsigned int rstr_str(const C* text, unsigned int length, const C* pattern,
                      unsigned int patternLength, bool fold) {
    if (!pattern || patternLength == 0)
        return 0;
    size_t m = bounded_length(pattern, patternLength);
    if (m == 0)
        return 0;
    if (!text)
        return length;
    size_t n = bounded_length(text, length);
    // Writing the test as i + m <= n keeps it from wrapping when the pattern is longer than the
    // text.
    for (size_t i = 0; i + m <= n; ++i) {
        size_t k = 0;
        if (fold)
            while (k < m && lower(text[i + k]) == lower(pattern[k]))
                ++k;
        else
            while (k < m && text[i + k] == pattern[k])
                ++k;
        if (k == m)
            return static_cast<unsigned int>(i);
    }
    return length;
}

// --- On a begin and an end pointer ------------------------------------------

// The first (or, with `last`, the last) element whose lower case equals
// ch's lower case.
template <class C> const C* find_folded(const C* begin, const C* end, C ch, bool last) {
    // Scans up to end or the first NUL. With last the scan goes on and keeps the latest hit, so
    // "aBcb" searched for 'B' gives the element at index 3. Returns null when nothing matches.
    if (!begin)
        return nullptr;
    end = end_or_highest(end);
    C want = lower(ch);
    const C* found = nullptr;
    for (const C* p = begin; p < end && *p; ++p) {
        if (lower(*p) != want)
            continue;
        found = p;
        if (!last)
            break;
    }
    return found;
}

// Reads exactly n elements of both texts. Callers guarantee that each has n elements before its
// end.
template <class C> bool equal_folded(const C* a, const C* b, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (lower(a[k]) != lower(b[k]))
            return false;
    return true;
}

// An empty pattern matches at begin. The pattern is measured to its NUL, while the text stops at
// end or at its NUL.
template <class C> const C* stri(const C* begin, const C* end, const C* pattern) {
    if (!begin)
        return nullptr;
    if (!pattern || !*pattern)
        return begin;
    size_t m = std::char_traits<C>::length(pattern);
    size_t n = text_length(begin, end_or_highest(end));
    for (size_t i = 0; i + m <= n; ++i)
        if (equal_folded(begin + i, pattern, m))
            return begin + i;
    return nullptr;
}

// An empty pattern matches at the end of the text. The loop runs i from n - m down to 0: for n = 5
// and m = 2 the first test is at 3, because i starts at 4 and is decremented in the condition.
template <class C> const C* rstri(const C* begin, const C* end, const C* pattern) {
    if (!begin)
        return nullptr;
    size_t n = text_length(begin, end_or_highest(end));
    if (!pattern || !*pattern)
        return begin + n;
    size_t m = std::char_traits<C>::length(pattern);
    if (m > n)
        return nullptr;
    for (size_t i = n - m + 1; i-- > 0;)
        if (equal_folded(begin + i, pattern, m))
            return begin + i;
    return nullptr;
}

// Only the 26 code units from `from` through from + 25 are shifted by to - from. For 'a' or 'A'
// these are the ASCII letters; every other value, including accented letters, is left alone.
template <class C> void change_case(C* begin, C* end, C from, C to) {
    if (!begin)
        return;
    // end_or_highest yields a const pointer, but these elements are written.
    C* stop = const_cast<C*>(end_or_highest<C>(end));
    for (C* p = begin; p < stop && *p; ++p)
        if (*p >= from && *p <= from + 25)
            *p = static_cast<C>(*p - from + to);
}

// --- Copying ----------------------------------------------------------------

template <class C>
int ncpy(C* destination, int destinationSize, const C* source, int sourceLength) {
    // Copies at most destinationSize - 1 elements, stops at the source's NUL and always
    // terminates. A negative sourceLength means "up to the NUL", and a null source gives an empty
    // result. Returns the count copied: size 4 with "hello" gives "hel" and 3.
    if (!destination || destinationSize <= 0)
        return 0;
    int room = destinationSize - 1;
    int limit = sourceLength < 0 || sourceLength > room ? room : sourceLength;
    int i = 0;
    if (source)
        for (; i < limit && source[i]; ++i)
            destination[i] = source[i];
    destination[i] = 0;
    return i;
}

template <class C>
int ncat(C* destination, int destinationSize, const C* source, int sourceLength) {
    if (!destination || destinationSize <= 0)
        return 0;
    // The existing length is bounded by size - 1, so an unterminated buffer counts as full and
    // only gets a NUL in its last slot. Returns the total length: "ab" in 5 elements plus "xyz"
    // gives "abxy" and 4.
    int length =
        static_cast<int>(bounded_length(destination, static_cast<size_t>(destinationSize - 1)));
    return length + ncpy(destination + length, destinationSize - length, source, sourceLength);
}

// --- Wildcard lists -----------------------------------------------------------

// Matches text against one pattern that ends at its NUL or at the
// delimiter. Iterative: on a mismatch it goes back only to the last '*',
// which gives the same answers as trying every split, in O(n * m) at worst.
template <class C> bool match_one(const C* text, const C* pattern, C delimiter, bool fold) {
    // A delimiter ends the pattern, so it can never be matched literally.
    auto at_end = [delimiter](const C* p) { return *p == 0 || *p == delimiter; };
    auto fetch = [fold](C c) { return fold ? lower(c) : c; };
    const C* star = nullptr;   // the pattern just past the last '*'
    const C* resume = nullptr; // where the text resumes after that '*'
    const C* t = text;
    const C* p = pattern;
    for (;;) {
        if (!at_end(p) && *p == '*') {
            star = ++p;
            resume = t;
            continue;
        }
        // Trailing stars have already been consumed by the branch above, so "ab*" matches "ab".
        if (*t == 0) {
            if (at_end(p))
                return true;
        } else if (!at_end(p) && (*p == '?' || fetch(*p) == fetch(*t))) {
            ++t;
            ++p;
            continue;
        }
        // Mismatch: let the last '*' swallow one more character.
        if (!star || *resume == 0)
            return false;
        // Example "abcb" against "*b": the first try ends with the pattern done at "cb", and after
        // two retries 'b' meets the end of both, which gives true.
        t = ++resume;
        p = star;
    }
}

// Returns 1 as soon as any pattern in the list matches the whole text, and 0 otherwise. An empty
// pattern between two delimiters matches only empty text. For example, "a.txt" against
// "*.doc;*.txt" with ';' fails on the first pattern and matches the second.
template <class C> int match(const C* text, const C* patternList, C delimiter, int caseSensitive) {
    if (!text || !patternList)
        return 0;
    bool fold = !caseSensitive;
    // The list is compared lower-cased, the delimiter as given.
    auto is_delimiter = [&](C c) { return (fold ? lower(c) : c) == delimiter; };
    const C* p = patternList;
    for (;;) {
        // Work on a pattern that ends at the delimiter as the list is read.
        const C* q = p;
        while (*q && !is_delimiter(*q))
            ++q;
        // The element actually found in the list is passed as the delimiter, so match_one stops on
        // it even if it differs in case from the given delimiter.
        if (match_one(text, p, *q ? *q : C(0), fold))
            return 1;
        if (!*q)
            return 0;
        p = q + 1;
    }
}

} // namespace

// The variants ending in i fold case through lower; the others compare exactly.
unsigned int at_rstr_chr(const char* t, unsigned int n, char ch) {
    return rstr_chr(t, n, ch, false);
}
unsigned int at_rstr_chr(const wchar_t* t, unsigned int n, wchar_t ch) {
    return rstr_chr(t, n, ch, false);
}
unsigned int at_rstr_chri(const char* t, unsigned int n, char ch) {
    return rstr_chr(t, n, ch, true);
}
unsigned int at_rstr_chri(const wchar_t* t, unsigned int n, wchar_t ch) {
    return rstr_chr(t, n, ch, true);
}
unsigned int at_rstr_str(const char* t, unsigned int n, const char* p, unsigned int m) {
    return rstr_str(t, n, p, m, false);
}
unsigned int at_rstr_str(const wchar_t* t, unsigned int n, const wchar_t* p, unsigned int m) {
    return rstr_str(t, n, p, m, false);
}
unsigned int at_rstr_stri(const char* t, unsigned int n, const char* p, unsigned int m) {
    return rstr_str(t, n, p, m, true);
}
unsigned int at_rstr_stri(const wchar_t* t, unsigned int n, const wchar_t* p, unsigned int m) {
    return rstr_str(t, n, p, m, true);
}

const char* at_astr_chri(const char* b, const char* e, char ch) {
    return find_folded(b, e, ch, false);
}
const wchar_t* at_wstr_chri(const wchar_t* b, const wchar_t* e, wchar_t ch) {
    return find_folded(b, e, ch, false);
}
const char* at_astr_rchri(const char* b, const char* e, char ch) {
    return find_folded(b, e, ch, true);
}
const wchar_t* at_wstr_rchri(const wchar_t* b, const wchar_t* e, wchar_t ch) {
    return find_folded(b, e, ch, true);
}
const char* at_astr_stri(const char* b, const char* e, const char* p) {
    return stri(b, e, p);
}
const wchar_t* at_wstr_stri(const wchar_t* b, const wchar_t* e, const wchar_t* p) {
    return stri(b, e, p);
}
const char* at_astr_rstri(const char* b, const char* e, const char* p) {
    return rstri(b, e, p);
}
const wchar_t* at_wstr_rstri(const wchar_t* b, const wchar_t* e, const wchar_t* p) {
    return rstri(b, e, p);
}
// Only ASCII letters change, in place, up to end or the first NUL.
void at_astr_upr(char* b, char* e) {
    change_case(b, e, 'a', 'A');
}
void at_wstr_upr(wchar_t* b, wchar_t* e) {
    change_case(b, e, L'a', L'A');
}
void at_astr_lwr(char* b, char* e) {
    change_case(b, e, 'A', 'a');
}
void at_wstr_lwr(wchar_t* b, wchar_t* e) {
    change_case(b, e, L'A', L'a');
}

int at_astr_ncpy(char* d, int size, const char* s, int n) {
    return ncpy(d, size, s, n);
}
int at_wstr_ncpy(wchar_t* d, int size, const wchar_t* s, int n) {
    return ncpy(d, size, s, n);
}
int at_astr_ncat(char* d, int size, const char* s, int n) {
    return ncat(d, size, s, n);
}
int at_wstr_ncat(wchar_t* d, int size, const wchar_t* s, int n) {
    return ncat(d, size, s, n);
}

int at_astr_match(const char* t, const char* list, char delimiter, int cs) {
    return match(t, list, delimiter, cs);
}
int at_wstr_match(const wchar_t* t, const wchar_t* list, wchar_t delimiter, int cs) {
    return match(t, list, delimiter, cs);
}
