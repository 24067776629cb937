// WebFetcher: the framework's web download helper, as far as the system
// calls it: the SSL library's set-up for use from several threads.
#pragma once

#define WEBFETCHER_API __attribute__((visibility("default")))

// Prepares the SSL library for use from several threads (its locking and
// its one-time initialisation). Call once before any network use; later
// calls do nothing more. Returns 1 when the library is ready, 0 otherwise.
extern "C" WEBFETCHER_API int openssl_thread_setup(void);
