// Log helpers of the presence and IM adapter: one named logger per class.
#pragma once

#include <FennicLogger.h>

#include <sstream>
#include <string>

// Debug lines are built only when the logger has debug enabled.
#define IMP_LOG_DEBUG(logger, expr)                                                                \
    do {                                                                                           \
        if (FennicLog_isDebugEnabled(logger)) {                                                    \
            std::ostringstream imp_line_;                                                          \
            imp_line_ << expr;                                                                     \
            FennicLog(logger, FennicLogLevel_Debug, __FILE__, __LINE__, __func__,                  \
                      imp_line_.str());                                                            \
        }                                                                                          \
    } while (0)

// Lines of other levels too are built only when the logger writes them.
#define IMP_LOG(logger, level, expr)                                                               \
    do {                                                                                           \
        if (FennicLog_isLogLevel(logger, level)) {                                                 \
            std::ostringstream imp_line_;                                                          \
            imp_line_ << expr;                                                                     \
            FennicLog(logger, level, __FILE__, __LINE__, __func__, imp_line_.str());               \
        }                                                                                          \
    } while (0)
