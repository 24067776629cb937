// The certificates a TLS server sent with its own, handed from the transport's verification
// callback to the certificate provider that builds the chain, on the verifying thread.
#pragma once

#include <openssl/x509.h>

namespace fennic {
namespace idm {

// While it exists, `sentWith(leaf)` on this thread gives the certificates
// the server sent (its own first, then its intermediates).
class PeerCertificates {
public:
    PeerCertificates(const X509* leaf, STACK_OF(X509) * sent);
    ~PeerCertificates();
    PeerCertificates(const PeerCertificates&) = delete;
    PeerCertificates& operator=(const PeerCertificates&) = delete;

    // The certificates sent with `certificate` when it is the one being
    // verified on this thread; null otherwise.
    static STACK_OF(X509) * sentWith(const X509* certificate);

private:
    const X509* leaf;
    STACK_OF(X509) * sent;
    const PeerCertificates* previous;
};

} // namespace idm
} // namespace fennic
