// The client utilities' language file names: the code of each language the
// client ships texts in, joined to a file or resource name.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <windows.h>

#include <string>

namespace pellumutils {

// The client's code of a language ("DE", "PT-BR", "ZH-TW"); "EN" for any
// language the client has no texts in.
TORVICOREUTILS_API std::wstring getLanguageCode(LANGID language);
// `name` + "_" + the language's code: "IDR_HTML_LEGAL_DE", "_strings_FR".
TORVICOREUTILS_API std::wstring getLanguageFileName(LANGID language, const std::wstring& name);

} // namespace pellumutils
