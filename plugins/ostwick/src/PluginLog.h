// Log lines of the main client plugin: a message built with a string stream
// and written through one of the plugin's named loggers, with the unit's
// source path and the qualified function name.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

#include <string>

// Narrow (PLUGIN_LOG) and wide (PLUGIN_WLOG) lines; `text` is a stream
// expression such as "Recents: " << count, evaluated only when the logger
// writes lines of `level`. `level` is a FennicLogLevel.
#define PLUGIN_LOG(logger, level, source, function, text)                                          \
    FENNIC_LOG(logger, level, source, function, text)
#define PLUGIN_WLOG(logger, level, source, function, text)                                         \
    FENNIC_WLOG(logger, level, source, function, text)
// A narrow line at a given line: one written in its caller's place.
#define PLUGIN_LOG_AT(logger, level, source, line, function, text)                                 \
    FENNIC_LOG_AT(logger, level, source, line, function, text)
