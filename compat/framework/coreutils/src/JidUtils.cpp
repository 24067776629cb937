// The client utilities' chat-address check.
#include <pellumutils/JidUtils.h>

namespace pellumutils {

bool isValidJid(const std::string& jid) {
    std::string bare = jid.substr(0, jid.find('/'));
    size_t at = bare.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= bare.size() ||
        bare.find('@', at + 1) != std::string::npos)
        return false;
    if (jid.find('/') != std::string::npos && jid.back() == '/')
        return false;
    for (unsigned char c : jid) {
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace pellumutils
