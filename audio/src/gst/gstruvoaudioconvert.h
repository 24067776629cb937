/* ruvoaudioconvert: 16-bit integer / 32-bit float, mono / stereo and
 * 8, 16, 32, 48 kHz conversion in 5 ms blocks. */
#ifndef GST_RUVO_AUDIOCONVERT_H
#define GST_RUVO_AUDIOCONVERT_H

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define RUVO_TYPE_AUDIOCONVERT (ruvo_audioconvert_get_type())
G_DECLARE_FINAL_TYPE(RuvoAudioconvert, ruvo_audioconvert, RUVO, AUDIOCONVERT, GstBaseTransform)

G_END_DECLS

#endif
