// The client utilities' logging start-up.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

namespace pellumutils {

class TORVICOREUTILS_API Logger {
public:
    // Sets up the logging library for this process: its configuration is
    // read (again) from the machine's logging configuration. Call before the
    // first log line; later calls read the configuration once more.
    static void Init();
};

} // namespace pellumutils
