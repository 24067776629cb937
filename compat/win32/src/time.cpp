// Clocks and sleeping over one time source that tests may speed up.
#include <windows.h>
#include <win32/control.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <unistd.h>

#include "internal/clock.h"
#include "internal/process_end.h"

namespace win32 {
namespace {

int64_t readClock(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Simulated time = simStart + (real - realStart) * scale. Its lock is one
// the clean-up takes (a Sleep, a timed wait), so it never stays with a
// thread that ExitProcess stopped.
struct TimeBase {
    KeptLock lock;
    int64_t realStart;
    int64_t simStart;
    int64_t wallStart; // simulated wall clock at simStart
    double scale = 1.0;

    TimeBase() {
        realStart = readClock(CLOCK_MONOTONIC);
        simStart = realStart;
        wallStart = readClock(CLOCK_REALTIME);
        if (const char* text = std::getenv("OSTWICK_TIME_SCALE")) {
            double value = std::strtod(text, nullptr);
            if (value > 0 && std::isfinite(value))
                scale = value;
        }
    }
    int64_t simulatedAt(int64_t real) const {
        return simStart + int64_t(double(real - realStart) * scale);
    }
};

TimeBase& base() {
    static TimeBase* instance = new TimeBase; // lives until the process ends
    return *instance;
}

} // namespace

int64_t realNanos() {
    return readClock(CLOCK_MONOTONIC);
}

int64_t simulatedNanos() {
    TimeBase& b = base();
    std::lock_guard guard(b.lock);
    return b.simulatedAt(realNanos());
}

int64_t simulatedWallNanos() {
    TimeBase& b = base();
    std::lock_guard guard(b.lock);
    return b.wallStart + (b.simulatedAt(realNanos()) - b.simStart);
}

int64_t realNanosFor(uint64_t simulatedMillis) {
    TimeBase& b = base();
    double scale;
    {
        std::lock_guard guard(b.lock);
        scale = b.scale;
    }
    return int64_t(double(simulatedMillis) * 1e6 / scale);
}

Deadline Deadline::after(DWORD milliseconds) {
    Deadline deadline;
    if (milliseconds != INFINITE) {
        deadline.infinite_ = false;
        deadline.at_ = realNanos() + realNanosFor(milliseconds);
    }
    return deadline;
}

int64_t Deadline::remaining() const {
    if (infinite_)
        return -1;
    int64_t left = at_ - realNanos();
    return left > 0 ? left : 0;
}

static timespec toTimespec(int64_t nanos) {
    return timespec{time_t(nanos / 1000000000), long(nanos % 1000000000)};
}

timespec Deadline::realtime() const {
    return toTimespec(readClock(CLOCK_REALTIME) + remaining());
}
timespec Deadline::monotonic() const {
    return toTimespec(at_);
}

} // namespace win32

void WINAPI CompatWin32_SetTimeScale(double scale) {
    if (!(scale > 0) || !std::isfinite(scale))
        return;
    auto& b = win32::base();
    std::lock_guard guard(b.lock);
    int64_t now = win32::realNanos();
    int64_t simulated = b.simulatedAt(now);
    b.wallStart += simulated - b.simStart;
    b.simStart = simulated;
    b.realStart = now;
    b.scale = scale;
}

double WINAPI CompatWin32_TimeScale(void) {
    auto& b = win32::base();
    std::lock_guard guard(b.lock);
    return b.scale;
}

using namespace win32;

// FILETIME counts 100 ns from 1601; Unix time starts 11644473600 s later.
static constexpr uint64_t kEpochDifference100ns = 116444736000000000ull;

DWORD WINAPI GetTickCount(void) {
    return DWORD(GetTickCount64());
}

ULONGLONG WINAPI GetTickCount64(void) {
    return ULONGLONG(simulatedNanos() / 1000000);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME time) {
    if (!time)
        return;
    uint64_t value = uint64_t(simulatedWallNanos() / 100) + kEpochDifference100ns;
    time->dwLowDateTime = DWORD(value);
    time->dwHighDateTime = DWORD(value >> 32);
}

static void fillSystemTime(const tm& parts, int milliseconds, LPSYSTEMTIME out) {
    out->wYear = WORD(parts.tm_year + 1900);
    out->wMonth = WORD(parts.tm_mon + 1);
    out->wDayOfWeek = WORD(parts.tm_wday);
    out->wDay = WORD(parts.tm_mday);
    out->wHour = WORD(parts.tm_hour);
    out->wMinute = WORD(parts.tm_min);
    out->wSecond = WORD(parts.tm_sec);
    out->wMilliseconds = WORD(milliseconds);
}

static void currentTime(LPSYSTEMTIME time, bool local) {
    if (!time)
        return;
    int64_t now = simulatedWallNanos();
    time_t seconds = time_t(now / 1000000000);
    tm parts;
    if (local) {
        localtime_r(&seconds, &parts);
    } else {
        gmtime_r(&seconds, &parts);
    }
    fillSystemTime(parts, int(now / 1000000 % 1000), time);
}

void WINAPI GetSystemTime(LPSYSTEMTIME time) {
    currentTime(time, false);
}
void WINAPI GetLocalTime(LPSYSTEMTIME time) {
    currentTime(time, true);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (!fileTime || !systemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t value = (uint64_t(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    if (value < kEpochDifference100ns) { // before 1970: rare here, refuse plainly
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    value -= kEpochDifference100ns;
    time_t seconds = time_t(value / 10000000);
    tm parts;
    gmtime_r(&seconds, &parts);
    fillSystemTime(parts, int(value / 10000 % 1000), systemTime);
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    int64_t nanos = realNanosFor(milliseconds);
    timespec request{time_t(nanos / 1000000000), long(nanos % 1000000000)};
    while (nanosleep(&request, &request) == -1 && errno == EINTR) {
    }
}
