/* Engine settings block defaults, bounded text copies, the engine's
 * process-wide log facility and dump directory. */
#include "audio_settings.h"

#include <windows.h>

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

void audio_copy_text(char* dst, size_t dst_size, const char* src) {
    if (!dst || dst_size == 0)
        return;
    size_t n = 0;
    if (src) {
        while (n + 1 < dst_size && src[n])
            n++;
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

const char* audio_error_kind_name(int error) {
    switch (error) {
    case AUDIO_ERROR_NONE:
        return "none";
    case AUDIO_ERROR_OPEN_FAILED:
        return "open-failed";
    case AUDIO_ERROR_UNRESPONSIVE:
        return "unresponsive";
    default:
        return "unspecified";
    }
}

void audio_instance_init_settings(AudioIOSettings* settings) {
    memset(settings, 0, sizeof *settings);
    settings->speaker_gain = 1.0f;
    settings->mic_gain = 1.0f;
    settings->speaker_delay = 20.0f;
    settings->mic_delay = 20.0f;
    settings->use_aec = 1;
    settings->use_agc = 1;
    settings->use_acc = 1;
    settings->use_noisered = 1;
    audio_log(AUDIO_LOG_SETTINGS,
              "audioio:: Initial settings:\n\t speaker gain = %2.1f\n\t mic gain = %2.1f\n"
              "\t use_aec=%d\n\t use_agc=%d\t use_acc=%d\n\t use_noisered=%d\n",
              settings->speaker_gain, settings->mic_gain, settings->use_aec, settings->use_agc,
              settings->use_acc, settings->use_noisered);
}

/* The module's two locks and the log's condition, set up at their first use. */
static INIT_ONCE locks_once = INIT_ONCE_STATIC_INIT;
static CRITICAL_SECTION log_lock;
static CRITICAL_SECTION dump_lock;
static CONDITION_VARIABLE log_calls_ended = CONDITION_VARIABLE_INIT;

static BOOL WINAPI init_locks(PINIT_ONCE once, PVOID parameter, PVOID* context) {
    (void)once;
    (void)parameter;
    (void)context;
    InitializeCriticalSection(&log_lock);
    InitializeCriticalSection(&dump_lock);
    return TRUE;
}

static void lock(CRITICAL_SECTION* section) {
    InitOnceExecuteOnce(&locks_once, init_locks, NULL, NULL);
    EnterCriticalSection(section);
}

/* The log facility: the level is read without locks on every message, so
 * it is an atomic. The callback and its user pointer change together under
 * a lock and are read as one pair. Setting them returns only once no call
 * of the callback read under the previous setting is still running, so the
 * caller may then free what the old user pointer leads to. Calls are
 * counted by the setting they read (its parity): a call that starts after a
 * change counts against the new setting and is not waited for. */
static atomic_int log_level;
static audio_log_callback log_callback;
static void* log_user;
static unsigned log_setting;    /* raised by every change */
static unsigned log_running[2]; /* calls running, by the parity of their setting */
static atomic_int log_has_callback;

void audio_log_set_level(int level) {
    atomic_store_explicit(&log_level, level, memory_order_relaxed);
}

int audio_log_get_level(void) {
    return atomic_load_explicit(&log_level, memory_order_relaxed);
}

void audio_log_set_callback(audio_log_callback callback, void* user) {
    lock(&log_lock);
    unsigned previous = log_setting & 1u;
    log_callback = callback;
    log_user = user;
    log_setting++;
    atomic_store_explicit(&log_has_callback, callback != NULL, memory_order_release);
    while (log_running[previous] != 0)
        SleepConditionVariableCS(&log_calls_ended, &log_lock, INFINITE);
    LeaveCriticalSection(&log_lock);
}

void audio_log(int level, const char* format, ...) {
    if (audio_log_get_level() < level)
        return;
    if (!atomic_load_explicit(&log_has_callback, memory_order_acquire))
        return;
    char text[AUDIO_LOG_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        text[0] = '\0';
    lock(&log_lock);
    audio_log_callback callback = log_callback;
    void* user = log_user;
    unsigned setting = log_setting & 1u;
    if (callback)
        log_running[setting]++;
    LeaveCriticalSection(&log_lock);
    if (!callback)
        return;
    callback(level, text, user);
    lock(&log_lock);
    if (--log_running[setting] == 0)
        WakeAllConditionVariable(&log_calls_ended);
    LeaveCriticalSection(&log_lock);
}

/* Dump directory: set rarely, read when a dump file is opened. */
static char dump_directory[AUDIO_TEXT_LEN * 4];

void audio_set_dump_directory(const char* directory) {
    lock(&dump_lock);
    audio_copy_text(dump_directory, sizeof dump_directory, directory);
    LeaveCriticalSection(&dump_lock);
}

int audio_dump_path(char* buf, size_t size, const char* name) {
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (!name || !name[0])
        return 0;
    lock(&dump_lock);
    int ok = 0;
    if (dump_directory[0]) {
        int n = snprintf(buf, size, "%s/%s", dump_directory, name);
        ok = n > 0 && (size_t)n < size;
        if (!ok)
            buf[0] = '\0';
    }
    LeaveCriticalSection(&dump_lock);
    return ok;
}
