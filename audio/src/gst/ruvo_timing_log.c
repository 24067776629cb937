/* The timing lines of the plugin's probe elements. */
#include "ruvo_timing_log.h"

guint64 ruvo_running_time_ms(GstElement* element) {
    GstClock* clock = gst_element_get_clock(element);
    if (clock == NULL)
        return ruvo_time_ms(GST_CLOCK_TIME_NONE);
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return ruvo_time_ms(now - gst_element_get_base_time(element));
}

void ruvo_timing_log_line(FILE* file, gint first, gint second, guint64 running_ms,
                          guint64 time_ms) {
    fprintf(file, "%d\t%d\t%" G_GUINT64_FORMAT "\t%" G_GUINT64_FORMAT "\n", first, second,
            running_ms, time_ms);
    fflush(file);
}

void ruvo_timing_log_install_logfile(GObjectClass* klass, guint id) {
    g_object_class_install_property(
        klass, id,
        g_param_spec_string("logfile", "Logfilename",
                            "The name of the logfile to log buffer timestamps etc. to", NULL,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

void ruvo_timing_log_install_datafile(GObjectClass* klass, guint id) {
    g_object_class_install_property(
        klass, id,
        g_param_spec_string("datafile", "Datafilename",
                            "The name of the datafile to log bufferdata to", NULL,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}
