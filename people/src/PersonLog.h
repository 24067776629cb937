// The person library's logger. Every unit that includes this header obtains
// its own handle while the library loads; lines use the printf form.
#pragma once

#include <FennicLogger.h>

namespace {
[[maybe_unused]] FennicLogger* const personLogger = FennicLogger_getLogger("fennic.person");
} // namespace

// The arguments are evaluated only when the logger writes lines of `level`.
#define PERSON_LOG(level, function, ...)                                                           \
    do {                                                                                           \
        if (FennicLog_isLogLevel(personLogger, static_cast<FennicLogLevel>(level)))                \
            FennicLog(personLogger, static_cast<FennicLogLevel>(level), "src\\" __FILE_NAME__,     \
                      __LINE__, function, __VA_ARGS__);                                            \
    } while (0)

// Debug (5) and trace (6) lines are only built when the logger would write them.
#define PERSON_DEBUG(function, ...)                                                                \
    do {                                                                                           \
        if (FennicLog_isDebugEnabled(personLogger))                                                \
            PERSON_LOG(5, function, __VA_ARGS__);                                                  \
    } while (0)

#define PERSON_TRACE(function, ...)                                                                \
    do {                                                                                           \
        if (FennicLog_isDebugEnabled(personLogger) && FennicLog_isTraceEnabled(personLogger))      \
            PERSON_LOG(6, function, __VA_ARGS__);                                                  \
    } while (0)
