// How the utility library marks what it exports. Which names the library
// exports is decided by one list, exports.txt, which the build turns into a
// version script on Linux and a .def file on Windows
// (cmake/OstwickExports.cmake); as the library is built with hidden
// visibility, the names the list gives must carry this mark too.
#pragma once

#define MTGUTIL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define MTGUTIL_C_API extern "C" MTGUTIL_API
#else
#define MTGUTIL_C_API MTGUTIL_API
#endif
