// Log lines of the bridge: a message built with a string stream and written
// through one of the bridge's named loggers, with the unit's source path and
// the qualified function name.
#pragma once

#include <FennicLogger.h>

#include <string>

namespace LyncBridge {

// "LyncBridge": the dispatcher, the handler and the Lync model.
FennicLogger* bridgeLogger();
// "LyncBridge::Utils": the utilities unit.
FennicLogger* utilsLogger();

} // namespace LyncBridge

// Narrow (BRIDGE_LOG) and wide (BRIDGE_WLOG) lines; `text` is a stream
// expression such as "Setting presence to: " << value, evaluated only when
// the logger writes lines of `level`.
#define BRIDGE_LOG(logger, level, source, function, text)                                          \
    BRIDGE_STREAM_LOG(char, logger, level, source, function, text)
#define BRIDGE_WLOG(logger, level, source, function, text)                                         \
    BRIDGE_STREAM_LOG(wchar_t, logger, level, source, function, text)
#define BRIDGE_STREAM_LOG(Char, logger, level, source, function, text)                             \
    do {                                                                                           \
        FennicLogger* bridgeLogger_ = (logger);                                                    \
        if (FennicLog_isLogLevel(bridgeLogger_, (level))) {                                        \
            ::fenniclogger::LineStream<Char> bridgeLogText_;                                       \
            bridgeLogText_.stream() << text;                                                       \
            FennicLog(bridgeLogger_, (level), (source), __LINE__, (function),                      \
                      bridgeLogText_.str());                                                      \
        }                                                                                          \
    } while (0)
// Debug lines are built only when the logger writes them.
#define BRIDGE_DEBUG(logger, source, function, text)                                               \
    do {                                                                                           \
        if (FennicLog_isDebugEnabled(logger))                                                      \
            BRIDGE_LOG(logger, FennicLogLevel_Debug, source, function, text);                      \
    } while (0)
#define BRIDGE_WDEBUG(logger, source, function, text)                                              \
    do {                                                                                           \
        if (FennicLog_isDebugEnabled(logger))                                                      \
            BRIDGE_WLOG(logger, FennicLogLevel_Debug, source, function, text);                     \
    } while (0)
