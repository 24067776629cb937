// WebFetcher's SSL set-up. The SSL library locks its own shared state; what
// remains is its initialisation, which is done once, before threads use it.
#include <WebFetcher.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

int openssl_thread_setup(void) {
    static std::once_flag once;
    static int ready = 0;
    std::call_once(once, [] {
        ready = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                 nullptr);
    });
    return ready;
}
