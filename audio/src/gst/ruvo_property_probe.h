/* Property probing: an element lists the properties whose possible values
 * it can find out, and hands out those values. */
#ifndef RUVO_PROPERTY_PROBE_H
#define RUVO_PROPERTY_PROBE_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define RUVO_TYPE_PROPERTY_PROBE (ruvo_property_probe_get_type())
G_DECLARE_INTERFACE(RuvoPropertyProbe, ruvo_property_probe, RUVO, PROPERTY_PROBE, GObject)

struct _RuvoPropertyProbeInterface {
    GTypeInterface parent;

    /* The probed properties (owned by the class). */
    const GList* (*get_properties)(RuvoPropertyProbe* probe);
    /* A new array of values, or NULL. */
    GValueArray* (*get_values)(RuvoPropertyProbe* probe, guint prop_id, const GParamSpec* pspec);
};

const GList* ruvo_property_probe_get_properties(RuvoPropertyProbe* probe);
/* Values of the named probed property; NULL for a name that is not probed. */
GValueArray* ruvo_property_probe_get_values_name(RuvoPropertyProbe* probe, const gchar* name);

/* The probed-property list of a class that probes the one named property,
 * built once into *list. */
const GList* ruvo_property_probe_list_once(GList** list, RuvoPropertyProbe* probe,
                                           const gchar* name);

G_END_DECLS

#endif
