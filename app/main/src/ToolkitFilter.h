// The window toolkit's message pre-translation, as the user-interface loop's
// filter calls it.
#pragma once

#include <windows.h>

namespace ostwick {

// The toolkit's pre-translation function; null while the program is built
// without the toolkit, and the filter then passes every message on.
BOOL (*toolkitPreTranslateMessage())(MSG*);

} // namespace ostwick
