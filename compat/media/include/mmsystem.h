// The multimedia system API subset this system calls (the audio mixer),
// implemented for Linux by compat/media over a simulated sound card. C and
// C++. The simulated card's controls and test hooks are not here: they are
// in <media/control.h>.
#pragma once

#include <media/mixer.h>
