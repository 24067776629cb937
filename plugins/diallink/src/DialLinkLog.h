// Log lines of the click-to-call plugin: one logger, "DialLinkPlugin", with
// the unit's source path and the qualified function name. `text` is a stream
// expression, evaluated only when the logger writes lines of `level`.
#pragma once

#include <FennicLogger.h>

#include <sstream>
#include <string>

FennicLogger* dialLinkLogger();

#define DIALLINK_LOG(level, source, function, text)                                                \
    do {                                                                                           \
        if (FennicLog_isLogLevel(dialLinkLogger(), (level))) {                                     \
            std::ostringstream dialLinkText_;                                                      \
            dialLinkText_ << text;                                                                 \
            FennicLog(dialLinkLogger(), (level), (source), __LINE__, (function),                   \
                      dialLinkText_.str());                                                        \
        }                                                                                          \
    } while (0)
