// Text functions on raw character arrays: searching, ASCII case changes,
// bounded copying, wildcard lists, numbers and lines, for both widths.
#pragma once

#include <mtgutil/convert.h>
#include <mtgutil/export.h>

// On a pointer and a length (the text also ends at its first NUL); each
// gives an index, or length when there is no match.
MTGUTIL_API unsigned int at_rstr_chr(const char* text, unsigned int length, char ch);
MTGUTIL_API unsigned int at_rstr_chr(const wchar_t* text, unsigned int length, wchar_t ch);
MTGUTIL_API unsigned int at_rstr_chri(const char* text, unsigned int length, char ch);
MTGUTIL_API unsigned int at_rstr_chri(const wchar_t* text, unsigned int length, wchar_t ch);
MTGUTIL_API unsigned int at_rstr_str(const char* text, unsigned int length, const char* pattern,
                                     unsigned int patternLength);
MTGUTIL_API unsigned int at_rstr_str(const wchar_t* text, unsigned int length,
                                     const wchar_t* pattern, unsigned int patternLength);
MTGUTIL_API unsigned int at_rstr_stri(const char* text, unsigned int length, const char* pattern,
                                      unsigned int patternLength);
MTGUTIL_API unsigned int at_rstr_stri(const wchar_t* text, unsigned int length,
                                      const wchar_t* pattern, unsigned int patternLength);

// On a begin and an end pointer (a null end: up to the NUL).
MTGUTIL_C_API const char* at_astr_chri(const char* begin, const char* end, char ch);
MTGUTIL_C_API const wchar_t* at_wstr_chri(const wchar_t* begin, const wchar_t* end, wchar_t ch);
MTGUTIL_C_API const char* at_astr_rchri(const char* begin, const char* end, char ch);
MTGUTIL_C_API const wchar_t* at_wstr_rchri(const wchar_t* begin, const wchar_t* end, wchar_t ch);
MTGUTIL_C_API const char* at_astr_stri(const char* begin, const char* end, const char* pattern);
MTGUTIL_C_API const wchar_t* at_wstr_stri(const wchar_t* begin, const wchar_t* end,
                                          const wchar_t* pattern);
MTGUTIL_C_API const char* at_astr_rstri(const char* begin, const char* end, const char* pattern);
MTGUTIL_C_API const wchar_t* at_wstr_rstri(const wchar_t* begin, const wchar_t* end,
                                           const wchar_t* pattern);
MTGUTIL_C_API void at_astr_upr(char* begin, char* end);
MTGUTIL_C_API void at_wstr_upr(wchar_t* begin, wchar_t* end);
MTGUTIL_C_API void at_astr_lwr(char* begin, char* end);
MTGUTIL_C_API void at_wstr_lwr(wchar_t* begin, wchar_t* end);

// Bounded copy and append; both always terminate a destination of size > 0
// and return the number of elements before the terminator.
MTGUTIL_C_API int at_astr_ncpy(char* destination, int destinationSize, const char* source,
                               int sourceLength);
MTGUTIL_C_API int at_wstr_ncpy(wchar_t* destination, int destinationSize, const wchar_t* source,
                               int sourceLength);
MTGUTIL_C_API int at_astr_ncat(char* destination, int destinationSize, const char* source,
                               int sourceLength);
MTGUTIL_C_API int at_wstr_ncat(wchar_t* destination, int destinationSize, const wchar_t* source,
                               int sourceLength);

// 1 when text matches one of the delimiter-separated patterns ('*', '?').
MTGUTIL_C_API int at_astr_match(const char* text, const char* patternList, char delimiter,
                                int caseSensitive);
MTGUTIL_C_API int at_wstr_match(const wchar_t* text, const wchar_t* patternList, wchar_t delimiter,
                                int caseSensitive);

// Numbers: the position after the number, or begin when there is none (the
// value is then unchanged). at_str_tol saturates at the range of long.
MTGUTIL_API const char* at_str_tol(const char* begin, const char* end, long& value, int base);
MTGUTIL_API const wchar_t* at_str_tol(const wchar_t* begin, const wchar_t* end, long& value,
                                      int base);
MTGUTIL_API const char* at_str_tod(const char* begin, const char* end, double& value);
MTGUTIL_API const wchar_t* at_str_tod(const wchar_t* begin, const wchar_t* end, double& value);

// Splits off the line starting offset elements into range; returns where
// the next line starts, or 0 when offset is past the range.
MTGUTIL_API unsigned int at_range_spliteline(AT::CStrRangeT<char> range, unsigned int offset,
                                             AT::CStrRangeT<char>& line);
MTGUTIL_API unsigned int at_range_spliteline(AT::CStrRangeT<wchar_t> range, unsigned int offset,
                                             AT::CStrRangeT<wchar_t>& line);
