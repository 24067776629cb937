/* ruvodtmfadd: replaces 48 kHz mono float audio with a DTMF tone while a
 * key is held ("dtmf-event" from downstream). */
#ifndef GST_RUVO_DTMF_ADD_H
#define GST_RUVO_DTMF_ADD_H

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define RUVO_TYPE_DTMF_ADD (ruvo_dtmf_add_get_type())
G_DECLARE_FINAL_TYPE(RuvoDTMFAdd, ruvo_dtmf_add, RUVO, DTMF_ADD, GstBaseTransform)

G_END_DECLS

#endif
