/* ruvoaudiomark: writes a numbered latency mark into every 200th buffer of a
 * 48 kHz mono float stream and logs when it did so. */
#ifndef GST_RUVO_AUDIO_MARK_H
#define GST_RUVO_AUDIO_MARK_H

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define RUVO_TYPE_AUDIO_MARK (ruvo_audio_mark_get_type())
G_DECLARE_FINAL_TYPE(RuvoAudioMark, ruvo_audio_mark, RUVO, AUDIO_MARK, GstBaseTransform)

G_END_DECLS

#endif
