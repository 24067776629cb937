// HealthPollCounter.h - the client health watch's count of consecutive
// polls that found the settings stream away. The device traffic proves the
// thin client is there: every message received on "DeviceManagerPull" and
// every one "DeviceManagerPush" accepts sets it back to 0.
#pragma once

#include <atomic>

namespace dovrelsettings {

inline std::atomic<long>& healthPollCounter() {
    static std::atomic<long> counter{0};
    return counter;
}

} // namespace dovrelsettings
