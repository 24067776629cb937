// Control of the simulated sound card and the test hooks of compat/media:
// not Windows interfaces. The audio endpoints' controls (C++) are in
// <media/endpoint_control.h>. Tests use them; product code never does. C and
// C++; every name starts with CompatMedia_.
//
// The card's state is per process. At load (and after
// CompatMedia_ResetMixers) it has two mixers, 0 and 1; each has a recording
// destination with one microphone source line, whose one volume control
// spans 0..65535 and stands at 32768.
#pragma once

#include <media/device_clock.h>
#include <media/types.h>

typedef enum COMPAT_MIXER_CALL {
    COMPAT_MIXER_OPEN = 0,
    COMPAT_MIXER_CLOSE,
    COMPAT_MIXER_GET_LINE_INFO,
    COMPAT_MIXER_GET_LINE_CONTROLS,
    COMPAT_MIXER_GET_CONTROL_DETAILS,
    COMPAT_MIXER_SET_CONTROL_DETAILS,
    COMPAT_MIXER_CALL_COUNT
} COMPAT_MIXER_CALL;

// Back to the state at load: two mixers with microphones at 32768, no
// failures pending. Handles still open stay valid.
MEDIA_API void CompatMedia_ResetMixers(void);
// How many mixers there are (identifiers 0 .. count - 1).
MEDIA_API void CompatMedia_SetMixerCount(UINT count);
// Whether mixer `mixer` has its microphone line.
MEDIA_API BOOL CompatMedia_SetMicrophoneLine(UINT mixer, BOOL present);
// The microphone volume control's raw value (0..65535).
MEDIA_API BOOL CompatMedia_GetMicrophoneVolume(UINT mixer, DWORD* value);
MEDIA_API BOOL CompatMedia_SetMicrophoneVolume(UINT mixer, DWORD value);
// The next `count` calls of `call` fail with `result` before doing
// anything (a failing mixerClose leaves the handle open). 0 cancels.
MEDIA_API void CompatMedia_FailNextMixerCalls(COMPAT_MIXER_CALL call, UINT count, MMRESULT result);
// Mixer handles open in this process.
MEDIA_API UINT CompatMedia_OpenMixerHandles(void);

// --- Device clocks (see <media/device_clock.h>) ------------------------------

// Every clock back to 0 ns and 0 ppm, stepped (TRUE) or free-running
// (FALSE, as at load). Streams should not run meanwhile.
MEDIA_API void CompatMedia_ResetDeviceClocks(BOOL stepped);
// Stepped (TRUE): device time stands still until advanced; FALSE: it
// follows the simulated monotonic time again, from where it stands.
MEDIA_API void CompatMedia_SetDeviceClocksStepped(BOOL stepped);
// Moves the base time forward by `nanos` (> 0) at once, in either mode;
// each clock moves by nanos × (1 + its ppm / 10^6). Waits that come due
// return.
MEDIA_API void CompatMedia_AdvanceDeviceClocks(LONGLONG nanos);
// The rate error of `clock` in parts per million (+100: runs fast by 0.01%).
MEDIA_API BOOL CompatMedia_SetDeviceClockPpm(UINT clock, double ppm);
// Waits now blocked on a device time not yet reached.
MEDIA_API UINT CompatMedia_DeviceClockWaits(void);
// Blocks until at least `count` waits are blocked on a device time not yet
// reached, or `milliseconds` of real time have passed (FALSE). With stepped
// clocks, a test advances time and then waits here for the device threads
// to have done their work and be waiting again.
MEDIA_API BOOL CompatMedia_WaitForDeviceClockWaits(UINT count, DWORD milliseconds);
