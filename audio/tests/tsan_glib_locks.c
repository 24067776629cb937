/* Under ThreadSanitizer, for the programs that drive GLib and GStreamer
 * (their tests and media-scenario link this file; without the sanitizer it
 * is empty). GLib and GStreamer are not instrumented: the sanitizer sees
 * neither their loads and stores nor their atomics, only what they ask of
 * the C library. Three things make the rest consistent:
 * - GLib's mutexes and conditions wait on futexes, out of the sanitizer's
 *   sight, so everything guarded by a GMutex (GStreamer's object locks
 *   included) would look unsynchronised: these wrappers take the place of
 *   GLib's functions and tell the sanitizer of each acquire and release.
 *   (GLib's calls inside GLib go to its own functions, and stay unseen.)
 * - GLib's slice allocator hands its chunks from one thread to another
 *   through its own locks, so a chunk's new owner would look unsynchronised
 *   with its last one (a buffer's fields, for one, written by an element,
 *   then those of the next buffer in the same chunk): freeing a chunk
 *   releases it and allocating one acquires it, as the allocator's locks
 *   order them.
 * - What GLib and GStreamer ask of the C library themselves (their copies,
 *   fills and frees, the first lock of a recursive mutex, whose making they
 *   publish with an atomic of their own) stays out of the sanitizer's sight,
 *   as their loads and stores do: ignore_noninstrumented_modules. It tells
 *   their accesses apart by where they are made, not by what a report's
 *   stacks hold, so every access of our own code is still checked, whichever
 *   thread makes it and whoever calls it (tsan_glib_canary_test).
 * No suppression: a race that shows is ours. */
#if defined(__SANITIZE_THREAD__)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>

void __tsan_acquire(void* addr);
void __tsan_release(void* addr);

const char* __tsan_default_options(void);
const char* __tsan_default_options(void) {
    return "ignore_noninstrumented_modules=1";
}

typedef void (*MutexFn)(GMutex*);
typedef gboolean (*TryFn)(GMutex*);
typedef void (*WaitFn)(GCond*, GMutex*);
typedef gboolean (*WaitUntilFn)(GCond*, GMutex*, gint64);
typedef gpointer (*SliceAllocFn)(gsize);
typedef gpointer (*SliceCopyFn)(gsize, gconstpointer);
typedef void (*SliceFreeFn)(gsize, gpointer);
typedef void (*SliceFreeChainFn)(gsize, gpointer, gsize);

/* GLib's own functions, found before any thread starts. */
static MutexFn real_lock, real_unlock;
static TryFn real_trylock;
static WaitFn real_wait;
static WaitUntilFn real_wait_until;
static SliceAllocFn real_slice_alloc, real_slice_alloc0;
static SliceCopyFn real_slice_copy;
static SliceFreeFn real_slice_free;
static SliceFreeChainFn real_slice_free_chain;

__attribute__((constructor)) static void find_glib_functions(void) {
    /* Also called directly by a wrapper that a library's start-up reaches
     * first. */
    real_lock = (MutexFn)dlsym(RTLD_NEXT, "g_mutex_lock");
    real_unlock = (MutexFn)dlsym(RTLD_NEXT, "g_mutex_unlock");
    real_trylock = (TryFn)dlsym(RTLD_NEXT, "g_mutex_trylock");
    real_wait = (WaitFn)dlsym(RTLD_NEXT, "g_cond_wait");
    real_wait_until = (WaitUntilFn)dlsym(RTLD_NEXT, "g_cond_wait_until");
    real_slice_alloc = (SliceAllocFn)dlsym(RTLD_NEXT, "g_slice_alloc");
    real_slice_alloc0 = (SliceAllocFn)dlsym(RTLD_NEXT, "g_slice_alloc0");
    real_slice_copy = (SliceCopyFn)dlsym(RTLD_NEXT, "g_slice_copy");
    real_slice_free = (SliceFreeFn)dlsym(RTLD_NEXT, "g_slice_free1");
    real_slice_free_chain = (SliceFreeChainFn)dlsym(RTLD_NEXT, "g_slice_free_chain_with_offset");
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

gpointer g_slice_alloc(gsize size) {
    if (real_slice_alloc == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    gpointer chunk = real_slice_alloc(size);
    if (chunk != NULL)
        __tsan_acquire(chunk);
    return chunk;
}

gpointer g_slice_alloc0(gsize size) {
    if (real_slice_alloc0 == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    gpointer chunk = real_slice_alloc0(size);
    if (chunk != NULL)
        __tsan_acquire(chunk);
    return chunk;
}

gpointer g_slice_copy(gsize size, gconstpointer source) {
    if (real_slice_copy == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    gpointer chunk = real_slice_copy(size, source);
    if (chunk != NULL)
        __tsan_acquire(chunk);
    return chunk;
}

void g_slice_free1(gsize size, gpointer chunk) {
    if (real_slice_free == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    if (chunk != NULL)
        __tsan_release(chunk);
    real_slice_free(size, chunk);
}

void g_slice_free_chain_with_offset(gsize size, gpointer chain, gsize next_offset) {
    if (real_slice_free_chain == NULL) /* called by a library's own start-up, single-threaded */
        find_glib_functions();
    for (gpointer chunk = chain; chunk != NULL;
         chunk = *(gpointer*)((char*)chunk + next_offset))
        __tsan_release(chunk);
    real_slice_free_chain(size, chain, next_offset);
}

#endif
