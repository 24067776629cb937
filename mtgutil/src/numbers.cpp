// Number parsing within a range and line splitting, for narrow and wide
// text.
#include <mtgutil/text.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>
#include <string>

#include "internal.h"

namespace {

using mtgutil::end_or_highest;

// Only space, tab, CR and LF count as blanks; vertical tab and form feed do not, so they stop a
// number before its sign.
template <class C> bool blank(C c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Letters of either case map to 10 through 35. Any other element gives 99, which is above every
// base str_tol accepts (36 at most), so the digit loop stops on it.
template <class C> int digit_value(C c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'z')
        return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z')
        return static_cast<int>(c - 'A') + 10;
    return 99;
}

// Skips blanks and one sign; returns true for '-'.
template <class C> bool skip_blanks_and_sign(const C*& p, const C* end) {
    while (p < end && blank(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    return negative;
}

// Returns the element past the last digit. When there are no digits or the base is rejected it
// returns begin and leaves value unchanged. A negative base turns into a huge unsigned value, so
// it is rejected like 37.
template <class C> const C* str_tol(const C* begin, const C* end, long& value, int base) {
    if (!begin || base == 1 || static_cast<unsigned>(base) > 36)
        return begin;
    end = end_or_highest(end);
    const C* p = begin;
    bool negative = skip_blanks_and_sign(p, end);
    // The prefix is looked for after the blanks and the sign, so "-0x10" with base 0 gives -16.
    bool hexPrefix = p + 1 < end && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    // With base 0, "0x1A" picks 16, "017" picks 8 and anything else picks 10. In the octal case
    // the leading 0 is then read as an ordinary digit.
    if (base == 0)
        base = hexPrefix ? 16 : (p < end && *p == '0') ? 8 : 10;
    // A 0x prefix is skipped whatever the base, when something follows it.
    if (hexPrefix && p + 2 < end && p[2] != 0)
        p += 2;
    // Accumulate the magnitude, saturating at the range of long.
    const unsigned long limit =
        negative ? static_cast<unsigned long>(LONG_MAX) + 1 : static_cast<unsigned long>(LONG_MAX);
    unsigned long magnitude = 0;
    bool any = false;
    for (; p < end; ++p) {
        int d = digit_value(*p);
        if (d >= base)
            break;
        any = true;
        // This tests magnitude * base + d > limit without overflowing. Once it saturates,
        // magnitude stays at limit. Worked through for a 32-bit long with "-2147483648": limit is
        // 2147483648, and at the last digit magnitude is 214748364, which is not above (2147483648
        // - 8) / 10 = 214748364, so it becomes exactly limit.
        if (magnitude > (limit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base))
            magnitude = limit;
        else
            magnitude =
                magnitude * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    if (!any)
        return begin;
    // A negative magnitude equal to limit is LONG_MAX + 1, which cannot be negated as a long. It
    // maps straight to LONG_MIN, and so does any negative overflow; a positive overflow gives
    // LONG_MAX.
    value = negative ? (magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude))
                     : static_cast<long>(magnitude);
    return p;
}

// Created once on the first call and never freed. The "C" locale keeps '.' as the decimal point
// whatever the process locale is.
_locale_t c_locale() {
    static _locale_t loc = _create_locale(LC_ALL, "C");
    return loc;
}

// Accepts digits with at most one '.', so ".5" and "5." parse, and "1.5.2" stops at the second
// '.'. Hex, inf and nan are not recognised. Without any digit, value is left unchanged.
template <class C> const C* str_tod(const C* begin, const C* end, double& value) {
    if (!begin)
        return nullptr;
    end = end_or_highest(end);
    const C* p = begin;
    bool negative = skip_blanks_and_sign(p, end);
    // Collect the number as plain ASCII for a correctly rounded conversion.
    std::string number(negative ? "-" : "");
    bool digits = false, point = false;
    for (; p < end; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits = true;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
        number += static_cast<char>(*p);
    }
    if (!digits)
        return p;
    // An exponent counts only with at least one digit. For "2e+" the result is 2 and the returned
    // pointer stays on the 'e'.
    if (p < end && (*p == 'e' || *p == 'E')) {
        const C* q = p + 1;
        std::string exponent("e");
        if (q < end && (*q == '-' || *q == '+'))
            exponent += static_cast<char>(*q++);
        bool expDigits = false;
        for (; q < end && *q >= '0' && *q <= '9'; ++q) {
            expDigits = true;
            exponent += static_cast<char>(*q);
        }
        if (expDigits) {
            number += exponent;
            p = q;
        }
    }
    // Overflow gives infinity and underflow zero, each with the number's sign.
    value = _strtod_l(number.c_str(), nullptr, c_locale());
    return p;
}

// Returns the offset where the next line starts, or 0 when the range is null or offset is at or
// past its end; in that case line is not written. The line excludes its break, and CRLF counts as
// one break. For "ab\r\ncd": offset 0 gives "ab" and returns 4, offset 4 gives "cd" and returns 6,
// and offset 6 returns 0. A final "\n" yields no trailing empty line.
template <class C>
unsigned int spliteline(AT::CStrRangeT<C> range, unsigned int offset, AT::CStrRangeT<C>& line) {
    unsigned int length = range.length();
    if (!range.begin || offset >= length)
        return 0;
    const C* p = range.begin + offset;
    while (p < range.end && *p != '\r' && *p != '\n')
        ++p;
    line.begin = range.begin + offset;
    line.end = p;
    if (p == range.end)
        return length;
    if (*p == '\r' && p + 1 < range.end && p[1] == '\n')
        return static_cast<unsigned int>(p + 2 - range.begin);
    return static_cast<unsigned int>(p + 1 - range.begin);
}

} // namespace

// The narrow and wide entry points share one template each, so both behave identically.
const char* at_str_tol(const char* b, const char* e, long& v, int base) {
    return str_tol(b, e, v, base);
}
const wchar_t* at_str_tol(const wchar_t* b, const wchar_t* e, long& v, int base) {
    return str_tol(b, e, v, base);
}
const char* at_str_tod(const char* b, const char* e, double& v) {
    return str_tod(b, e, v);
}
const wchar_t* at_str_tod(const wchar_t* b, const wchar_t* e, double& v) {
    return str_tod(b, e, v);
}

unsigned int at_range_spliteline(AT::CStrRangeT<char> r, unsigned int off,
                                 AT::CStrRangeT<char>& line) {
    return spliteline(r, off, line);
}
unsigned int at_range_spliteline(AT::CStrRangeT<wchar_t> r, unsigned int off,
                                 AT::CStrRangeT<wchar_t>& line) {
    return spliteline(r, off, line);
}
