// Public keys of CryptoAPI PUBLICKEYBLOB exports (RSA and DSS) as OpenSSL keys.
#pragma once

#include <fennic/idm/OpenSslTypes.h>

#include <cstddef>

namespace fennic {
namespace idm {

// The public key in `blob`, or null with `failure` set to the reason's log
// text. Nothing is read beyond `length` bytes.
EVP_PKEY* publicKeyFromBlob(const unsigned char* blob, size_t length, const char*& failure);

} // namespace idm
} // namespace fennic
