/* Factory registration of the plugin's elements from an ordered table. */
#ifndef RUVO_REGISTER_H
#define RUVO_REGISTER_H

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct {
    const gchar* name;
    GType (*get_type)(void);
} RuvoFactory;

/* Registers each factory at rank none, in table order. Stops at the first
 * failure (the factories before it stay registered) and returns FALSE;
 * TRUE when every one succeeded. */
gboolean ruvo_register_factories(GstPlugin* plugin, const RuvoFactory* table, gsize count);

G_END_DECLS

#endif
