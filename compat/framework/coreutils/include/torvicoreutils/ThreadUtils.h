// Named thread pools of the core utilities.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <functional>
#include <string>

namespace TorviCoreUtils {

class TORVICOREUTILS_API ThreadUtils {
public:
    // Runs the function once on a thread of the pool with this name (created
    // on first use); returns at once. Pools run functions in the order given,
    // several at a time. When the process exits, functions still queued are
    // dropped without running, later ones are ignored, and the exit waits for
    // the running ones before static objects are destroyed (not for one that
    // ExitProcess stopped: it counts as ended).
    static void runInThreadPool(std::function<void()> function, const std::string& poolName);
};

} // namespace TorviCoreUtils
