/* dravonvad: splits 48 kHz mono float audio into speech, passed on "src",
 * and non-speech, replaced by occasional RFC 3389 comfort-noise frames on
 * "src_nonspeech" (G.729 Annex B voice-activity detection). */
#ifndef GST_DRAVON_VAD_H
#define GST_DRAVON_VAD_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define DRAVON_TYPE_VAD (dravon_vad_get_type())
G_DECLARE_FINAL_TYPE(DravonVad, dravon_vad, DRAVON, VAD, GstElement)

G_END_DECLS

#endif
