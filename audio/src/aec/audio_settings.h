/* Engine settings block, per-direction error records, the engine's log
 * facility and dump directory, and multimedia scheduler registration. */
#ifndef RUVO_AUDIO_SETTINGS_H
#define RUVO_AUDIO_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_TEXT_LEN 256

/* Error kinds of audio_error_record.error. */
enum {
    AUDIO_ERROR_NONE = 0,
    AUDIO_ERROR_OPEN_FAILED = 1,
    AUDIO_ERROR_UNRESPONSIVE = 2
    /* any other value is reported as "unspecified" */
};

typedef struct audio_error_record {
    int error;          /* AUDIO_ERROR_* (other values: unspecified) */
    int platform_error; /* operating-system result (HRESULT), 0 if none */
    int error_severity; /* 0 or 1 */
    int close_device;   /* 1 asks the engine to close the device */
    int reported;       /* handed over (device) or signalled (controller) */
    char error_details[AUDIO_TEXT_LEN];
    int reopen_blocked; /* 1: the engine must not reopen by itself */
    int backoff_stage;  /* 0 or 1, advanced by the controller's poll */
    char device_name[AUDIO_TEXT_LEN];
} audio_error_record;

typedef struct AudioIOSettings {
    float speaker_gain;  /* carried and printed, not applied */
    float mic_gain;      /* carried and printed, not applied */
    float speaker_delay; /* ms */
    float mic_delay;     /* ms */
    int use_aec;
    int use_agc;
    int use_acc;
    int use_noisered;
    int reserved1;
    int reserved2;
    int use_test_device;                 /* read when the instance is created */
    char capture_device[AUDIO_TEXT_LEN]; /* UTF-8, empty = default */
    char playout_device[AUDIO_TEXT_LEN]; /* UTF-8, empty = default */
    int64_t aio_init;                    /* ns */
    int64_t aio_capture;                 /* ns */
    int64_t aio_process;                 /* ns */
    int64_t aio_playout;                 /* ns */
    int64_t aio_cleanup;                 /* ns */
    audio_error_record capture_error;
    audio_error_record playout_error;
} AudioIOSettings;

/* Writes the defaults and logs them at level 400. */
void audio_instance_init_settings(AudioIOSettings* settings);

/* Bounded text copy: at most dst_size - 1 bytes of src, always terminated.
 * src NULL gives an empty text. */
void audio_copy_text(char* dst, size_t dst_size, const char* src);

/* Name under which an error kind is signalled: "none", "open-failed",
 * "unresponsive", or "unspecified" for any other value. */
const char* audio_error_kind_name(int error);

/* Log levels in use. */
enum {
    AUDIO_LOG_CONFIG = 100,
    AUDIO_LOG_FAILURE = 300,
    AUDIO_LOG_SETTINGS = 400,
    AUDIO_LOG_INFO = 500,
    AUDIO_LOG_DEBUG = 600
};

/* Largest formatted message, terminator included. */
#define AUDIO_LOG_MAX 2048

typedef void (*audio_log_callback)(int level, const char* text, void* user);

/* Process-wide; level 0 and no callback at load, so the engine is silent. */
void audio_log_set_level(int level);
int audio_log_get_level(void);
/* Returns once no call of the previous callback is running: its user data
 * may then be freed. A callback must not set the callback itself. */
void audio_log_set_callback(audio_log_callback callback, void* user);
/* printf-style; formatted (cut to AUDIO_LOG_MAX - 1 bytes) and handed to the
 * callback only when the current level is at least `level` and a callback
 * is set. */
void audio_log(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Process-wide dump directory, empty at load. Dumps are written only when
 * it is set: audio_dump_path writes "<directory>/<name>" into buf and
 * returns 1, or returns 0 (buf empty) when no directory is set or the path
 * does not fit. */
void audio_set_dump_directory(const char* directory);
int audio_dump_path(char* buf, size_t size, const char* name);

/* Multimedia class scheduler ("Pro Audio") for the calling thread. */
void audio_mmcss_enter(HMODULE* module, HANDLE* task);
void audio_mmcss_leave(HMODULE* module, HANDLE* task);

#ifdef __cplusplus
}
#endif

#endif
