// <wininet.h>: the certificate check flags of the SSL chain policy
// (SECURITY_FLAG_IGNORE_CERT_CN_INVALID; <win32/crypt.h>).
#pragma once

#include <win32/crypt.h>
