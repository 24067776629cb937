/* Property probing interface of the plugin's device elements. */
#include "ruvo_property_probe.h"

G_DEFINE_INTERFACE(RuvoPropertyProbe, ruvo_property_probe, G_TYPE_OBJECT)

static void ruvo_property_probe_default_init(RuvoPropertyProbeInterface* iface) {
    (void)iface;
}

const GList* ruvo_property_probe_get_properties(RuvoPropertyProbe* probe) {
    g_return_val_if_fail(RUVO_IS_PROPERTY_PROBE(probe), NULL);
    RuvoPropertyProbeInterface* iface = RUVO_PROPERTY_PROBE_GET_IFACE(probe);
    return iface->get_properties ? iface->get_properties(probe) : NULL;
}

GValueArray* ruvo_property_probe_get_values_name(RuvoPropertyProbe* probe, const gchar* name) {
    g_return_val_if_fail(RUVO_IS_PROPERTY_PROBE(probe), NULL);
    RuvoPropertyProbeInterface* iface = RUVO_PROPERTY_PROBE_GET_IFACE(probe);
    for (const GList* l = ruvo_property_probe_get_properties(probe); l != NULL; l = l->next) {
        const GParamSpec* pspec = l->data;
        if (g_str_equal(pspec->name, name))
            return iface->get_values ? iface->get_values(probe, pspec->param_id, pspec) : NULL;
    }
    return NULL;
}

const GList* ruvo_property_probe_list_once(GList** list, RuvoPropertyProbe* probe,
                                           const gchar* name) {
    if (g_once_init_enter(list)) {
        GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(probe), name);
        g_once_init_leave(list, g_list_append(NULL, pspec));
    }
    return *list;
}
