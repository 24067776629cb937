// <initguid.h>: every DEFINE_GUID after it defines its GUID instead of
// declaring it.
#define INITGUID
#include <win32/guid.h>
#undef DEFINE_GUID
#define DEFINE_GUID WIN32_GUID_DEFINITION
