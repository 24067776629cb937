/* The video latency mark: one row of 4 sync blocks and 16 data blocks, each
 * 8 pixels wide and 20 rows high, in the luma plane of I420 or YV12. A
 * position is an x offset from the left edge and a y offset from the bottom
 * edge. Frames narrower or lower than the row carry no mark. */
#ifndef RUVO_VIDEO_MARK_LAYOUT_H
#define RUVO_VIDEO_MARK_LAYOUT_H

#include <gst/video/video.h>

G_BEGIN_DECLS

#define RUVO_VIDEO_MARK_CAPS GST_VIDEO_CAPS_MAKE("{ I420, YV12 }")

enum {
    RUVO_VIDEO_MARK_BLOCK_WIDTH = 8,
    RUVO_VIDEO_MARK_BLOCK_HEIGHT = 20,
    RUVO_VIDEO_MARK_SYNC_BLOCKS = 4,
    RUVO_VIDEO_MARK_DATA_BLOCKS = 16,
    RUVO_VIDEO_MARK_WIDTH =
        RUVO_VIDEO_MARK_BLOCK_WIDTH * (RUVO_VIDEO_MARK_SYNC_BLOCKS + RUVO_VIDEO_MARK_DATA_BLOCKS),
};

/* Sync blocks alternate black and white, starting with black. */
static inline gboolean ruvo_video_mark_sync_is_white(gint block) {
    return block % 2 == 1;
}

typedef enum {
    RUVO_VIDEO_MARK_BOTTOM_LEFT,
    RUVO_VIDEO_MARK_BOTTOM_RIGHT,
    RUVO_VIDEO_MARK_TOP_LEFT,
    RUVO_VIDEO_MARK_TOP_RIGHT,
} RuvoVideoMarkCorner;

/* The luma plane of a mapped frame. */
typedef struct {
    guint8* data;
    gint stride;
    gint width;
    gint height;
} RuvoLumaPlane;

static inline RuvoLumaPlane ruvo_luma_plane(GstVideoFrame* frame) {
    RuvoLumaPlane plane = {
        (guint8*)GST_VIDEO_FRAME_COMP_DATA(frame, 0), GST_VIDEO_FRAME_COMP_STRIDE(frame, 0),
        GST_VIDEO_FRAME_COMP_WIDTH(frame, 0), GST_VIDEO_FRAME_COMP_HEIGHT(frame, 0)};
    return plane;
}

/* Whether the block row fits the plane at all. */
static inline gboolean ruvo_video_mark_fits(const RuvoLumaPlane* plane) {
    return plane->width >= RUVO_VIDEO_MARK_WIDTH && plane->height >= RUVO_VIDEO_MARK_BLOCK_HEIGHT;
}

/* The first luma byte of `block` (0 to 19) at `corner`, for a plane the
 * row fits; the block's rows follow `stride` bytes apart. */
static inline guint8* ruvo_video_mark_block(const RuvoLumaPlane* plane, RuvoVideoMarkCorner corner,
                                            gint block) {
    const gboolean right =
        corner == RUVO_VIDEO_MARK_BOTTOM_RIGHT || corner == RUVO_VIDEO_MARK_TOP_RIGHT;
    const gboolean top = corner == RUVO_VIDEO_MARK_TOP_LEFT || corner == RUVO_VIDEO_MARK_TOP_RIGHT;
    const gint x = right ? plane->width - RUVO_VIDEO_MARK_WIDTH : 0;
    const gint y = top ? plane->height - RUVO_VIDEO_MARK_BLOCK_HEIGHT : 0;
    const gint first_row = plane->height - RUVO_VIDEO_MARK_BLOCK_HEIGHT - y;
    return plane->data + (gsize)first_row * (gsize)plane->stride + x +
           block * RUVO_VIDEO_MARK_BLOCK_WIDTH;
}

G_END_DECLS

#endif
