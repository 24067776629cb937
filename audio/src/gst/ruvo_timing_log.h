/* The timing lines of the plugin's probe elements: the element's running
 * time and a buffer time in milliseconds, written as one flushed line. */
#ifndef RUVO_TIMING_LOG_H
#define RUVO_TIMING_LOG_H

#include <gst/gst.h>
#include <stdio.h>

G_BEGIN_DECLS

/* The element's clock time minus its base time, in ms (truncated). Without
 * a clock the running time is unknown: GST_CLOCK_TIME_NONE in ms, the same
 * figure a buffer without a timestamp logs. */
guint64 ruvo_running_time_ms(GstElement* element);

/* A clock time in ms (truncated); GST_CLOCK_TIME_NONE gives 18446744073709. */
static inline guint64 ruvo_time_ms(GstClockTime t) {
    return t / GST_MSECOND;
}

/* Installs the probes' "logfile" property (the timing log, a string) and
 * "datafile" property (a raw copy of the buffers) under the given ids. */
void ruvo_timing_log_install_logfile(GObjectClass* klass, guint id);
void ruvo_timing_log_install_datafile(GObjectClass* klass, guint id);

/* Writes "first\tsecond\trunning_ms\ttime_ms\n" and flushes it. */
void ruvo_timing_log_line(FILE* file, gint first, gint second, guint64 running_ms, guint64 time_ms);

G_END_DECLS

#endif
