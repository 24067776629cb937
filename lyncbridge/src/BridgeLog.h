// Log lines of the bridge: a message built with a string stream and written
// through one of the bridge's named loggers, with the unit's source path and
// the qualified function name.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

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
    FENNIC_LOG(logger, level, source, function, text)
#define BRIDGE_WLOG(logger, level, source, function, text)                                         \
    FENNIC_WLOG(logger, level, source, function, text)
#define BRIDGE_DEBUG(logger, source, function, text)                                               \
    FENNIC_LOG(logger, FennicLogLevel_Debug, source, function, text)
#define BRIDGE_WDEBUG(logger, source, function, text)                                              \
    FENNIC_WLOG(logger, FennicLogLevel_Debug, source, function, text)
