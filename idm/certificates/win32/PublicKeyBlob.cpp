// PUBLICKEYBLOB layouts: blob header, then RSA1 (exponent, little-endian modulus) or DSS1 (p, q, g,
// y).
#include "PublicKeyBlob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

namespace fennic {
namespace idm {

namespace {

const unsigned char kPublicKeyBlob = 0x6;
const uint32_t kRsaKeyExchange = 0xA400;
const uint32_t kRsaSign = 0x2400;
const uint32_t kDssSign = 0x2200;
const uint32_t kRsaMagic = 0x31415352; // "RSA1"
const uint32_t kDssMagic = 0x31535344; // "DSS1"
const size_t kHeaderSize = 8;
const size_t kDssQSize = 20;

uint32_t readDword(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A public key of `type` from named numbers; null when OpenSSL refuses them.
EVP_PKEY* fromNumbers(const char* type,
                      std::initializer_list<std::pair<const char*, const BIGNUM*>> numbers) {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    bool pushed = builder != nullptr;
    for (const auto& number : numbers)
        pushed = pushed && OSSL_PARAM_BLD_push_BN(builder, number.first, number.second) == 1;
    OSSL_PARAM* params = pushed ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (params && context && EVP_PKEY_fromdata_init(context) == 1)
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    return key;
}

EVP_PKEY* rsaKey(const unsigned char* blob, size_t length, const char*& failure) {
    if (length < kHeaderSize + 12) {
        failure = "Public key blob is truncated";
        return nullptr;
    }
    const uint32_t magic = readDword(blob + 8);
    const uint32_t bits = readDword(blob + 12);
    const uint32_t exponent = readDword(blob + 16);
    if (magic != kRsaMagic) {
        failure = "Incorrect Magic Number";
        return nullptr;
    }
    const size_t modulusSize = bits / 8;
    if (modulusSize == 0 || length - 20 < modulusSize) {
        failure = "Public key blob is truncated";
        return nullptr;
    }
    BnPtr e(BN_new());
    BnPtr n(BN_lebin2bn(blob + 20, static_cast<int>(modulusSize), nullptr));
    if (!e || !n) {
        failure = "Could not allocate memory for RSA Big Num's";
        return nullptr;
    }
    if (BN_set_word(e.get(), exponent) != 1) {
        failure = "Could not set RSA expodential";
        return nullptr;
    }
    EVP_PKEY* key =
        fromNumbers("RSA", {{OSSL_PKEY_PARAM_RSA_N, n.get()}, {OSSL_PKEY_PARAM_RSA_E, e.get()}});
    if (!key)
        failure = "Could not set RSA modules";
    return key;
}

EVP_PKEY* dssKey(const unsigned char* blob, size_t length, const char*& failure) {
    if (length < kHeaderSize + 8) {
        failure = "Public key blob is truncated";
        return nullptr;
    }
    const uint32_t magic = readDword(blob + 8);
    const uint32_t bits = readDword(blob + 12);
    if (magic != kDssMagic) {
        failure = "Incorrect Magic Number";
        return nullptr;
    }
    const size_t n = bits / 8;
    if (n == 0 || length < 16 + kDssQSize || (length - 16 - kDssQSize) / 3 < n) {
        failure = "Public key blob is truncated";
        return nullptr;
    }
    const unsigned char* at = blob + 16;
    BnPtr p(BN_lebin2bn(at, static_cast<int>(n), nullptr));
    BnPtr q(BN_lebin2bn(at + n, static_cast<int>(kDssQSize), nullptr));
    BnPtr g(BN_lebin2bn(at + n + kDssQSize, static_cast<int>(n), nullptr));
    BnPtr y(BN_lebin2bn(at + 2 * n + kDssQSize, static_cast<int>(n), nullptr));
    if (!p || !q || !g || !y) {
        failure = "Could not set DSA variable";
        return nullptr;
    }
    EVP_PKEY* key = fromNumbers("DSA", {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                                        {OSSL_PKEY_PARAM_FFC_Q, q.get()},
                                        {OSSL_PKEY_PARAM_FFC_G, g.get()},
                                        {OSSL_PKEY_PARAM_PUB_KEY, y.get()}});
    if (!key)
        failure = "Could not set DSA variable";
    return key;
}

} // namespace

EVP_PKEY* publicKeyFromBlob(const unsigned char* blob, size_t length, const char*& failure) {
    failure = nullptr;
    if (!blob || length < kHeaderSize || blob[0] != kPublicKeyBlob) {
        failure = "Not a public key type";
        return nullptr;
    }
    const uint32_t algorithm = readDword(blob + 4);
    if (algorithm == kRsaKeyExchange || algorithm == kRsaSign)
        return rsaKey(blob, length, failure);
    if (algorithm == kDssSign)
        return dssKey(blob, length, failure);
    failure = "Incorrect Key Type";
    return nullptr;
}

} // namespace idm
} // namespace fennic
