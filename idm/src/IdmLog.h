// The identity library's logger "fennic.idm" and the line macros every source file uses.
#pragma once

#include <FennicLogger.h>
#include <fennic/LogLine.h>

namespace fennic {
namespace idm {
FennicLogger* idmLogger();
} // namespace idm
} // namespace fennic

// One line at `level` (2 error, 3 warning, 4 info, 5 debug) from `function`;
// `text` is a stream expression, built only when the line would be written.
#define IDM_LOG(level, function, text)                                                             \
    FENNIC_LOG(::fennic::idm::idmLogger(), level, "src\\" __FILE_NAME__, function, text)

#define IDM_ERROR(function, text) IDM_LOG(FennicLogLevel_Error, function, text)
#define IDM_WARNING(function, text) IDM_LOG(FennicLogLevel_Warning, function, text)
#define IDM_INFO(function, text) IDM_LOG(FennicLogLevel_Info, function, text)
#define IDM_DEBUG(function, text) IDM_LOG(FennicLogLevel_Debug, function, text)
