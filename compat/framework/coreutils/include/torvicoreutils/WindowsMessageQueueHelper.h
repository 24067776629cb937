// Main-thread dispatch: work handed over from any thread runs on the thread
// that called initialize (the user-interface thread), inside its message loop.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <boost/function.hpp>

#include <functional>

namespace TorviCoreUtils {

class TORVICOREUTILS_API WindowsMessageQueueHelper {
public:
    // Makes the calling thread the main thread: creates the hidden window the
    // work is delivered to. Work queued before this runs once it is called.
    static void initialize();

    // Queue the function and return at once; it runs on the main thread after
    // the message being handled there now. Safe from any thread.
    static void runOnMainThread(std::function<void()> function);
    static void dispatchForExecution(boost::function<void()> function);
    static void dispatchForExecutionTr1(std::function<void()> function);

    // Runs the function on the main thread and returns once it has run; an
    // exception it throws reaches the caller. On the main thread it runs at
    // once. From another thread it is a message sent to the hidden window, so
    // it is served even while the main thread itself waits in SendMessageW.
    // When the main thread has no window (any more) the function does not run.
    static void dispatchForExecution_blockUntilExecutedTr1(std::function<void()> function);
};

} // namespace TorviCoreUtils
