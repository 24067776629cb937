// Log lines of the services layer: each names its unit's source path, the
// line of the statement that writes it and the function; `text` (a string)
// is built only when the logger writes lines of `level`.
#pragma once

#include <FennicLogger.h>

#define SERVICEHUB_LOG(logger, level, source, function, text)                                      \
    do {                                                                                           \
        FennicLogger* const serviceHubLogger_ = (logger);                                          \
        if (FennicLog_isLogLevel(serviceHubLogger_, (level)))                                      \
            FennicLog(serviceHubLogger_, (level), (source), __LINE__, (function), (text));         \
    } while (0)
