// fennic::Task, the unit of background work that the framework's pools and
// services dispatcher run.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace fennic {

class TORVICOREUTILS_API Task {
public:
    // Runs the task. Must not let an exception escape.
    virtual void execute() = 0;
    virtual ~Task();
    // "<type name> [<address>]".
    virtual std::string toString() const;
};

} // namespace fennic
