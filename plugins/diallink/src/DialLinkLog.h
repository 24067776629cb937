// Log lines of the click-to-call plugin: one logger, "DialLinkPlugin", with
// the unit's source path and the qualified function name. `text` is a stream
// expression, evaluated only when the logger writes lines of `level`.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

#include <string>

FennicLogger* dialLinkLogger();

#define DIALLINK_LOG(level, source, function, text)                                                \
    FENNIC_LOG(dialLinkLogger(), level, source, function, text)
// A line whose number is given rather than the statement's own.
#define DIALLINK_LOG_AT(level, source, line, function, text)                                       \
    FENNIC_LOG_AT(dialLinkLogger(), level, source, line, function, text)
