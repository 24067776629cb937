// Info lines of the Lync record source: built with a string stream, only
// when the "LyncPeople" logger writes info lines, and written through it with
// the unit's source path.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

namespace fennic::person::lync {
FennicLogger* lyncPeopleLogger();
} // namespace fennic::person::lync

#define LYNC_PEOPLE_INFO(source, function, text)                                                   \
    FENNIC_LOG(::fennic::person::lync::lyncPeopleLogger(), FennicLogLevel_Info, source, function,  \
               text)
