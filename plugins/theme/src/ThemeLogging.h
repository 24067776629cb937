// Log helpers of the branding plugin: one named logger per class.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

#include <string>

// Debug and info lines name the source file as compiled and the calling
// function; `expr` is a stream expression, built only when the logger
// writes lines of the level.
#define THEME_LOG_DEBUG(logger, expr)                                                              \
    FENNIC_LOG(logger, FennicLogLevel_Debug, __FILE__, __func__, expr)
#define THEME_LOG_INFO(logger, expr)                                                               \
    FENNIC_LOG(logger, FennicLogLevel_Info, __FILE__, __func__, expr)
