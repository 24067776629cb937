// Form-style URL encoding of narrow text.
#pragma once

#include <mtgutil/export.h>

// Encodes length bytes of in; out needs room for 3 * length + 1 bytes.
MTGUTIL_C_API void ata_urlenc(const char* in, char* out, int length);
// Decodes the NUL-terminated in; out needs room for strlen(in) + 1 bytes.
// Returns the number of input units decoded (a whole escape counts once).
MTGUTIL_C_API int ata_urldec(const char* in, char* out);
