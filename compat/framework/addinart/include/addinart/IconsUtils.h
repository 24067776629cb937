// The plugin utilities' icons: a module's icon resources at the sizes
// windows use.
#pragma once

#include <windows.h>

#if defined(ADDINART_BUILDING)
#define ADDINART_API __attribute__((visibility("default")))
#else
#define ADDINART_API
#endif

namespace addinart {

class ADDINART_API IconsUtils {
public:
    enum Size { Small = 0, Large = 1 };
    // Icon resource `id` of `module` (null: the program) at the system's
    // small (0) or large (1) icon size; null when the module has no such
    // icon or the size is neither. The icon is shared: the caller does not
    // destroy it, and the same module, id and size give the same handle.
    static HICON GetResourceIcon(HINSTANCE module, unsigned id, int size);
};

} // namespace addinart
