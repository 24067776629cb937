// Fuzzes the PUBLICKEYBLOB reader: any input gives a key or a reason, and
// never a read beyond the input (the sanitizer sees the exact buffer).
#include <PublicKeyBlob.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read past it is caught.
    std::vector<unsigned char> blob(data, data + size);
    const char* failure = nullptr;
    EVP_PKEY* key =
        fennic::idm::publicKeyFromBlob(blob.empty() ? nullptr : blob.data(), blob.size(), failure);
    if ((key == nullptr) == (failure == nullptr))
        std::abort();
    EVP_PKEY_free(key);
    return 0;
}
