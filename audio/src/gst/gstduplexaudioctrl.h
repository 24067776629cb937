/* The process-wide duplex audio controller: one duplex thread paced by the
 * pipeline clock moves one 10 ms segment per cycle out of every duplex sink's
 * ring buffer and into every duplex source's, and an engine thread runs the
 * audio device engine on the mix of the sinks. */
#ifndef GST_DUPLEX_AUDIO_CTRL_H
#define GST_DUPLEX_AUDIO_CTRL_H

#include "audio_instance.h"

#include <gst/audio/audio.h>
#include <gst/gst.h>

G_BEGIN_DECLS

/* 48 kHz mono float, 10 ms per segment. */
#define DUPLEX_AUDIO_SAMPLES 480
#define DUPLEX_AUDIO_SEGMENT_BYTES (DUPLEX_AUDIO_SAMPLES * 4)
#define DUPLEX_AUDIO_PERIOD_NS ((GstClockTime)10000000)
/* Rows of sink positions (x, y, z) ahead of the samples in the mix. */
#define DUPLEX_AUDIO_POSITION_ROWS 3

/* The engine functions the controller calls. The plugin uses the audio
 * device engine; tests put a fake in its place. */
typedef struct {
    audio_instance* (*create)(GstClock* clock, int frame_ms, int use_test_device,
                              const GstStructure* test_params);
    void (*destroy)(audio_instance* instance);
    int (*init_io)(audio_instance* instance, AudioIOSettings* settings);
    void (*deinit_io)(audio_instance* instance);
    void (*process_float)(audio_instance* instance, const float* far_end, float* mic_out, int count,
                          int channels, int offset, AudioIOSettings* settings);
    void (*handle_any_errors)(audio_instance* instance, AudioIOSettings* settings);
    int (*list_capture_devices)(audio_device_callback callback, void* user);
    int (*list_playout_devices)(audio_device_callback callback, void* user);
} GstDuplexAudioEngine;

/* The audio device engine's functions. */
const GstDuplexAudioEngine* gst_duplex_audio_engine_audioio(void);

/* The engine of controllers created from now on (NULL: the audio device
 * engine). */
void gst_duplex_audio_ctrl_set_engine(const GstDuplexAudioEngine* engine);

typedef struct _GstDuplexAudioCtrl GstDuplexAudioCtrl;
typedef struct _DuplexAudioRingBuffer DuplexAudioRingBuffer;

/* The controller with a new reference, created on first use. */
GstDuplexAudioCtrl* gst_duplex_audio_ctrl_get(void);
GstDuplexAudioCtrl* gst_duplex_audio_ctrl_ref(GstDuplexAudioCtrl* ctrl);
/* The last reference stops the duplex thread and frees the controller. */
void gst_duplex_audio_ctrl_unref(GstDuplexAudioCtrl* ctrl);

/* Stores a reference to the pipeline clock (NULL leaves it); TRUE. */
gboolean gst_duplex_audio_ctrl_set_clock(GstDuplexAudioCtrl* ctrl, GstClock* clock);

/* Ring buffers served by the duplex thread. Adding one twice keeps a single
 * entry; removing one that is not there changes nothing. */
void gst_duplex_audio_ctrl_add_sink_ringbuffer(GstDuplexAudioCtrl* ctrl, DuplexAudioRingBuffer* rb);
void gst_duplex_audio_ctrl_add_src_ringbuffer(GstDuplexAudioCtrl* ctrl, DuplexAudioRingBuffer* rb);
void gst_duplex_audio_ctrl_remove_sink_ringbuffer(GstDuplexAudioCtrl* ctrl,
                                                  DuplexAudioRingBuffer* rb);
void gst_duplex_audio_ctrl_remove_src_ringbuffer(GstDuplexAudioCtrl* ctrl,
                                                 DuplexAudioRingBuffer* rb);

/* Starts the duplex thread when a ring buffer is started and none runs;
 * stops it when it runs and no ring buffer is started. */
void gst_duplex_audio_ctrl_check_ringbuffers(GstDuplexAudioCtrl* ctrl);
void gst_duplex_audio_ctrl_start(GstDuplexAudioCtrl* ctrl);
void gst_duplex_audio_ctrl_stop(GstDuplexAudioCtrl* ctrl);
gboolean gst_duplex_audio_ctrl_is_running(GstDuplexAudioCtrl* ctrl);

/* Clock time at which the current (or last) duplex thread began, or
 * GST_CLOCK_TIME_NONE before the first; cycles that thread completed. */
GstClockTime gst_duplex_audio_ctrl_get_start_time(GstDuplexAudioCtrl* ctrl);
guint32 gst_duplex_audio_ctrl_get_cycle_count(GstDuplexAudioCtrl* ctrl);
gint64 gst_duplex_audio_ctrl_get_late_threshold(GstDuplexAudioCtrl* ctrl);
/* Whether the engine thread has opened the engine and takes commands. */
gboolean gst_duplex_audio_ctrl_is_engine_ready(GstDuplexAudioCtrl* ctrl);

/* The threshold that the environment's text gives (NULL: 20 ms). */
gint64 gst_duplex_audio_ctrl_parse_late_threshold(const gchar* text);

/* A copy of the structure is kept for the next duplex thread; the getter
 * returns a new copy or NULL. */
void gst_duplex_audio_ctrl_set_test_params(GstDuplexAudioCtrl* ctrl, const GstStructure* params);
GstStructure* gst_duplex_audio_ctrl_get_test_params(GstDuplexAudioCtrl* ctrl);

/* Device names, the default device first. */
GValueArray* gst_duplex_audio_ctrl_list_capture_devices(GstDuplexAudioCtrl* ctrl);
GValueArray* gst_duplex_audio_ctrl_list_playout_devices(GstDuplexAudioCtrl* ctrl);

/* The data steps of one cycle: the far-end mix, (480 + 3) rows of C columns
 * (C: registered sinks, at least 1) freed with g_free; and the microphone
 * segment written into every source. */
gfloat* gst_duplex_audio_ctrl_get_sinks_buffer_mix(GstDuplexAudioCtrl* ctrl, gint samples,
                                                   gint* columns);
void gst_duplex_audio_ctrl_set_src_buffers(GstDuplexAudioCtrl* ctrl, const gfloat* mic,
                                           gint samples);

/* Signal data of "audio-device-error": a new "AudioDeviceErrorInfo". */
GstStructure* gst_duplex_audio_ctrl_error_info(const audio_error_record* record);

/* Replaces an element's string field with a copy of value under the
 * element's object lock, freeing the old one after. */
void gst_duplex_audio_replace_string(GstObject* element, gchar** field, const gchar* value);

/* Installs the properties both duplex elements have ("device-name",
 * "use-test-device", "converse-device-name", "test-params") under the given
 * ids, and the class' "audio-device-error" signal. */
void gst_duplex_audio_install_shared_properties(GObjectClass* klass, guint device_name_id,
                                                guint use_test_device_id, guint converse_id,
                                                guint test_params_id);

/* The name of a state change for the elements' log lines, or "UNKNOWN STATE
 * TRANSITION". */
const gchar* gst_duplex_audio_transition_name(GstStateChange transition);

G_END_DECLS

#endif
