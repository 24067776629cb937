/* Under ThreadSanitizer: GLib's mutexes and conditions wait on futexes,
 * which the sanitizer does not see, so everything guarded by a GMutex
 * (GStreamer's object locks included) would look unsynchronised. These
 * wrappers take the place of GLib's functions in the test program and tell
 * the sanitizer about each acquire and release; and the program's
 * suppressions cover what is left, for the programs that link this file only.
 * Without the sanitizer this file is empty. */
#if defined(__SANITIZE_THREAD__)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <gst/gst.h>

void __tsan_acquire(void* addr);
void __tsan_release(void* addr);

/* GLib's and GStreamer's internals the sanitizer still cannot follow:
 * - a recursive mutex (GStreamer's task and stream locks) creates its pthread
 *   mutex on first use and publishes it with an uninstrumented atomic, so the
 *   first lock on another thread looks like a race inside the lock call;
 * - an audio ring buffer hands segments between the device side and the
 *   element's streaming thread through its segment counter, an atomic inside
 *   GStreamer's audio library, so the segment data written on one side and
 *   read on the other look unsynchronised (GStreamer's audio library is
 *   built without frame pointers, so a report's stack often ends in the
 *   library before it reaches the ring buffer's function: the library itself
 *   is named too, whose only accesses the sanitizer sees are its copies into
 *   and out of such segments);
 * - a bus message (a warning's GError) is read by the application and freed
 *   by the streaming thread that posted it, when the last reference goes;
 *   the message's reference count is an atomic inside GStreamer, as is that
 *   of every other mini object (events, queries, buffers), freed in
 *   gst_mini_object_unref by whichever thread drops the last reference;
 * - GLib's slice allocator hands the chunks of its slabs between threads
 *   through its own locks, so zeroing a chunk looks like a race with the
 *   slab's allocation or the chunk's last use on another thread; and when
 *   it trims its magazine cache, it frees their memory under locks it takes
 *   by direct calls inside GLib, which no wrapper here sees. GLib is built
 *   without frame pointers, so such a report's stack holds no GLib function
 *   to name, only the library: it is named, as GStreamer's audio library is.
 *   A race between two accesses of our own code, whose stacks hold only
 *   our frames, is still reported.
 * A buffer's memory, too, is freed by whichever thread drops the last
 * reference (the branches of a tee share their buffers), so an element's
 * reads on another thread would look unsynchronised with the free: below,
 * unmapping a buffer or copying out of it releases its memory, and freeing
 * a block acquires it.
 * The sanitizer reads these besides the preset's suppressions file. */
const char* __tsan_default_suppressions(void);
const char* __tsan_default_suppressions(void) {
    return "race_top:pthread_mutex_lock\n"
           "race:gst_audio_ring_buffer_read\n"
           "race:gst_audio_ring_buffer_commit\n"
           "race:libgstaudio-1.0.so\n"
           "race:g_error_free\n"
           "race:gst_mini_object_unref\n"
           "race:g_slice_alloc\n"
           "race:libglib-2.0.so\n";
}

typedef void (*MutexFn)(GMutex*);
typedef gboolean (*TryFn)(GMutex*);
typedef void (*WaitFn)(GCond*, GMutex*);
typedef gboolean (*WaitUntilFn)(GCond*, GMutex*, gint64);
typedef void (*UnmapFn)(GstBuffer*, GstMapInfo*);
typedef gsize (*ExtractFn)(GstBuffer*, gsize, gpointer, gsize);
typedef void (*FreeFn)(gpointer);
typedef void (*SliceFreeFn)(gsize, gpointer);

/* GLib's own functions, found before any thread starts. */
static MutexFn real_lock, real_unlock;
static TryFn real_trylock;
static WaitFn real_wait;
static WaitUntilFn real_wait_until;
static UnmapFn real_unmap;
static ExtractFn real_extract;
static FreeFn real_free;
static SliceFreeFn real_slice_free;

__attribute__((constructor)) static void find_glib_functions(void) {
    /* Also called directly by a wrapper that a library's start-up reaches
     * first. */
    real_lock = (MutexFn)dlsym(RTLD_NEXT, "g_mutex_lock");
    real_unlock = (MutexFn)dlsym(RTLD_NEXT, "g_mutex_unlock");
    real_trylock = (TryFn)dlsym(RTLD_NEXT, "g_mutex_trylock");
    real_wait = (WaitFn)dlsym(RTLD_NEXT, "g_cond_wait");
    real_wait_until = (WaitUntilFn)dlsym(RTLD_NEXT, "g_cond_wait_until");
    real_unmap = (UnmapFn)dlsym(RTLD_NEXT, "gst_buffer_unmap");
    real_extract = (ExtractFn)dlsym(RTLD_NEXT, "gst_buffer_extract");
    real_free = (FreeFn)dlsym(RTLD_NEXT, "g_free");
    real_slice_free = (SliceFreeFn)dlsym(RTLD_NEXT, "g_slice_free1");
}

void g_mutex_lock(GMutex* mutex) {
    if (real_lock == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    real_lock(mutex);
    __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex* mutex) {
    if (real_trylock == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    const gboolean taken = real_trylock(mutex);
    if (taken)
        __tsan_acquire(mutex);
    return taken;
}

void g_mutex_unlock(GMutex* mutex) {
    if (real_unlock == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    __tsan_release(mutex);
    real_unlock(mutex);
}

void g_cond_wait(GCond* cond, GMutex* mutex) {
    if (real_wait == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    __tsan_release(mutex);
    real_wait(cond, mutex);
    __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 end_time) {
    if (real_wait_until == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    __tsan_release(mutex);
    const gboolean signalled = real_wait_until(cond, mutex, end_time);
    __tsan_acquire(mutex);
    return signalled;
}

void gst_buffer_unmap(GstBuffer* buffer, GstMapInfo* info) {
    if (real_unmap == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    __tsan_release(info->memory);
    real_unmap(buffer, info);
}

gsize gst_buffer_extract(GstBuffer* buffer, gsize offset, gpointer dest, gsize size) {
    if (real_extract == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    const gsize copied = real_extract(buffer, offset, dest, size);
    for (guint i = 0; i < gst_buffer_n_memory(buffer); i++)
        __tsan_release(gst_buffer_peek_memory(buffer, i));
    return copied;
}

void g_free(gpointer block) {
    if (real_free == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    if (block != NULL)
        __tsan_acquire(block);
    real_free(block);
}

void g_slice_free1(gsize size, gpointer block) {
    if (real_slice_free == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    if (block != NULL)
        __tsan_acquire(block);
    real_slice_free(size, block);
}

#endif
