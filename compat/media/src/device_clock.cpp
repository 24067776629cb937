// The device clocks of the simulated sound card, free-running or stepped.
#include <media/control.h>
#include <media/device_clock.h>
#include <win32/control.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>

struct COMPAT_DEVICE_CLOCK_WAITER_ {
    bool cancelled = false;
    bool waiting = false;
    UINT clock = 0;
    int64_t target = 0;
};

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Longest real time a free-running wait sleeps before it looks again (the
// time scale may have changed meanwhile).
constexpr int64_t kLongestSleepNanos = 5000000;

int64_t RealNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

struct Clock {
    int64_t origin_base = 0;  // base time at the clock's last re-anchoring
    int64_t origin_nanos = 0; // the clock's time then
    double ppm = 0;
};

struct Clocks {
    std::mutex lock;
    std::condition_variable changed;

    // compat/win32's simulated time, followed piecewise over scale changes.
    int64_t real_anchor = RealNanos();
    int64_t simulated_anchor = 0;
    double scale = CompatWin32_TimeScale();

    // Base time = base_anchor (+ simulated time since simulated_at when
    // free-running).
    bool stepped = false;
    int64_t base_anchor = 0;
    int64_t simulated_at = 0;

    Clock clocks[COMPAT_DEVICE_CLOCK_COUNT];
    std::set<COMPAT_DEVICE_CLOCK_WAITER_*> waiters;

    int64_t SimulatedNow() {
        const int64_t real = RealNanos();
        const double current = CompatWin32_TimeScale();
        if (current != scale) {
            simulated_anchor += int64_t(double(real - real_anchor) * scale);
            real_anchor = real;
            scale = current;
        }
        return simulated_anchor + int64_t(double(real - real_anchor) * scale);
    }
    int64_t BaseNow() {
        return stepped ? base_anchor : base_anchor + (SimulatedNow() - simulated_at);
    }

    static Clock& Of(Clocks& c, UINT clock) {
        return c.clocks[clock < COMPAT_DEVICE_CLOCK_COUNT ? clock : 0];
    }

    int64_t NanosAt(const Clock& k, int64_t base) const {
        const long double factor = 1.0L + (long double)k.ppm / 1e6L;
        return k.origin_nanos + int64_t((long double)(base - k.origin_base) * factor);
    }
    int64_t Nanos(UINT clock) { return NanosAt(Of(*this, clock), BaseNow()); }

    // Base nanoseconds still to pass before `clock` reaches `target`.
    int64_t BaseNanosUntil(UINT clock, int64_t target) {
        const Clock& k = Of(*this, clock);
        const int64_t now = BaseNow();
        const int64_t left = target - NanosAt(k, now);
        if (left <= 0)
            return 0;
        const long double factor = 1.0L + (long double)k.ppm / 1e6L;
        return std::max<int64_t>(1, int64_t((long double)left / factor) + 1);
    }

    // Keeps every clock's time while the base changes how it runs.
    void Reanchor() {
        const int64_t base = BaseNow();
        for (Clock& k : clocks) {
            k.origin_nanos = NanosAt(k, base);
            k.origin_base = base;
        }
    }
};

Clocks& clocks() {
    static Clocks* instance = new Clocks; // lives until the process ends
    return *instance;
}

} // namespace

LONGLONG CompatMedia_DeviceClockNanos(UINT clock) {
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    return c.Nanos(clock);
}

ULONGLONG CompatMedia_DeviceClockFrames(UINT clock, DWORD rate) {
    const int64_t nanos = CompatMedia_DeviceClockNanos(clock);
    if (rate == 0 || nanos <= 0)
        return 0;
    return ULONGLONG((unsigned __int128)nanos * rate / kNanosPerSecond);
}

LONGLONG CompatMedia_DeviceClockFrameStart(DWORD rate, ULONGLONG frame) {
    if (rate == 0)
        return 0;
    const unsigned __int128 scaled = (unsigned __int128)frame * kNanosPerSecond;
    return LONGLONG((scaled + rate - 1) / rate);
}

HCOMPAT_CLOCK_WAITER CompatMedia_CreateDeviceClockWaiter(void) {
    return new COMPAT_DEVICE_CLOCK_WAITER_;
}

void CompatMedia_DestroyDeviceClockWaiter(HCOMPAT_CLOCK_WAITER waiter) {
    delete waiter;
}

BOOL CompatMedia_WaitDeviceClock(HCOMPAT_CLOCK_WAITER waiter, UINT clock, LONGLONG nanos) {
    if (!waiter)
        return FALSE;
    Clocks& c = clocks();
    std::unique_lock guard(c.lock);
    waiter->clock = clock;
    waiter->target = nanos;
    waiter->waiting = true;
    c.waiters.insert(waiter);
    c.changed.notify_all(); // for CompatMedia_WaitForDeviceClockWaits
    BOOL reached = FALSE;
    for (;;) {
        if (waiter->cancelled)
            break;
        const int64_t left = c.BaseNanosUntil(clock, nanos);
        if (left == 0) {
            reached = TRUE;
            break;
        }
        if (c.stepped) {
            c.changed.wait(guard);
        } else {
            const double scale = c.scale > 0 ? c.scale : 1.0;
            const int64_t real =
                std::min<int64_t>(kLongestSleepNanos, int64_t(double(left) / scale) + 1);
            c.changed.wait_for(guard, std::chrono::nanoseconds(real));
        }
    }
    waiter->waiting = false;
    c.waiters.erase(waiter);
    return reached;
}

void CompatMedia_CancelDeviceClockWaiter(HCOMPAT_CLOCK_WAITER waiter) {
    if (!waiter)
        return;
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    waiter->cancelled = true;
    c.changed.notify_all();
}

void CompatMedia_ResumeDeviceClockWaiter(HCOMPAT_CLOCK_WAITER waiter) {
    if (!waiter)
        return;
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    waiter->cancelled = false;
}

void CompatMedia_ResetDeviceClocks(BOOL stepped) {
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    c.stepped = stepped;
    c.base_anchor = 0;
    c.simulated_at = c.SimulatedNow();
    for (Clock& k : c.clocks)
        k = Clock{};
    c.changed.notify_all();
}

void CompatMedia_SetDeviceClocksStepped(BOOL stepped) {
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    if (bool(stepped) == c.stepped)
        return;
    c.base_anchor = c.BaseNow();
    c.simulated_at = c.SimulatedNow();
    c.stepped = stepped;
    c.changed.notify_all();
}

void CompatMedia_AdvanceDeviceClocks(LONGLONG nanos) {
    if (nanos <= 0)
        return;
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    c.base_anchor += nanos;
    c.changed.notify_all();
}

BOOL CompatMedia_SetDeviceClockPpm(UINT clock, double ppm) {
    if (clock >= COMPAT_DEVICE_CLOCK_COUNT || !(ppm > -1e6 && ppm < 1e6))
        return FALSE;
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    c.Reanchor();
    c.clocks[clock].ppm = ppm;
    c.changed.notify_all();
    return TRUE;
}

namespace {

UINT BlockedWaits(Clocks& c) {
    UINT count = 0;
    for (const COMPAT_DEVICE_CLOCK_WAITER_* w : c.waiters) {
        if (w->waiting && !w->cancelled && c.BaseNanosUntil(w->clock, w->target) > 0)
            count++;
    }
    return count;
}

} // namespace

UINT CompatMedia_DeviceClockWaits(void) {
    Clocks& c = clocks();
    std::lock_guard guard(c.lock);
    return BlockedWaits(c);
}

BOOL CompatMedia_WaitForDeviceClockWaits(UINT count, DWORD milliseconds) {
    Clocks& c = clocks();
    std::unique_lock guard(c.lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (BlockedWaits(c) < count) {
        if (c.changed.wait_until(guard, until) == std::cv_status::timeout)
            return BlockedWaits(c) >= count;
    }
    return TRUE;
}
