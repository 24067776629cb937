/* A string property that names a file the element writes: setting it closes
 * the previous file and opens the new one at once. */
#ifndef RUVO_FILE_PROPERTY_H
#define RUVO_FILE_PROPERTY_H

#include <glib.h>
#include <stdio.h>

G_BEGIN_DECLS

typedef struct {
    gchar* name;
    FILE* file;
} RuvoFileProperty;

/* Closes the open file and forgets its name; then, for a non-NULL name,
 * stores a copy and opens it with `mode` ("w" truncates). A file that cannot
 * be opened leaves the property without one. */
void ruvo_file_property_set(RuvoFileProperty* prop, const gchar* name, const char* mode);

/* Closes the file and frees the name (finalisation). */
void ruvo_file_property_clear(RuvoFileProperty* prop);

G_END_DECLS

#endif
