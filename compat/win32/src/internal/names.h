// The one rule by which names are compared without regard to case:
// registry keys and values, window classes and titles, module and file
// names. As Windows compares them: character by character, through each
// character's simple (one-to-one) upper-case form.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// The form under which a name is kept and looked up: two names are the same
// name when their keys are equal. Each character's upper-case form, written
// in lower case, so that keys kept by earlier versions of the registry (which
// folded to lower case) are still found.
std::wstring nameKey(std::wstring_view name);
// Whether two names are the same name.
bool sameName(std::wstring_view a, std::wstring_view b);
// The same for UTF-8 names (file names as the file system gives them).
bool sameName(std::string_view a, std::string_view b);
// The order Windows lists names in: by the upper-case forms; <0, 0 or >0.
int compareNames(std::wstring_view a, std::wstring_view b);

} // namespace win32
