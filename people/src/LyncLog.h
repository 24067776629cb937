// Info lines of the Lync record source: built with a string stream and
// written through the "LyncPeople" logger with the unit's source path.
#pragma once

#include <FennicLogger.h>

#include <sstream>

namespace fennic::person::lync {
FennicLogger* lyncPeopleLogger();
} // namespace fennic::person::lync

#define LYNC_PEOPLE_INFO(source, function, text)                                                   \
    do {                                                                                           \
        std::ostringstream lyncLogText_;                                                           \
        lyncLogText_ << text;                                                                      \
        FennicLog(::fennic::person::lync::lyncPeopleLogger(), FennicLogLevel_Info, (source),       \
                  __LINE__, (function), lyncLogText_.str());                                       \
    } while (0)
