// A GStreamer clock on the simulated sound card's device time (clock 0 of
// <media/device_clock.h>), for pipelines on a simulated machine whose device
// time runs scaled or stepped rather than in real time: the pipeline's waits
// then keep pace with the simulated devices. Synchronous waits only.
#pragma once

#include <gst/gst.h>

// A new clock (floating reference, as GStreamer's clocks are).
GstClock* device_time_clock_new();
