// Log helpers of the branding plugin: one named logger per class.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

#include <string>

// Debug and info lines name the class's source path, the statement's own
// line and the qualified member; `expr` is a stream expression, built only
// when the logger writes lines of the level.
#define THEME_LOG_DEBUG(logger, source, function, expr)                                            \
    FENNIC_LOG(logger, FennicLogLevel_Debug, source, function, expr)
#define THEME_LOG_INFO(logger, source, function, expr)                                             \
    FENNIC_LOG(logger, FennicLogLevel_Info, source, function, expr)
