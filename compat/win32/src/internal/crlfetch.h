// Revocation lists fetched from certificates' distribution points, as the
// chain engine retrieves them: over HTTP (libcurl), within a time budget,
// bounded in size, and kept for the rest of the process.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace win32::crl {

// A CRL larger than this is not used.
constexpr std::size_t kMaxCrlBytes = 16u << 20;
// The retrieval time-out when the caller gives none (milliseconds).
constexpr unsigned long kDefaultTimeoutMs = 15000;

// How long the retrievals of one chain may take: each its own time-out, or
// one time-out shared by all of them (accumulative).
class Budget {
public:
    Budget(unsigned long timeoutMs, bool accumulative);
    // Starts one retrieval: the milliseconds it may take, 0 when none is left.
    long startRetrieval();

private:
    std::chrono::milliseconds timeout_;
    bool accumulative_;
    std::chrono::steady_clock::time_point deadline_;
};

// The CRLs published at the certificate's HTTP distribution points, fetched
// when not cached or when the cached list is past its next update; the
// first point that answers with a list serves. Each CRL returned carries a
// reference for the caller.
std::vector<X509_CRL*> fromDistributionPoints(X509* certificate, Budget& budget);

} // namespace win32::crl
