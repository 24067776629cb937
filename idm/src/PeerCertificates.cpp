// The server's certificates for the verification running on this thread.
#include "PeerCertificates.h"

#include <openssl/x509.h>

namespace fennic {
namespace idm {

namespace {

thread_local const PeerCertificates* currentPeer = nullptr;

} // namespace

PeerCertificates::PeerCertificates(const X509* certificate, STACK_OF(X509) * certificates)
    : leaf(certificate), sent(certificates), previous(currentPeer) {
    currentPeer = this;
}

PeerCertificates::~PeerCertificates() {
    currentPeer = previous;
}

STACK_OF(X509) * PeerCertificates::sentWith(const X509* certificate) {
    for (const PeerCertificates* peer = currentPeer; peer; peer = peer->previous)
        if (certificate && peer->leaf == certificate)
            return peer->sent;
    return nullptr;
}

} // namespace idm
} // namespace fennic
