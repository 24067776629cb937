// The plugin utilities' BSTR helpers.
#pragma once

#include <addinkit/QwilLocalizationHelper.h>

#include <string>

namespace addinkit {

class ADDINKIT_API BSTRUtils {
public:
    // UTF-8 of the whole string (embedded zeros included); "" for null.
    static std::string toString(BSTR text);
    // A new BSTR the caller frees; null for an empty text.
    static BSTR toBSTR(const std::string& text);
};

} // namespace addinkit
