/* The plugin's descriptor and the registration of its element factories. */
#include "gstbrekkovideomark.h"
#include "gstdravonvad.h"
#include "gstduplexaudiosink.h"
#include "gstduplexaudiosrc.h"
#include "gstruvoaudioconvert.h"
#include "gstruvoaudiodetect.h"
#include "gstruvoaudiomark.h"
#include "gstruvodetect.h"
#include "gstruvodtmfadd.h"
#include "gstruvoqeltravad.h"
#include "gstruvovideodetect.h"
#include "gstruvovideomark.h"
#include "ruvo_register.h"

#include <gst/gst.h>

/* Every factory of the library, in registration order. */
static const RuvoFactory kFactories[] = {
    {"ruvovideodetect", ruvo_video_detect_get_type},
    {"ruvovideomark", ruvo_video_mark_get_type},
    {"brekkovideomark", brekko_video_mark_get_type},
    {"ruvoaudiodetect", ruvo_audio_detect_get_type},
    {"ruvoaudiomark", ruvo_audio_mark_get_type},
    {"duplexaudiosink", gst_duplex_audio_sink_get_type},
    {"duplexaudiosrc", gst_duplex_audio_src_get_type},
    {"ruvodetect", ruvo_detect_get_type},
    {"ruvoaudioconvert", ruvo_audioconvert_get_type},
    {"ruvodtmfadd", ruvo_dtmf_add_get_type},
    {"ruvoqeltravad", ruvo_qeltra_vad_get_type},
    {"dravonvad", dravon_vad_get_type},
};

static gboolean plugin_init(GstPlugin* plugin) {
    return ruvo_register_factories(plugin, kFactories, G_N_ELEMENTS(kFactories));
}

/* The descriptor's source field. */
#define PACKAGE "gst-plugins-ruvo"

/* The description keeps its surrounding double quotes as part of the text. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ruvoaudio, "\"HARNVIK Audio Elements\"",
                  plugin_init, "0.10.1", "Proprietary", "HARNVIK GStreamer Plugins",
                  "HARNVIK Telecom")
