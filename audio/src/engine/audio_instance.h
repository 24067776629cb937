/* The audio device engine behind a flat C interface: one instance opens the
 * capture and playout devices by name, runs one 10 ms processing step at a
 * time (microphone read, far-end mix, echo cancellation, clipping, gain
 * control, loudspeaker write, headroom adaptation) and hands device errors
 * over in the settings block. Every function accepts a null handle. */
#ifndef RUVO_AUDIO_INSTANCE_H
#define RUVO_AUDIO_INSTANCE_H

#include "audio_settings.h"

#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct audio_instance audio_instance;

/* Called once per device: UTF-8 name, 1 for the default device, user. */
typedef void (*audio_device_callback)(const char* name, int is_default, void* user);

/* clock: the pipeline clock (a reference is taken), or NULL for the system
 * clock at each step. frame_ms: the step length (10). use_test_device:
 * non-zero for the simulated test device. test_params: fault injection for
 * the WASAPI device, or NULL. */
audio_instance* audio_instance_create(GstClock* clock, int frame_ms, int use_test_device,
                                      const GstStructure* test_params);
void audio_instance_destroy(audio_instance* instance);

/* The first, early device check; 1 with an instance, 0 with NULL. */
int audio_instance_init_io(audio_instance* instance, AudioIOSettings* settings);
/* Closes the playout device, then the capture device. */
void audio_instance_deinit_io(audio_instance* instance);

/* One step: far_end holds `channels` interleaved streams of offset + count
 * frames (the first `offset` skipped); mic_out receives `count` (480)
 * processed microphone samples. With NULL the settings block is reset to its
 * defaults and mic_out is left alone. */
void audio_instance_process_float(audio_instance* instance, const float* far_end, float* mic_out,
                                  int count, int channels, int offset, AudioIOSettings* settings);

/* Takes pending device errors over into the settings' error records and
 * closes the devices that asked for it. */
void audio_instance_handle_any_errors(audio_instance* instance, AudioIOSettings* settings);

/* Lists the devices of the back-end this Windows version uses (never the
 * test device); false when no device could be made or listing failed. */
int audio_instance_list_capture_devices(audio_device_callback callback, void* user);
int audio_instance_list_playout_devices(audio_device_callback callback, void* user);

#ifdef __cplusplus
}
#endif

#endif
