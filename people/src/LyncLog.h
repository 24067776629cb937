// Info lines of the Lync record source: built with a string stream, only
// when the "LyncPeople" logger writes info lines, and written through it with
// the unit's source path.
#pragma once

#include <FennicLogger.h>

namespace fennic::person::lync {
FennicLogger* lyncPeopleLogger();
} // namespace fennic::person::lync

#define LYNC_PEOPLE_INFO(source, function, text)                                                   \
    do {                                                                                           \
        FennicLogger* lyncLogger_ = ::fennic::person::lync::lyncPeopleLogger();                    \
        if (FennicLog_isLogLevel(lyncLogger_, FennicLogLevel_Info)) {                              \
            ::fenniclogger::LineStream<char> lyncLogText_;                                         \
            lyncLogText_.stream() << text;                                                         \
            FennicLog(lyncLogger_, FennicLogLevel_Info, (source), __LINE__, (function),            \
                      lyncLogText_.str());                                                        \
        }                                                                                          \
    } while (0)
