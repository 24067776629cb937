// Control of the simulated sound card and the test hooks of compat/media:
// not Windows interfaces. Tests use them; product code never does. C and
// C++; every name starts with CompatMedia_.
//
// The card's state is per process. At load (and after
// CompatMedia_ResetMixers) it has two mixers, 0 and 1; each has a recording
// destination with one microphone source line, whose one volume control
// spans 0..65535 and stands at 32768.
#pragma once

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
