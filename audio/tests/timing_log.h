// The timing logs of the plugin's probe elements, read back by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One line: "first\tsecond\trunning_ms\ttime_ms".
struct TimingLine {
    int64_t first = 0;
    int64_t second = 0;
    uint64_t running_ms = 0;
    uint64_t time_ms = 0;
    bool operator==(const TimingLine& o) const {
        return first == o.first && second == o.second && running_ms == o.running_ms &&
               time_ms == o.time_ms;
    }
};

// The lines of a timing log; a line of any other form fails the calling test.
std::vector<TimingLine> ReadTimingLog(const std::string& path);

// What a missing clock or a missing timestamp logs: GStreamer's "none" time
// in ms.
constexpr uint64_t kUnknownMs = 18446744073709ull;
