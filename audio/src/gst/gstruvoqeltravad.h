/* ruvoqeltravad: announces a voice-activity level before every buffer of a
 * 48 kHz mono float stream ("ZelmorAudioMetaData" downstream events). */
#ifndef GST_RUVO_QELTRA_VAD_H
#define GST_RUVO_QELTRA_VAD_H

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define RUVO_TYPE_QELTRA_VAD (ruvo_qeltra_vad_get_type())
G_DECLARE_FINAL_TYPE(RuvoQeltraVad, ruvo_qeltra_vad, RUVO, QELTRA_VAD, GstBaseTransform)

G_END_DECLS

#endif
