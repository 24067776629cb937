// Log helpers of the presence and IM adapter: one named logger per class.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

#include <string>

// Lines name the class's source name, the statement's own line and the
// qualified function; `expr` is a stream expression, built only when the
// logger writes lines of the level.
#define IMP_LOG(logger, level, source, function, expr)                                             \
    FENNIC_LOG(logger, level, source, function, expr)
