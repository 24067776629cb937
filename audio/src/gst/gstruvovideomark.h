/* ruvovideomark: paints a numbered latency mark into the luma plane of
 * every 100th frame (or of every frame) of I420 or YV12 video and logs it. */
#ifndef GST_RUVO_VIDEO_MARK_H
#define GST_RUVO_VIDEO_MARK_H

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define RUVO_TYPE_VIDEO_MARK (ruvo_video_mark_get_type())
G_DECLARE_FINAL_TYPE(RuvoVideoMark, ruvo_video_mark, RUVO, VIDEO_MARK, GstVideoFilter)

G_END_DECLS

#endif
