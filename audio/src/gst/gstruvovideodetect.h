/* ruvovideodetect: reads the latency marks of ruvovideomark back from I420
 * or YV12 video and logs the numbers. */
#ifndef GST_RUVO_VIDEO_DETECT_H
#define GST_RUVO_VIDEO_DETECT_H

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define RUVO_TYPE_VIDEO_DETECT (ruvo_video_detect_get_type())
G_DECLARE_FINAL_TYPE(RuvoVideoDetect, ruvo_video_detect, RUVO, VIDEO_DETECT, GstVideoFilter)

G_END_DECLS

#endif
