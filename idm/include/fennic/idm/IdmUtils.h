// fennic/idm/IdmUtils.h - conversions between bytes and hexadecimal text.
#ifndef FENNIC_IDM_IDMUTILS_H
#define FENNIC_IDM_IDMUTILS_H

#include <fennic/idm/Export.h>

#include <string>

namespace fennic {
namespace idm {

class FENNIC_IDM_API IdmUtils {
public:
    // Reads the text two digits at a time (either letter case; a last lone
    // digit on its own) into at most `capacity` bytes; returns the count
    // written. A pair that is not hexadecimal gives the value of its leading
    // hexadecimal digit, or 0 when it has none.
    static unsigned long stringToBytes(std::string hex, unsigned char* bytes,
                                       unsigned long capacity);
    // Two upper-case digits per byte, no separators.
    static std::string bytesToString(const unsigned char* bytes, unsigned long length);
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_IDMUTILS_H
