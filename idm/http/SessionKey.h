// The session key as the single sign-on server sends it, freed of its quotes.
#pragma once

#include <string>

namespace fennic {
namespace idm {

// Removes one pair of double quotes that surrounds the whole key; any other
// key comes back unchanged.
std::string removeQuotesFromSessionKey(const std::string& sessionKey);

} // namespace idm
} // namespace fennic
