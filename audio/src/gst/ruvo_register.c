/* Factory registration of the plugin's elements from an ordered table. */
#include "ruvo_register.h"

gboolean ruvo_register_factories(GstPlugin* plugin, const RuvoFactory* table, gsize count) {
    for (gsize i = 0; i < count; i++) {
        /* Asking for the type registers it and creates its debug category. */
        if (!gst_element_register(plugin, table[i].name, GST_RANK_NONE, table[i].get_type()))
            return FALSE;
    }
    return TRUE;
}
