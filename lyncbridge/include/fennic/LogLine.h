// fennic/LogLine.h - the log-line macros every product module writes its
// lines with, over the framework's logging library.
//
// Header-only. Each module names its logger, its source path and its
// functions in macros of its own (IDM_INFO, MODEL_LOG, ...); those expand to
// these, so a line is built one way everywhere:
//
//     FENNIC_LOG(logger, FennicLogLevel_Info, "src\\LyncModel",
//                "LyncBridge::LyncModel::start", "Contacts: " << count);
//
// `logger` and `level` (a FennicLogLevel or its number) are evaluated once,
// then the level is checked; nothing else of the line is evaluated unless
// the logger writes lines of `level`. Then the line is written with `file`
// (the source path it names, such as "src\\LyncModel"), the caller's
// __LINE__ and `function` (the qualified function name).
//
// FENNIC_LOG    narrow text: `text` is a stream expression, built in the
//               thread's reused string stream (fenniclogger::LineStream)
// FENNIC_WLOG   wide text likewise, written as UTF-8
// FENNIC_LOGF   printf form: a format and its arguments
//
// FENNIC_LOG_AT and FENNIC_LOGF_AT take the line instead: for code that
// writes a line in its caller's place (the caller's __LINE__ handed in), or
// a line whose number is fixed.
#ifndef FENNIC_LOGLINE_H
#define FENNIC_LOGLINE_H

#include <FennicLogger.h>

#define FENNIC_LOG(logger, level, file, function, text)                                            \
    FENNIC_LOG_STREAM(char, logger, level, file, __LINE__, function, text)
#define FENNIC_WLOG(logger, level, file, function, text)                                           \
    FENNIC_LOG_STREAM(wchar_t, logger, level, file, __LINE__, function, text)
#define FENNIC_LOG_AT(logger, level, file, line, function, text)                                   \
    FENNIC_LOG_STREAM(char, logger, level, file, line, function, text)

#define FENNIC_LOG_STREAM(Char, logger, level, file, line, function, text)                         \
    do {                                                                                           \
        FennicLogger* const fennicLogLogger_ = (logger);                                           \
        const FennicLogLevel fennicLogLevel_ = static_cast<FennicLogLevel>(level);                 \
        if (FennicLog_isLogLevel(fennicLogLogger_, fennicLogLevel_)) {                             \
            ::fenniclogger::LineStream<Char> fennicLogText_;                                       \
            fennicLogText_.stream() << text;                                                       \
            FennicLog(fennicLogLogger_, fennicLogLevel_, (file), (line), (function),               \
                      fennicLogText_.str());                                                       \
        }                                                                                          \
    } while (0)

#define FENNIC_LOGF(logger, level, file, function, ...)                                            \
    FENNIC_LOGF_AT(logger, level, file, __LINE__, function, __VA_ARGS__)
#define FENNIC_LOGF_AT(logger, level, file, line, function, ...)                                   \
    do {                                                                                           \
        FennicLogger* const fennicLogLogger_ = (logger);                                           \
        const FennicLogLevel fennicLogLevel_ = static_cast<FennicLogLevel>(level);                 \
        if (FennicLog_isLogLevel(fennicLogLogger_, fennicLogLevel_))                               \
            FennicLog(fennicLogLogger_, fennicLogLevel_, (file), (line), (function), __VA_ARGS__); \
    } while (0)

#endif // FENNIC_LOGLINE_H
