// fennic/idm/OpenSslTypes.h - OpenSSL's type names, after the Windows headers.
// <wincrypt.h> (which <windows.h> includes) defines X509_NAME and a few other
// OpenSSL type names as macros; OpenSSL's headers remove them only when they
// come second. <winsock2.h> comes first of all, as libcurl's headers need.
#ifndef FENNIC_IDM_OPENSSLTYPES_H
#define FENNIC_IDM_OPENSSLTYPES_H

#include <winsock2.h>
#include <windows.h>

#include <openssl/types.h>

#endif
