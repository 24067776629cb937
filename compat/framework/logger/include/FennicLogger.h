/* FennicLogger.h - the framework's logging library (fenniclogger).
 *
 * A logger is obtained once by name, usually into a static while its module
 * loads, and is never released:
 *
 *     static FennicLogger* s_logger = FennicLogger_getLogger("LyncBridge");
 *
 * Each call writes one line with its level, the caller's source path as
 * compiled, the line, the qualified function name and the text. The text is
 * narrow (UTF-8), wide (written as UTF-8) or a printf-style format with its
 * arguments. Costly debug and trace texts are built only when
 * FennicLog_isDebugEnabled / FennicLog_isTraceEnabled say so.
 *
 * A level check costs a comparison; a line that passes has been handed to
 * the operating system when the call returns, so a crash loses no line.
 * Logging never fails towards the caller and may be used from any thread.
 */
#ifndef FENNICLOGGER_H
#define FENNICLOGGER_H

#if defined(FENNICLOGGER_BUILDING)
#define FENNICLOGGER_API __attribute__((visibility("default")))
#else
#define FENNICLOGGER_API
#endif

#ifdef __cplusplus
#include <string>
#else
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of a named logger. */
typedef struct FennicLogger FennicLogger;

/* Levels, from the gravest. */
typedef enum FennicLogLevel {
    FennicLogLevel_Fatal = 1, /* a failure that leaves a component unusable */
    FennicLogLevel_Error = 2, /* every "Failed to" line */
    FennicLogLevel_Warning = 3,
    FennicLogLevel_Info = 4, /* start-up banners, requests */
    FennicLogLevel_Debug = 5,
    FennicLogLevel_Trace = 6
} FennicLogLevel;

/* The logger of that name; the same name gives the same handle. Safe during
 * static initialisation of any module that links the library. A null or
 * empty name gives the root logger. */
FENNICLOGGER_API FennicLogger* FennicLogger_getLogger(const char* name);

/* printf-style form: `format` is a format, never finished text; pass text
 * that may hold '%' as the argument of "%s". */
FENNICLOGGER_API void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file,
                                int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

FENNICLOGGER_API bool FennicLog_isDebugEnabled(FennicLogger* logger);
FENNICLOGGER_API bool FennicLog_isTraceEnabled(FennicLogger* logger);
/* Whether a line of `level` would be written by `logger`. */
FENNICLOGGER_API bool FennicLog_isLogLevel(FennicLogger* logger, FennicLogLevel level);

#ifdef __cplusplus
} /* extern "C" */

/* Narrow text, UTF-8. */
FENNICLOGGER_API void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file,
                                int line, const char* function, const std::string& message);
/* Wide text; written as UTF-8. */
FENNICLOGGER_API void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file,
                                int line, const char* function, const std::wstring& message);
#endif

#endif /* FENNICLOGGER_H */
