// DirectSound 8 (playback and capture devices, their buffers and their
// enumeration), implemented for Linux by compat/media over a simulated sound
// card. C++ only. The simulated devices' controls and test hooks are in
// <media/control.h>.
#pragma once

#include <media/dsound.h>
