// Support for the tests of the plugin's parts: this thread as the user
// interface thread, and running the work queued for it.
#pragma once

#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <windows.h>

namespace plugin_test {

// Makes the calling thread (the tests' main thread) the user interface
// thread, once.
inline void becomeUserInterfaceThread() {
    static bool done = [] {
        TorviCoreUtils::WindowsMessageQueueHelper::initialize();
        return true;
    }();
    (void)done;
}

// Runs the messages waiting for this thread, the ones they post included.
inline void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

} // namespace plugin_test
