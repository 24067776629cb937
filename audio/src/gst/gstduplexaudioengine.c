/* The audio device engine's functions as the duplex controller calls them. */
#include "gstduplexaudioctrl.h"

static const GstDuplexAudioEngine kAudioioEngine = {
    audio_instance_create,
    audio_instance_destroy,
    audio_instance_init_io,
    audio_instance_deinit_io,
    audio_instance_process_float,
    audio_instance_handle_any_errors,
    audio_instance_list_capture_devices,
    audio_instance_list_playout_devices,
};

const GstDuplexAudioEngine* gst_duplex_audio_engine_audioio(void) {
    return &kAudioioEngine;
}
