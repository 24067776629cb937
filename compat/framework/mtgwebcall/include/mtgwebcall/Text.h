// mtgwebcall/Text.h - response text decoding and list splitting.
#pragma once

#include <string>
#include <vector>

#include <mtgwebcall/Export.h>

// The response bytes as wide text, decoded by the character set they carry:
// a byte-order mark, else the encoding of an XML declaration, else a
// "charset=" in the first kilobyte, else UTF-8. Malformed sequences and
// unpaired surrogates become U+FFFD, so the text holds characters only; an
// unknown character set is read as UTF-8.
MTGWEBCALL_API std::wstring NormalizeContentByCharset(const char* bytes, int count);

// Splits text at each occurrence of the delimiter and appends the pieces to
// out in their order. With skipEmpty, blanks around each piece are removed
// and empty pieces dropped. Gives the number of pieces appended.
MTGWEBCALL_API int GetArrayFromString(const std::wstring& text, const std::wstring& delimiter,
                                      bool skipEmpty, std::vector<std::wstring>& out);
