/* OpenSSL's configuration header for the Windows compile check (Debian's lies
 * in the multiarch folder, which is not on the check's path): the build's
 * configuration and OpenSSL's own macros, as OpenSSL 3's header is made. */
#ifndef OPENSSL_OPENSSLCONF_H
#define OPENSSL_OPENSSLCONF_H
#pragma once

#include <openssl/configuration.h>
#include <openssl/macros.h>

#endif
