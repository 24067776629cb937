/* ruvodetect: a probe for any point of a pipeline that logs the timing of
 * every buffer, or the RTP header fields of every RTP packet, and can copy
 * the raw buffers to a data file. */
#ifndef GST_RUVO_DETECT_H
#define GST_RUVO_DETECT_H

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define RUVO_TYPE_DETECT (ruvo_detect_get_type())
G_DECLARE_FINAL_TYPE(RuvoDetect, ruvo_detect, RUVO, DETECT, GstBaseTransform)

G_END_DECLS

#endif
