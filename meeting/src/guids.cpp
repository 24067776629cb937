// The library's own definitions of the identifiers its public headers name
// with DEFINE_GUID, for its objects and their tests. Windows' headers come
// first, so that <initguid.h> defines only these. Compiled on its own, never
// in a batch: <initguid.h> must come before the first inclusion of the
// library's header.
#include <objbase.h>

#include <initguid.h>

#include <mtgxmlbridge/conunknown.h>
