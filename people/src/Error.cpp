// fennic::Error: the error value behind the person library's errors.
#include <fennic/Error.h>

namespace fennic {

Error::Error(const std::string& domain, int code, const std::string& message)
    : message_(message), domain_(domain), code_(code) {
    // Composed once here rather than on first toString, so that an error shared
    // between threads is never written after construction.
    if (message_.empty())
        message_ = "Domain: " + domain_ + " Code: " + std::to_string(code_);
}

Error::~Error() = default;

} // namespace fennic
