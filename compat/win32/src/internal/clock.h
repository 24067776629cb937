// The one time source behind every clock, sleep and wait of the library.
#pragma once

#include <cstdint>
#include <ctime>

#include <win32/types.h>

namespace win32 {

// Nanoseconds of real (CLOCK_MONOTONIC) time.
int64_t realNanos();
// Simulated nanoseconds: monotonic, running timeScale() times as fast.
int64_t simulatedNanos();
// Simulated nanoseconds since 1970 (the wall clock).
int64_t simulatedWallNanos();
// The real time a simulated span of milliseconds takes.
int64_t realNanosFor(uint64_t simulatedMillis);

// When a wait of some simulated milliseconds ends, in real time.
class Deadline {
public:
    static Deadline after(DWORD milliseconds);
    bool infinite() const { return infinite_; }
    bool passed() const { return !infinite_ && realNanos() >= at_; }
    // Real nanoseconds left (0 when passed, -1 when infinite).
    int64_t remaining() const;
    // The deadline on CLOCK_REALTIME, for interfaces that want that.
    timespec realtime() const;
    // The deadline on CLOCK_MONOTONIC.
    timespec monotonic() const;

private:
    bool infinite_ = true;
    int64_t at_ = 0;
};

} // namespace win32
