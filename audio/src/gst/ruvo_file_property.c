/* A string property that names a file the element writes. */
#include "ruvo_file_property.h"

void ruvo_file_property_clear(RuvoFileProperty* prop) {
    if (prop->file != NULL) {
        fclose(prop->file);
        prop->file = NULL;
    }
    g_clear_pointer(&prop->name, g_free);
}

void ruvo_file_property_set(RuvoFileProperty* prop, const gchar* name, const char* mode) {
    ruvo_file_property_clear(prop);
    if (name == NULL)
        return;
    prop->name = g_strdup(name);
    prop->file = fopen(name, mode);
}
