// The client utilities' chat-address check.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace pellumutils {

// A chat address: "local@domain" with an optional "/resource"; neither part
// empty, one '@', no blanks or control characters.
TORVICOREUTILS_API bool isValidJid(const std::string& jid);

} // namespace pellumutils
