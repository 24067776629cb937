// <wincrypt.h>: CryptoAPI (certificate stores, chains and policies, key
// containers, message signing; <win32/crypt.h>). As on Windows, after
// <windows.h>.
#pragma once

#include <win32/crypt.h>
