// How the utility library marks what it exports: the library is built with
// hidden visibility, and a linker version script keeps the export table to
// the names listed in exports.txt.
#pragma once

#define MTGUTIL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define MTGUTIL_C_API extern "C" MTGUTIL_API
#else
#define MTGUTIL_C_API MTGUTIL_API
#endif
