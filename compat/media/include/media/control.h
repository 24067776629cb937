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

// --- Simulated DirectSound devices (see <dsound.h>) --------------------------

// At load (and after CompatMedia_ResetDirectSound) there are two playback
// devices, 0 "Speakers (Simulated Audio)" and 1 "Headset Earphone (Simulated
// USB Audio)", and two capture devices, 0 "Microphone (Simulated Audio)" and
// 1 "Headset Microphone (Simulated USB Audio)". Device 0 of each direction is
// the default device, device 1 the default voice device. Each runs on device
// clock 0 (<media/device_clock.h>): a playing or capturing buffer's cursor
// moves one frame per frame of that clock at the buffer's rate. The write
// cursor of a playing buffer leads its play cursor, and the read cursor of
// a capturing buffer trails its capture cursor, by 10 ms. Capture devices
// capture silence until given a source; what playback devices play is kept
// only when they have a sink.

typedef enum COMPAT_DSOUND_FLOW {
    COMPAT_DSOUND_PLAYBACK = 0,
    COMPAT_DSOUND_CAPTURE = 1
} COMPAT_DSOUND_FLOW;

typedef enum COMPAT_DSOUND_CALL {
    COMPAT_DSOUND_ENUMERATE = 0,   // DirectSoundEnumerateW, DirectSoundCaptureEnumerateW
    COMPAT_DSOUND_GET_DEVICE_ID,   // GetDeviceID
    COMPAT_DSOUND_CREATE,          // DirectSoundCreate8, DirectSoundCaptureCreate8
    COMPAT_DSOUND_SET_COOPERATIVE_LEVEL,
    COMPAT_DSOUND_CREATE_BUFFER,   // CreateSoundBuffer, CreateCaptureBuffer
    COMPAT_DSOUND_QUERY_BUFFER,    // a buffer's QueryInterface
    COMPAT_DSOUND_SET_FORMAT,
    COMPAT_DSOUND_START,           // Play, Start
    COMPAT_DSOUND_STOP,
    COMPAT_DSOUND_LOCK,
    COMPAT_DSOUND_UNLOCK,
    COMPAT_DSOUND_GET_POSITION,    // GetCurrentPosition
    COMPAT_DSOUND_SET_POSITION,    // SetCurrentPosition
    COMPAT_DSOUND_GET_STATUS,
    COMPAT_DSOUND_CALL_COUNT
} COMPAT_DSOUND_CALL;

// Back to the state at load: the four devices, no sources, sinks, lost or
// terminated buffers, no failures pending. Objects still alive keep working
// on the devices they were made for.
MEDIA_API void CompatMedia_ResetDirectSound(void);
// Removes every device of `flow`.
MEDIA_API void CompatMedia_ClearDirectSoundDevices(COMPAT_DSOUND_FLOW flow);
// Adds a device of `flow` with a GUID of its own; returns its number. The
// first device of a direction becomes its default and default voice device.
MEDIA_API UINT CompatMedia_AddDirectSoundDevice(COMPAT_DSOUND_FLOW flow, LPCWSTR description);
// Makes `device` the default (voice FALSE) or default voice device.
MEDIA_API BOOL CompatMedia_SetDefaultDirectSoundDevice(COMPAT_DSOUND_FLOW flow, BOOL voice,
                                                       UINT device);
// The device clock whose time moves the device's buffers.
MEDIA_API BOOL CompatMedia_SetDirectSoundDeviceClock(COMPAT_DSOUND_FLOW flow, UINT device,
                                                     UINT clock);
// What capture device `device` captures from now on: `count` bytes in the
// capture buffer's format, copied; afterwards silence, or the bytes again
// from the start when `loop` is set. Null bytes: silence.
MEDIA_API BOOL CompatMedia_SetDirectSoundCaptureSource(UINT device, const void* bytes, UINT count,
                                                       BOOL loop);
// From now on keeps what playback device `device` plays (the bytes its
// secondary buffers pass under the play cursor) in memory and, when
// `wavPath` is not null, in a WAV file of the playing buffer's format,
// whose header is kept current after every write. A sink set before closes
// its file; CompatMedia_ResetDirectSound closes every sink's file.
MEDIA_API BOOL CompatMedia_SetDirectSoundPlaybackSink(UINT device, LPCSTR wavPath);
// Copies up to `size` bytes of what the sink of `device` kept; returns how
// many it kept in all.
MEDIA_API UINT CompatMedia_GetDirectSoundPlayedBytes(UINT device, void* buffer, UINT size);
// The secondary buffers of playback device `device` that exist now are lost
// (GetStatus reports DSBSTATUS_BUFFERLOST; Play and Lock answer
// DSERR_BUFFERLOST) until they are restored.
MEDIA_API BOOL CompatMedia_LoseDirectSoundBuffers(UINT device);
// The secondary buffers of playback device `device` that exist now stop
// and report DSBSTATUS_TERMINATED until they play again.
MEDIA_API BOOL CompatMedia_TerminateDirectSoundBuffers(UINT device);
// The next `count` calls of `call` fail with `result` before doing
// anything. 0 cancels.
MEDIA_API void CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_CALL call, UINT count,
                                                    HRESULT result);
// DirectSound objects (devices and buffers) alive in this process.
MEDIA_API UINT CompatMedia_DirectSoundObjects(void);
