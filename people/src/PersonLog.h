// The person library's logger. Every unit that includes this header obtains
// its own handle while the library loads; lines use the printf form.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

namespace {
[[maybe_unused]] FennicLogger* const personLogger = FennicLogger_getLogger("fennic.person");
} // namespace

// The arguments are evaluated only when the logger writes lines of `level`
// (5 debug, 6 trace).
#define PERSON_LOG(level, function, ...)                                                           \
    FENNIC_LOGF(personLogger, level, "src\\" __FILE_NAME__, function, __VA_ARGS__)
// A line written in its caller's place: the caller's function and line.
#define PERSON_LOG_AT(level, line, function, ...)                                                  \
    FENNIC_LOGF_AT(personLogger, level, "src\\" __FILE_NAME__, line, function, __VA_ARGS__)
#define PERSON_DEBUG(function, ...) PERSON_LOG(FennicLogLevel_Debug, function, __VA_ARGS__)
#define PERSON_TRACE(function, ...) PERSON_LOG(FennicLogLevel_Trace, function, __VA_ARGS__)
