// Log helpers of the branding plugin: one named logger per class.
#pragma once

#include <FennicLogger.h>

#include <sstream>
#include <string>

// Debug lines are built only when the logger has debug enabled.
#define THEME_LOG_DEBUG(logger, expr)                                                              \
    do {                                                                                           \
        if (FennicLog_isDebugEnabled(logger)) {                                                    \
            std::ostringstream theme_line_;                                                        \
            theme_line_ << expr;                                                                   \
            FennicLog(logger, FennicLogLevel_Debug, __FILE__, __LINE__, __func__,                  \
                      theme_line_.str());                                                          \
        }                                                                                          \
    } while (0)

// Info lines likewise.
#define THEME_LOG_INFO(logger, expr)                                                               \
    do {                                                                                           \
        if (FennicLog_isLogLevel(logger, FennicLogLevel_Info)) {                                   \
            std::ostringstream theme_line_;                                                        \
            theme_line_ << expr;                                                                   \
            FennicLog(logger, FennicLogLevel_Info, __FILE__, __LINE__, __func__,                   \
                      theme_line_.str());                                                          \
        }                                                                                          \
    } while (0)
