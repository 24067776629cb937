/* The plugin's descriptor and the registration of its element factories. */
#include "gstruvoaudioconvert.h"
#include "gstruvodtmfadd.h"
#include "gstruvoqeltravad.h"
#include "ruvo_register.h"

#include <gst/gst.h>

/* Every factory of the library, in registration order. Rows join the table
 * at their place as their elements are built:
 *   ruvovideodetect, ruvovideomark, brekkovideomark, ruvoaudiodetect,
 *   ruvoaudiomark, duplexaudiosink, duplexaudiosrc, ruvodetect,
 *   ruvoaudioconvert, ruvodtmfadd, ruvoqeltravad, dravonvad. */
static const RuvoFactory kFactories[] = {
    {"ruvoaudioconvert", ruvo_audioconvert_get_type},
    {"ruvodtmfadd", ruvo_dtmf_add_get_type},
    {"ruvoqeltravad", ruvo_qeltra_vad_get_type},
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
