/* ruvoaudiodetect: recognises the latency marks of ruvoaudiomark in a
 * 48 kHz mono float stream and logs the numbers it reads. */
#ifndef GST_RUVO_AUDIO_DETECT_H
#define GST_RUVO_AUDIO_DETECT_H

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define RUVO_TYPE_AUDIO_DETECT (ruvo_audio_detect_get_type())
G_DECLARE_FINAL_TYPE(RuvoAudioDetect, ruvo_audio_detect, RUVO, AUDIO_DETECT, GstBaseTransform)

G_END_DECLS

#endif
