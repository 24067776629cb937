/* The audio device engine's functions as the duplex controller calls them. */
#include "gstduplexaudioctrl.h"

/* Until the engine's implementation is linked into the plugin, its
 * functions are weak references that resolve to NULL; the controller then
 * runs without an engine (sources get silence). */
#pragma weak audio_instance_create
#pragma weak audio_instance_destroy
#pragma weak audio_instance_init_io
#pragma weak audio_instance_deinit_io
#pragma weak audio_instance_process_float
#pragma weak audio_instance_handle_any_errors
#pragma weak audio_instance_list_capture_devices
#pragma weak audio_instance_list_playout_devices

static const GstDuplexAudioEngine kAudioioEngine = {
    audio_instance_create,         audio_instance_destroy,
    audio_instance_init_io,        audio_instance_deinit_io,
    audio_instance_process_float,  audio_instance_handle_any_errors,
    audio_instance_list_capture_devices, audio_instance_list_playout_devices,
};

const GstDuplexAudioEngine* gst_duplex_audio_engine_audioio(void) {
    return kAudioioEngine.create != NULL ? &kAudioioEngine : NULL;
}
