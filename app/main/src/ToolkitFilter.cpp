// The window toolkit's pre-translation for the user-interface loop's filter.
#include "ToolkitFilter.h"

namespace ostwick {

BOOL (*toolkitPreTranslateMessage())(MSG*) {
    // The toolkit library is not part of this build yet: no pre-translation.
    return nullptr;
}

} // namespace ostwick
