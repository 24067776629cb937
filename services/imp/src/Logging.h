// Log helpers of the presence and IM adapter: one named logger per class.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

#include <string>

// Lines name the source file as compiled and the calling function; `expr`
// is a stream expression, built only when the logger writes lines of the
// level.
#define IMP_LOG_DEBUG(logger, expr) IMP_LOG(logger, FennicLogLevel_Debug, expr)
#define IMP_LOG(logger, level, expr) FENNIC_LOG(logger, level, __FILE__, __func__, expr)
