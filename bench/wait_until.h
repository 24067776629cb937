// Polling for the benchmarks that start a peer (a child process, a server):
// waits for `ready` every 5 ms for at most 10 s; whether it held.
#pragma once

#include <chrono>
#include <thread>

template <class F> bool waitUntil(F ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
