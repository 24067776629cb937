// The simulated sound card's device clocks: the time base that every
// simulated endpoint (WASAPI periods, DirectSound cursors) runs on. Not a
// Windows interface. C and C++.
//
// There are COMPAT_DEVICE_CLOCK_COUNT clocks; clock 0 is the card's own.
// They all follow one base time:
//   - free-running (the default): compat/win32's simulated monotonic time,
//     so they run CompatWin32_SetTimeScale times as fast as real time;
//   - stepped: virtual time that stands still until a test advances it
//     (CompatMedia_AdvanceDeviceClocks; the controls are in <media/control.h>).
// A clock's time is its base time since the last reset times (1 + ppm/1e6),
// so clocks with different ppm drift apart as real sound cards do. Device
// time starts at 0 at load and at every CompatMedia_ResetDeviceClocks, and
// never goes backwards otherwise (a ppm change or a switch between
// free-running and stepped time continues from the time reached).
#pragma once

#include <media/types.h>

#define COMPAT_DEVICE_CLOCK_COUNT 8

// Nanoseconds of device time on `clock` (an unknown clock reads clock 0).
MEDIA_API LONGLONG CompatMedia_DeviceClockNanos(UINT clock);
// Whole frames of `rate` frames per second that have passed on `clock`:
// floor(nanos × rate / 10^9). 0 for a rate of 0.
MEDIA_API ULONGLONG CompatMedia_DeviceClockFrames(UINT clock, DWORD rate);
// The device time at which frame `frame` of `rate` begins: the least
// nanosecond count whose frame count reaches `frame`.
MEDIA_API LONGLONG CompatMedia_DeviceClockFrameStart(DWORD rate, ULONGLONG frame);

// Waiting for device time. A waiter is a cancellable handle for one thread
// at a time; waits take no CPU while the time has not come.
typedef struct COMPAT_DEVICE_CLOCK_WAITER_* HCOMPAT_CLOCK_WAITER;

MEDIA_API HCOMPAT_CLOCK_WAITER CompatMedia_CreateDeviceClockWaiter(void);
// The waiter must no longer be in use by a wait.
MEDIA_API void CompatMedia_DestroyDeviceClockWaiter(HCOMPAT_CLOCK_WAITER waiter);
// Blocks until `clock` has reached `nanos` of device time (TRUE) or the
// waiter is cancelled (FALSE, at once when it already is).
MEDIA_API BOOL CompatMedia_WaitDeviceClock(HCOMPAT_CLOCK_WAITER waiter, UINT clock, LONGLONG nanos);
// Cancels the waiter's current and every later wait, from any thread, until
// CompatMedia_ResumeDeviceClockWaiter.
MEDIA_API void CompatMedia_CancelDeviceClockWaiter(HCOMPAT_CLOCK_WAITER waiter);
MEDIA_API void CompatMedia_ResumeDeviceClockWaiter(HCOMPAT_CLOCK_WAITER waiter);
