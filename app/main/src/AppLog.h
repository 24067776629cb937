// Log lines of the main program: its logger "ostwick-app", obtained while
// the program loads, with the unit's source path and the function's name.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

namespace ostwick {
FennicLogger* appLogger();
} // namespace ostwick

// `text` is a stream expression, built only when the logger writes lines of
// `level`; the line names the statement's own line.
#define APP_LOG(level, source, function, text)                                                     \
    FENNIC_LOG(::ostwick::appLogger(), level, source, function, text)
