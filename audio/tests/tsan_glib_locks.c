/* Under ThreadSanitizer, for the programs that drive GLib and GStreamer
 * (their tests and media-scenario link this file; without the sanitizer it
 * is empty). GLib and GStreamer are not instrumented: the sanitizer sees
 * neither their loads and stores nor their atomics, only what they ask of
 * the C library. Everything our code does is checked as in any other
 * program: no option or suppression applies to our modules. This file
 * makes the rest consistent:
 * - GLib's mutexes are told to the sanitizer as mutexes (lock order,
 *   misuse), and the orderings GLib and GStreamer make by wrappers that take
 *   the place of their exported functions for every caller outside the
 *   library itself: conditions, recursive mutexes and reader-writer locks
 *   (a lock acquires, an unlock releases), its thread pool (a push
 *   releases, the pool's thread acquires before it runs the task), a
 *   one-time initialisation (the leave releases, whoever finds it done
 *   acquires) and the reference counts of objects and mini objects (an
 *   unref releases; what is freed while a reference is dropped acquires
 *   every earlier unref of it, as the count's atomic decrement does).
 * - A mini object's last unref frees the buffer, its memory and its data in
 *   view, whoever allocated them.
 * - The audio ring's segments change hands through the audio library's own
 *   atomics: the hand-over is told (ruvo_ring_handover.h) by our elements
 *   and, for a caller of its own, by the ring's read and commit here, and
 *   around each of the audio library's copies out of a ring's memory. Its
 *   copies into a ring, and out of one inside its reader's unchecked region
 *   (the duplex source's chain-up), are out of view; its copies of any
 *   other memory are checked as they are and order nothing.
 * - What GLib does to its own memory stays out of view: the C library calls
 *   libglib makes itself are ignored (called_from_lib), except those that
 *   read, write or free memory, which this file overrides and checks for
 *   memory that is not GLib's or GStreamer's own; its slices are malloc's
 *   blocks (G_SLICE=always-malloc, set before GLib starts: the program
 *   starts again with it), so that no slab hands a chunk from one thread to
 *   another unseen.
 * - What GLib and GStreamer allocate for themselves through GLib's
 *   allocator is made and freed out of view too; memory our code
 *   allocates, directly or through GLib, is freed in view, whoever frees it
 *   (a wrapped buffer's last unref, a destroy notify), and a copy GLib makes
 *   for the others reads its source in view. A string GLib prints for our
 *   code (g_strdup_printf) is such a block of ours, and the text of a
 *   GString our code frees with it is freed in view; the other blocks GLib
 *   makes for our code are GLib's until our code frees them. What
 *   GStreamer's libraries and plugins ask of the C library is checked as it
 *   is.
 * An allocator's reuse of a block is never taken as an ordering.
 * tsan_glib_canary_test checks that each kind of race of ours is still
 * reported, and that GLib's reuse of its own memory is not. */
#if defined(__SANITIZE_THREAD__)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>
#include <gst/gst.h>
#include <sanitizer/tsan_interface.h>

#include "../src/gst/ruvo_ring_handover.h"
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void __tsan_read_range(void* addr, long size);
void __tsan_ignore_thread_begin(void);
void __tsan_ignore_thread_end(void);
int __tsan_locate_address(unsigned long addr, char* name, unsigned long name_size,
                           unsigned long* region_address, unsigned long* region_size);
int __tsan_get_alloc_stack(unsigned long addr, unsigned long* trace, unsigned long size,
                           int* thread_id, unsigned long* os_id);

/* GLib's own calls of the C library are left out of the sanitizer's view
 * (its memory, ordered by its own locks and atomics); those that read,
 * write or free memory are told again below for memory that is not GLib's
 * or GStreamer's own. GObject's class initialisation lock and GStreamer's
 * locks (its registry's, its formats') are taken in both orders inside
 * GObject and GStreamer alone (a class initialised while GStreamer holds
 * its lock, GStreamer's lock taken in a class initialisation): those
 * inversions are theirs. Weak: a program with suppressions of its own may
 * define them (with these lines among them). */
__attribute__((weak)) const char* __tsan_default_suppressions(void);
__attribute__((weak)) const char* __tsan_default_suppressions(void) {
    return "called_from_lib:libglib-2.0.so.0\n"
           "deadlock:g_type_class_ref\n";
}

/* GLib reads G_SLICE once, at its library's start-up, before the program's
 * constructors run (and before the C library's environment is there for a
 * pre-initialiser to change): a program started without it starts again
 * with it, first thing. */
/* Whether a G_SLICE setting asks for malloc's blocks among its options. */
static int slices_from_malloc(const char* setting) {
    static const char option[] = "always-malloc";
    for (const char* at = strstr(setting, option); at != NULL; at = strstr(at + 1, option)) {
        const char end = at[sizeof option - 1];
        if ((at == setting || at[-1] == ',') && (end == '\0' || end == ','))
            return 1;
    }
    return 0;
}

static void restart_with_slices_from_malloc(int argc, char** argv, char** envp) {
    (void)argc;
    static const char name[] = "G_SLICE=";
    static const char option[] = "always-malloc";
    size_t count = 0;
    const char* given = NULL;
    for (; envp[count] != NULL; ++count)
        if (strncmp(envp[count], name, sizeof name - 1) == 0)
            given = envp[count] + sizeof name - 1;
    if (given != NULL && slices_from_malloc(given))
        return;
    /* Other options the setting has are kept. */
    const size_t given_length = given != NULL ? strlen(given) : 0;
    char wanted[sizeof name + given_length + sizeof option + 1];
    if (given != NULL && given_length > 0)
        snprintf(wanted, sizeof wanted, "%s%s,%s", name, given, option);
    else
        snprintf(wanted, sizeof wanted, "%s%s", name, option);
    char* env[count + 2];
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
        if (strncmp(envp[i], name, sizeof name - 1) != 0)
            env[kept++] = envp[i];
    env[kept++] = wanted;
    env[kept] = NULL;
    execve("/proc/self/exe", argv, env);
    static const char failed[] = "tsan_glib_locks: cannot start again with G_SLICE=always-malloc\n";
    if (write(2, failed, sizeof failed - 1) < 0)
        _exit(127);
    _exit(127);
}
typedef void (*PreInitFn)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) static const PreInitFn restart =
    restart_with_slices_from_malloc;

/* ---- GLib's and GStreamer's own functions, found before any thread starts ---- */
typedef gpointer (*AllocFn)(gsize);
typedef gpointer (*ReallocFn)(gpointer, gsize);
typedef void (*MutexFn)(GMutex*);
typedef gboolean (*TryFn)(GMutex*);
typedef void (*WaitFn)(GCond*, GMutex*);
typedef gboolean (*WaitUntilFn)(GCond*, GMutex*, gint64);
typedef void (*RecMutexFn)(GRecMutex*);
typedef gboolean (*RecTryFn)(GRecMutex*);
typedef void (*RWLockFn)(GRWLock*);
typedef gboolean (*RWTryFn)(GRWLock*);
typedef gboolean (*OnceEnterFn)(volatile void*);
typedef void (*OnceLeaveFn)(volatile void*, gsize);
typedef GThreadPool* (*PoolNewFn)(GFunc, gpointer, gint, gboolean, GError**);
typedef gboolean (*PoolPushFn)(GThreadPool*, gpointer, GError**);
typedef void (*PoolFreeFn)(GThreadPool*, gboolean, gboolean);
typedef void (*UnrefFn)(gpointer);
typedef guint (*RingCommitFn)(GstAudioRingBuffer*, guint64*, guint8*, gint, gint, gint*);
typedef guint (*RingReadFn)(GstAudioRingBuffer*, guint64, guint8*, guint, GstClockTime*);
typedef gchar* (*StringFreeFn)(GString*, gboolean);
typedef gchar* (*VprintfFn)(const gchar*, va_list);

static AllocFn real_malloc, real_malloc0, real_try_malloc, real_try_malloc0;
static ReallocFn real_realloc, real_try_realloc;
static MutexFn real_mutex_init, real_mutex_clear, real_lock, real_unlock;
static TryFn real_trylock;
static WaitFn real_wait;
static WaitUntilFn real_wait_until;
static RecMutexFn real_rec_lock, real_rec_unlock;
static RecTryFn real_rec_trylock;
static RWLockFn real_writer_lock, real_writer_unlock, real_reader_lock, real_reader_unlock;
static RWTryFn real_writer_trylock, real_reader_trylock;
static OnceEnterFn real_once_enter;
static OnceLeaveFn real_once_leave;
static PoolNewFn real_pool_new;
static PoolPushFn real_pool_push;
static PoolFreeFn real_pool_free;
static UnrefFn real_object_unref, real_mini_object_unref;
/* Set once the functions are found (the C library overrides below). */
static int overrides_ready;
static GstMiniObject* (*real_make_writable)(GstMiniObject*);
static RingCommitFn real_ring_commit;
static RingReadFn real_ring_read;
static StringFreeFn real_string_free;
static VprintfFn real_strdup_vprintf;

__attribute__((constructor)) static void find_real_functions(void) {
#define FIND(var, type, name) var = (type)dlsym(RTLD_NEXT, name)
    FIND(real_malloc, AllocFn, "g_malloc");
    FIND(real_malloc0, AllocFn, "g_malloc0");
    FIND(real_try_malloc, AllocFn, "g_try_malloc");
    FIND(real_try_malloc0, AllocFn, "g_try_malloc0");
    FIND(real_realloc, ReallocFn, "g_realloc");
    FIND(real_try_realloc, ReallocFn, "g_try_realloc");
    FIND(real_mutex_init, MutexFn, "g_mutex_init");
    FIND(real_mutex_clear, MutexFn, "g_mutex_clear");
    FIND(real_lock, MutexFn, "g_mutex_lock");
    FIND(real_unlock, MutexFn, "g_mutex_unlock");
    FIND(real_trylock, TryFn, "g_mutex_trylock");
    FIND(real_wait, WaitFn, "g_cond_wait");
    FIND(real_wait_until, WaitUntilFn, "g_cond_wait_until");
    FIND(real_rec_lock, RecMutexFn, "g_rec_mutex_lock");
    FIND(real_rec_unlock, RecMutexFn, "g_rec_mutex_unlock");
    FIND(real_rec_trylock, RecTryFn, "g_rec_mutex_trylock");
    FIND(real_writer_lock, RWLockFn, "g_rw_lock_writer_lock");
    FIND(real_writer_unlock, RWLockFn, "g_rw_lock_writer_unlock");
    FIND(real_writer_trylock, RWTryFn, "g_rw_lock_writer_trylock");
    FIND(real_reader_lock, RWLockFn, "g_rw_lock_reader_lock");
    FIND(real_reader_unlock, RWLockFn, "g_rw_lock_reader_unlock");
    FIND(real_reader_trylock, RWTryFn, "g_rw_lock_reader_trylock");
    FIND(real_once_enter, OnceEnterFn, "g_once_init_enter");
    FIND(real_once_leave, OnceLeaveFn, "g_once_init_leave");
    FIND(real_pool_new, PoolNewFn, "g_thread_pool_new");
    FIND(real_pool_push, PoolPushFn, "g_thread_pool_push");
    FIND(real_pool_free, PoolFreeFn, "g_thread_pool_free");
    FIND(real_object_unref, UnrefFn, "g_object_unref");
    FIND(real_mini_object_unref, UnrefFn, "gst_mini_object_unref");
    FIND(real_make_writable, GstMiniObject* (*)(GstMiniObject*), "gst_mini_object_make_writable");
    FIND(real_ring_commit, RingCommitFn, "gst_audio_ring_buffer_commit");
    FIND(real_ring_read, RingReadFn, "gst_audio_ring_buffer_read");
    FIND(real_string_free, StringFreeFn, "g_string_free");
    FIND(real_strdup_vprintf, VprintfFn, "g_strdup_vprintf");
#undef FIND
    overrides_ready = 1;
}
/* A library's start-up, single-threaded, may reach a wrapper before this
 * file's constructor has run. */
#define REAL(fn) (real_##fn != NULL ? real_##fn : (find_real_functions(), real_##fn))

/* ---- whose code, whose memory ---- */
/* A library function that this file calls for a caller may end in a tail
 * call of one of the allocator's wrappers below, whose return address is
 * then in this file: the functions that make such calls live in a section
 * of their own, whose code is never ours. */
#define CALLS_FOR_THE_LIBRARY __attribute__((noinline, section("tsan_glib_calls_for_the_library")))
extern const char __start_tsan_glib_calls_for_the_library[];
extern const char __stop_tsan_glib_calls_for_the_library[];

/* Whether a code address is ours: not in GLib, GObject, GStreamer and its
 * plugins, whose orderings the sanitizer does not see, nor in the C library
 * (its own allocations, on another's behalf). Remembered per thread, so
 * that no lock of this file orders two threads. */
static gboolean is_ours(const void* pc) {
    if ((const char*)pc >= __start_tsan_glib_calls_for_the_library &&
        (const char*)pc < __stop_tsan_glib_calls_for_the_library)
        return FALSE;
    static __thread struct {
        const void* pc;
        gboolean ours;
    } seen[256];
    const unsigned slot = ((uintptr_t)pc >> 2) % 256;
    if (seen[slot].pc == pc)
        return seen[slot].ours;
    static const char* const theirs[] = {"libglib-2.0.",    "libgobject-2.0.", "libgio-2.0.",
                                         "libgmodule-2.0.", "libgst",          "libc.so."};
    gboolean ours = TRUE;
    Dl_info info;
    if (dladdr(pc, &info) != 0 && info.dli_fname != NULL) {
        const char* slash = strrchr(info.dli_fname, '/');
        const char* name = slash != NULL ? slash + 1 : info.dli_fname;
        for (size_t i = 0; i < G_N_ELEMENTS(theirs); ++i)
            if (strncmp(name, theirs[i], strlen(theirs[i])) == 0)
                ours = FALSE;
    }
    seen[slot].pc = pc;
    seen[slot].ours = ours;
    return ours;
}

/* Whether the wrapper that expands it was called by our code. */
#define CALLED_BY_US is_ours(__builtin_return_address(0))

/* The innermost frames of the heap block's allocation; how many. */
static int allocation_frames(gconstpointer mem, unsigned long* trace, int size) {
    int thread;
    unsigned long os_thread;
    return __tsan_get_alloc_stack((unsigned long)mem, trace, size, &thread, &os_thread);
}

/* Whether our code allocated the heap block (the caller of malloc). */
static gboolean allocated_by_us(gconstpointer mem) {
    unsigned long trace[2];
    return allocation_frames(mem, trace, 2) == 2 && is_ours((const void*)trace[1]);
}

/* ---- reference counts: what is freed while a reference is dropped ---- */
/* The objects whose reference this thread is dropping, innermost last. */
enum { kDroppingDepth = 32 };
static __thread gpointer dropping[kDroppingDepth];
static __thread int dropping_count;
/* How many of them are mini objects (buffers, their memory, events...). */
static __thread int dropping_mini_objects;

CALLS_FOR_THE_LIBRARY static void drop_reference(gpointer object, UnrefFn real) {
    __tsan_release(object);
    if (dropping_count < kDroppingDepth)
        dropping[dropping_count] = object;
    ++dropping_count;
    real(object);
    --dropping_count;
}

/* What is freed under a dropped reference comes after every earlier unref
 * of the object: the last decrement of its count reads them all. */
static void acquire_dropped_references(void) {
    for (int i = 0; i < dropping_count && i < kDroppingDepth; ++i)
        __tsan_acquire(dropping[i]);
}

void g_object_unref(gpointer object) {
    drop_reference(object, REAL(object_unref));
}

/* A mini object's last unref frees it, its memory blocks and their data in
 * view, whoever allocated them: our use of a buffer after another thread
 * let it go is a use after free. */
void gst_mini_object_unref(GstMiniObject* object) {
    ++dropping_mini_objects;
    /* A buffer's memory blocks may be shared with other buffers (a region
     * taken from an adapter, a split); their references go inside
     * GStreamer as the buffer goes, so the drop is told for each too. */
    if (object != NULL && GST_IS_BUFFER(object)) {
        GstBuffer* buffer = GST_BUFFER_CAST(object);
        const guint blocks = gst_buffer_n_memory(buffer);
        for (guint i = 0; i < blocks; ++i)
            __tsan_release(gst_buffer_peek_memory(buffer, i));
    }
    drop_reference(object, REAL(mini_object_unref));
    --dropping_mini_objects;
}

/* A copy for writing lets the caller's reference go inside GStreamer, where
 * no wrapper sees it: the caller's unref is told before. */
GstMiniObject* gst_mini_object_make_writable(GstMiniObject* object) {
    __tsan_release(object);
    GstMiniObject* writable = REAL(make_writable)(object);
    /* Writable as it was: every other reference went before, on whichever
     * thread (a tee's other branch), and what its holder did with it. */
    if (writable == object)
        __tsan_acquire(object);
    return writable;
}

/* ---- GLib's allocator ---- */
/* Our code's blocks come from the C library as this file's own calls, in
 * view; the others' from GLib's functions, out of view. */
static void out_of_memory(gsize size) {
    g_error("failed to allocate %" G_GSIZE_FORMAT " bytes", size);
}

static gpointer allocate(gboolean ours, AllocFn real, gsize size, gboolean zero,
                         gboolean may_fail) {
    if (!ours)
        return real(size);
    if (size == 0)
        return NULL;
    gpointer mem = zero ? calloc(1, size) : malloc(size);
    if (mem == NULL && !may_fail)
        out_of_memory(size);
    return mem;
}

/* In view when our code frees it or allocated it, or a mini object's last
 * unref frees it. */
static gboolean free_in_view(gboolean ours, gpointer mem) {
    return ours || dropping_mini_objects > 0 || allocated_by_us(mem);
}

static void release(gboolean ours, gpointer mem) {
    if (mem == NULL)
        return;
    if (free_in_view(ours, mem)) {
        acquire_dropped_references();
        /* A mini object freed inside GStreamer: every drop told of it. */
        __tsan_acquire(mem);
        free(mem);
        return;
    }
    __tsan_ignore_thread_begin();
    free(mem);
    __tsan_ignore_thread_end();
}

static gpointer reallocate(gboolean ours, ReallocFn real, gpointer mem, gsize size,
                           gboolean may_fail) {
    if (mem == NULL ? !ours : !free_in_view(ours, mem))
        return real(mem, size);
    if (size == 0) {
        release(TRUE, mem);
        return NULL;
    }
    acquire_dropped_references();
    gpointer block = realloc(mem, size);
    if (block == NULL && !may_fail)
        out_of_memory(size);
    return block;
}

/* G_MAXSIZE when it overflows and may fail. */
static gsize product(gsize blocks, gsize block_size, gboolean may_fail) {
    gsize size;
    if (!__builtin_mul_overflow(blocks, block_size, &size))
        return size;
    if (!may_fail)
        g_error("overflow allocating %" G_GSIZE_FORMAT "*%" G_GSIZE_FORMAT " bytes", blocks,
                block_size);
    return G_MAXSIZE;
}

gpointer g_malloc(gsize size) {
    return allocate(CALLED_BY_US, REAL(malloc), size, FALSE, FALSE);
}
gpointer g_malloc0(gsize size) {
    return allocate(CALLED_BY_US, REAL(malloc0), size, TRUE, FALSE);
}
gpointer g_try_malloc(gsize size) {
    return allocate(CALLED_BY_US, REAL(try_malloc), size, FALSE, TRUE);
}
gpointer g_try_malloc0(gsize size) {
    return allocate(CALLED_BY_US, REAL(try_malloc0), size, TRUE, TRUE);
}
gpointer g_malloc_n(gsize blocks, gsize block_size) {
    return allocate(CALLED_BY_US, REAL(malloc), product(blocks, block_size, FALSE), FALSE, FALSE);
}
gpointer g_malloc0_n(gsize blocks, gsize block_size) {
    return allocate(CALLED_BY_US, REAL(malloc0), product(blocks, block_size, FALSE), TRUE, FALSE);
}
gpointer g_try_malloc_n(gsize blocks, gsize block_size) {
    const gsize size = product(blocks, block_size, TRUE);
    return size == G_MAXSIZE ? NULL : allocate(CALLED_BY_US, REAL(try_malloc), size, FALSE, TRUE);
}
gpointer g_try_malloc0_n(gsize blocks, gsize block_size) {
    const gsize size = product(blocks, block_size, TRUE);
    return size == G_MAXSIZE ? NULL : allocate(CALLED_BY_US, REAL(try_malloc0), size, TRUE, TRUE);
}
gpointer g_realloc(gpointer mem, gsize size) {
    return reallocate(CALLED_BY_US, REAL(realloc), mem, size, FALSE);
}
gpointer g_try_realloc(gpointer mem, gsize size) {
    return reallocate(CALLED_BY_US, REAL(try_realloc), mem, size, TRUE);
}
gpointer g_realloc_n(gpointer mem, gsize blocks, gsize block_size) {
    return reallocate(CALLED_BY_US, REAL(realloc), mem, product(blocks, block_size, FALSE), FALSE);
}
gpointer g_try_realloc_n(gpointer mem, gsize blocks, gsize block_size) {
    const gsize size = product(blocks, block_size, TRUE);
    return size == G_MAXSIZE ? NULL : reallocate(CALLED_BY_US, REAL(try_realloc), mem, size, TRUE);
}
void g_free(gpointer mem) {
    release(CALLED_BY_US, mem);
}

/* Slices are malloc's blocks (G_SLICE=always-malloc). */
gpointer g_slice_alloc(gsize size) {
    return allocate(CALLED_BY_US, REAL(malloc), size, FALSE, FALSE);
}
gpointer g_slice_alloc0(gsize size) {
    return allocate(CALLED_BY_US, REAL(malloc0), size, TRUE, FALSE);
}
void g_slice_free1(gsize size, gpointer mem) {
    (void)size;
    release(CALLED_BY_US, mem);
}
void g_slice_free_chain_with_offset(gsize size, gpointer chain, gsize next_offset) {
    (void)size;
    const gboolean ours = CALLED_BY_US;
    while (chain != NULL) {
        gpointer next = *(gpointer*)((char*)chain + next_offset);
        release(ours, chain);
        chain = next;
    }
}

/* A copy reads its source in view; a copy for them is theirs. */
static gpointer copy(gboolean ours, gconstpointer source, gsize size) {
    if (source == NULL || size == 0)
        return NULL;
    gpointer block = allocate(ours, REAL(malloc), size, FALSE, FALSE);
    if (ours) {
        memcpy(block, source, size);
        return block;
    }
    __tsan_read_range((void*)source, (long)size);
    __tsan_ignore_thread_begin();
    memcpy(block, source, size);
    __tsan_ignore_thread_end();
    return block;
}
gpointer g_memdup2(gconstpointer mem, gsize size) {
    return copy(CALLED_BY_US, mem, size);
}
gpointer g_slice_copy(gsize size, gconstpointer mem) {
    return copy(CALLED_BY_US, mem, size);
}
gchar* g_strdup(const gchar* text) {
    return text != NULL ? copy(CALLED_BY_US, text, strlen(text) + 1) : NULL;
}
gchar* g_strndup(const gchar* text, gsize size) {
    if (text == NULL)
        return NULL;
    const gboolean ours = CALLED_BY_US;
    const gsize length = strnlen(text, size);
    gchar* block = allocate(ours, REAL(malloc), size + 1, FALSE, FALSE);
    if (!ours) {
        __tsan_read_range((void*)text, (long)length);
        __tsan_ignore_thread_begin();
    }
    memcpy(block, text, length);
    memset(block + length, 0, size + 1 - length);
    if (!ours)
        __tsan_ignore_thread_end();
    return block;
}

/* A string GLib prints for our code is ours, as g_strdup's copy is: freed
 * in view by whoever frees it. */
static gchar* ours_instead(gchar* text) {
    if (text == NULL)
        return NULL;
    const size_t size = strlen(text) + 1;
    gchar* block = malloc(size);
    if (block == NULL)
        out_of_memory(size);
    memcpy(block, text, size);
    free(text);
    return block;
}
gchar* g_strdup_vprintf(const gchar* format, va_list args) {
    const gboolean ours = CALLED_BY_US;
    gchar* text = REAL(strdup_vprintf)(format, args);
    return ours ? ours_instead(text) : text;
}
gchar* g_strdup_printf(const gchar* format, ...) {
    const gboolean ours = CALLED_BY_US;
    va_list args;
    va_start(args, format);
    gchar* text = REAL(strdup_vprintf)(format, args);
    va_end(args);
    return ours ? ours_instead(text) : text;
}

/* The text of a GString our code frees with it is freed in view, as our
 * g_free of it would be. */
gchar* g_string_free(GString* string, gboolean free_segment) {
    if (!free_segment || string == NULL || !CALLED_BY_US)
        return REAL(string_free)(string, free_segment);
    release(TRUE, REAL(string_free)(string, FALSE));
    return NULL;
}

/* ---- locks ---- */
/* A GMutex is a futex of GLib's own, which the sanitizer does not see: it
 * is told as a mutex, so that the lock orders it takes part in, its unlock
 * by a thread that does not hold it and its destruction while held are
 * reported as for any other mutex (a lock acquires what the unlock before
 * it released). GLib's calls inside its own library reach no wrapper, and
 * take and give back its own mutexes there: out of view alike. */
void g_mutex_init(GMutex* mutex) {
    REAL(mutex_init)(mutex);
    __tsan_mutex_create(mutex, 0);
}
void g_mutex_clear(GMutex* mutex) {
    __tsan_mutex_destroy(mutex, 0);
    REAL(mutex_clear)(mutex);
}
void g_mutex_lock(GMutex* mutex) {
    __tsan_mutex_pre_lock(mutex, 0);
    REAL(lock)(mutex);
    __tsan_mutex_post_lock(mutex, 0, 0);
}
gboolean g_mutex_trylock(GMutex* mutex) {
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const gboolean taken = REAL(trylock)(mutex);
    __tsan_mutex_post_lock(
        mutex, taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
        0);
    return taken;
}
void g_mutex_unlock(GMutex* mutex) {
    __tsan_mutex_pre_unlock(mutex, 0);
    REAL(unlock)(mutex);
    __tsan_mutex_post_unlock(mutex, 0);
}
/* A wait gives the mutex back and takes it again. */
static void before_wait(GMutex* mutex) {
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}
static void after_wait(GMutex* mutex) {
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}
void g_cond_wait(GCond* cond, GMutex* mutex) {
    before_wait(mutex);
    REAL(wait)(cond, mutex);
    after_wait(mutex);
}
gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 end_time) {
    before_wait(mutex);
    const gboolean signalled = REAL(wait_until)(cond, mutex, end_time);
    after_wait(mutex);
    return signalled;
}

/* Its first lock makes it (a pthread mutex, published by an atomic of
 * GLib's own): all inside libglib, out of view. */
void g_rec_mutex_lock(GRecMutex* mutex) {
    REAL(rec_lock)(mutex);
    __tsan_acquire(mutex);
}
gboolean g_rec_mutex_trylock(GRecMutex* mutex) {
    const gboolean taken = REAL(rec_trylock)(mutex);
    if (taken)
        __tsan_acquire(mutex);
    return taken;
}
void g_rec_mutex_unlock(GRecMutex* mutex) {
    __tsan_release(mutex);
    REAL(rec_unlock)(mutex);
}

/* Writers release to everyone, readers to writers only (the lock's second
 * byte): two readers are not ordered by the lock. */
#define READERS(lock) ((char*)(lock) + 1)
void g_rw_lock_writer_lock(GRWLock* lock) {
    REAL(writer_lock)(lock);
    __tsan_acquire(lock);
    __tsan_acquire(READERS(lock));
}
gboolean g_rw_lock_writer_trylock(GRWLock* lock) {
    const gboolean taken = REAL(writer_trylock)(lock);
    if (taken) {
        __tsan_acquire(lock);
        __tsan_acquire(READERS(lock));
    }
    return taken;
}
void g_rw_lock_writer_unlock(GRWLock* lock) {
    __tsan_release(lock);
    REAL(writer_unlock)(lock);
}
void g_rw_lock_reader_lock(GRWLock* lock) {
    REAL(reader_lock)(lock);
    __tsan_acquire(lock);
}
gboolean g_rw_lock_reader_trylock(GRWLock* lock) {
    const gboolean taken = REAL(reader_trylock)(lock);
    if (taken)
        __tsan_acquire(lock);
    return taken;
}
void g_rw_lock_reader_unlock(GRWLock* lock) {
    __tsan_release(READERS(lock));
    REAL(reader_unlock)(lock);
}

/* A one-time initialisation: the leave stores the value with a release,
 * which the inline check's atomic load (in our code, instrumented) and an
 * enter that finds it done acquire. */
gboolean(g_once_init_enter)(volatile void* location) {
    const gboolean initialise = REAL(once_enter)(location);
    if (!initialise)
        __tsan_acquire((void*)location);
    return initialise;
}
void(g_once_init_leave)(volatile void* location, gsize result) {
    __tsan_release((void*)location);
    REAL(once_leave)(location, result);
}

/* ---- thread pool ---- */
/* The pool's own function in its place, which acquires what the push of
 * its task released before it runs it (the pool's queue orders each task
 * after its push). A task is told apart by its data when that is a heap
 * block (whose ordering ends when it is freed), else by its pool. */
typedef struct {
    GFunc func;
    gpointer user_data;
} PoolWork;

int __sanitizer_get_ownership(const volatile void* p);

static void* task_of(gpointer data, PoolWork* work) {
    return data != NULL && __sanitizer_get_ownership(data) ? data : (void*)work;
}

static void run_pool_work(gpointer data, gpointer work_) {
    PoolWork* work = work_;
    __tsan_acquire(task_of(data, work));
    work->func(data, work->user_data);
    /* Before a free of the pool that waited for its tasks. */
    __tsan_release(&work->func);
}

GThreadPool* g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads, gboolean exclusive,
                               GError** error) {
    PoolWork* work = malloc(sizeof *work);
    work->func = func;
    work->user_data = user_data;
    GThreadPool* pool = REAL(pool_new)(run_pool_work, work, max_threads, exclusive, error);
    if (pool == NULL)
        free(work);
    return pool;
}

gboolean g_thread_pool_push(GThreadPool* pool, gpointer data, GError** error) {
    if (pool->func == run_pool_work)
        __tsan_release(task_of(data, pool->user_data));
    return REAL(pool_push)(pool, data, error);
}

/* A pool freed without waiting may still run tasks: its work is kept. */
void g_thread_pool_free(GThreadPool* pool, gboolean immediate, gboolean wait_) {
    PoolWork* work = pool->func == run_pool_work ? pool->user_data : NULL;
    REAL(pool_free)(pool, immediate, wait_);
    if (wait_ && work != NULL) {
        __tsan_acquire(&work->func);
        free(work);
    }
}

/* ---- what GLib reads, writes and frees of others' memory ---- */
/* GLib's calls of these C library functions reach the ones below (the
 * program's own come first), which call the sanitizer's from this file, in
 * view: memory our code allocated, on the stack or static, is checked as
 * GLib reads, writes or frees it; a heap block that GLib or GStreamer
 * allocated for themselves stays out of view. Every other caller goes
 * straight through. */
void* __interceptor_memcpy(void* dst, const void* src, size_t size);
void* __interceptor_memmove(void* dst, const void* src, size_t size);
void* __interceptor_memset(void* dst, int value, size_t size);
size_t __interceptor_strlen(const char* text);
int __interceptor___vsnprintf_chk(char* dst, size_t size, int flag, size_t dst_size,
                                  const char* format, va_list args);
void __interceptor_free(void* mem);
void __tsan_write_range(void* addr, long size);
void __tsan_func_entry(void* call_pc);
void __tsan_func_exit(void* unused); /* as the compiler declares it */

/* Which of the libraries this file looks after called. Not instrumented:
 * a thread's start calls the C library before the sanitizer knows the
 * thread. */
enum caller { CALLER_OTHER, CALLER_GLIB, CALLER_AUDIO };
__attribute__((no_sanitize_thread)) static enum caller caller_of(const void* pc) {
    static __thread struct {
        const void* pc;
        enum caller who;
    } seen[64];
    const unsigned slot = ((uintptr_t)pc >> 2) % 64;
    if (seen[slot].pc == pc)
        return seen[slot].who;
    Dl_info info;
    enum caller who = CALLER_OTHER;
    if (dladdr(pc, &info) != 0 && info.dli_fname != NULL) {
        const char* slash = strrchr(info.dli_fname, '/');
        const char* name = slash != NULL ? slash + 1 : info.dli_fname;
        if (strncmp(name, "libglib-2.0.", 12) == 0)
            who = CALLER_GLIB;
        else if (strncmp(name, "libgstaudio-1.0.", 16) == 0)
            who = CALLER_AUDIO;
    }
    seen[slot].pc = pc;
    seen[slot].who = who;
    return who;
}

/* A heap block that GLib or GStreamer allocated for themselves. */
static gboolean theirs(const void* mem) {
    unsigned long trace[2];
    return allocation_frames(mem, trace, 2) == 2 && !is_ours((const void*)trace[1]);
}

/* Not instrumented (the frames a report shows are GLib's caller's). */
__attribute__((no_sanitize_thread)) static void glib_reads(const void* mem, size_t size) {
    if (size > 0 && !theirs(mem))
        __tsan_read_range((void*)mem, (long)size);
}
__attribute__((no_sanitize_thread)) static void glib_writes(void* mem, size_t size) {
    if (size > 0 && !theirs(mem))
        __tsan_write_range(mem, (long)size);
}

/* The C library calls these before the sanitizer and this file are
 * ready (overrides_ready): they are not instrumented. */
#define FOR_GLIB (overrides_ready && caller_of(__builtin_return_address(0)) == CALLER_GLIB)
/* Optimised, so that the call for any other caller is a tail call: the
 * sanitizer then names that caller as the one that called it. */
#define OVERRIDE __attribute__((no_sanitize_thread, optimize("O2")))
/* GLib's function that called, as the frame a report shows. */
#define GLIB_FRAME_BEGIN() __tsan_func_entry(__builtin_return_address(0))
#define GLIB_FRAME_END() __tsan_func_exit(NULL)

/* The heap block of ours that holds mem, as an audio ring's memory is
 * (NULL for any other). */
__attribute__((no_sanitize_thread)) static void* our_block(const void* mem) {
    if (!allocated_by_us(mem))
        return NULL;
    /* The sanitizer names the kind of a block of its primary allocator
     * only ("heap"); a large block, an audio ring's, it places without. */
    char kind[16] = "";
    unsigned long start = 0, size = 0;
    __tsan_locate_address((unsigned long)mem, kind, sizeof kind, &start, &size);
    const unsigned long at = (unsigned long)mem;
    return start != 0 && at >= start && at - start < size ? (void*)start : NULL;
}

/* Whether a heap block of ours is an audio ring's memory: allocated inside
 * the audio library's acquire of a ring, by the ring's own. */
__attribute__((no_sanitize_thread)) static gboolean a_ring(const void* block) {
    unsigned long trace[6];
    const int frames = allocation_frames(block, trace, G_N_ELEMENTS(trace));
    for (int i = 2; i < frames; ++i) {
        Dl_info info;
        if (dladdr((void*)(trace[i] - 1), &info) != 0 && info.dli_sname != NULL &&
            strcmp(info.dli_sname, "gst_audio_ring_buffer_acquire") == 0)
            return TRUE;
    }
    return FALSE;
}

/* The audio ring whose memory holds mem (NULL for any other memory). */
__attribute__((no_sanitize_thread)) static void* a_rings_memory(const void* mem) {
    void* block = our_block(mem);
    return block != NULL && a_ring(block) ? block : NULL;
}

/* Whether this thread reads a ring in its reader's region whose copies out
 * of the ring's memory or its empty segment (mem) are out of view
 * (ruvo_ring_unchecked_*). */
__attribute__((no_sanitize_thread)) static gboolean unchecked_reader_of(const void* mem) {
    const GQuark key = g_quark_try_string(RUVO_RING_UNCHECKED_READER);
    return key != 0 && g_dataset_id_get_data(mem, key) == (gpointer)g_thread_self();
}

/* The audio library's copies to or from an audio ring's memory. Its copy
 * out of a ring (in its read) follows its own atomic look at the ring's
 * counters, after any wait for a filled segment: it takes the ring there
 * and gives it back after, as the other side does (ruvo_ring_handover.h);
 * inside a reader's unchecked region it is out of view (a capture ring's
 * reader a whole ring behind may copy the segment the device's thread
 * writes, as the ring allows), as is its copy of the ring's empty segment
 * there. Its copies into a ring (a playback ring's
 * commit) are out of view: the commit writes any segment from the one the
 * device holds on, so a writer late by a segment (a sink that starts
 * behind the device's time, which the duplex thread's alignment moves the
 * ring on to) writes the segment the device is reading, as the ring
 * allows. Its copies of any other memory are checked as they are and take
 * and give nothing: a block of ours that two threads' copies reach is
 * ordered by our code alone. */
__attribute__((no_sanitize_thread, always_inline)) static inline void*
audio_copies(void* dst, const void* src, size_t size) {
    if (size > 0 && a_rings_memory(dst) != NULL) {
        __tsan_ignore_thread_begin();
        __interceptor_memcpy(dst, src, size);
        __tsan_ignore_thread_end();
        return dst;
    }
    void* ring = size > 0 ? a_rings_memory(src) : NULL;
    if (size > 0 && unchecked_reader_of(ring != NULL ? ring : src)) {
        __tsan_ignore_thread_begin();
        __interceptor_memcpy(dst, src, size);
        __tsan_ignore_thread_end();
        return dst;
    }
    if (ring == NULL)
        return __interceptor_memcpy(dst, src, size);
    __tsan_func_entry(__builtin_return_address(0));
    __tsan_acquire(ring);
    __interceptor_memcpy(dst, src, size);
    __tsan_release(ring);
    __tsan_func_exit(NULL);
    return dst;
}

OVERRIDE void* memcpy(void* dst, const void* src, size_t size) {
    if (!overrides_ready)
        return __interceptor_memcpy(dst, src, size);
    const enum caller who = caller_of(__builtin_return_address(0));
    if (who == CALLER_AUDIO)
        return audio_copies(dst, src, size);
    if (who != CALLER_GLIB)
        return __interceptor_memcpy(dst, src, size);
    GLIB_FRAME_BEGIN();
    glib_reads(src, size);
    glib_writes(dst, size);
    __tsan_ignore_thread_begin();
    __interceptor_memcpy(dst, src, size);
    __tsan_ignore_thread_end();
    GLIB_FRAME_END();
    return dst;
}
OVERRIDE void* memmove(void* dst, const void* src, size_t size) {
    if (!FOR_GLIB)
        return __interceptor_memmove(dst, src, size);
    GLIB_FRAME_BEGIN();
    glib_reads(src, size);
    glib_writes(dst, size);
    __tsan_ignore_thread_begin();
    __interceptor_memmove(dst, src, size);
    __tsan_ignore_thread_end();
    GLIB_FRAME_END();
    return dst;
}
OVERRIDE void* memset(void* dst, int value, size_t size) {
    if (!FOR_GLIB)
        return __interceptor_memset(dst, value, size);
    GLIB_FRAME_BEGIN();
    glib_writes(dst, size);
    __tsan_ignore_thread_begin();
    __interceptor_memset(dst, value, size);
    __tsan_ignore_thread_end();
    GLIB_FRAME_END();
    return dst;
}
OVERRIDE size_t strlen(const char* text) {
    if (!FOR_GLIB)
        return __interceptor_strlen(text);
    GLIB_FRAME_BEGIN();
    __tsan_ignore_thread_begin();
    const size_t length = __interceptor_strlen(text);
    __tsan_ignore_thread_end();
    glib_reads(text, length + 1);
    GLIB_FRAME_END();
    return length;
}
OVERRIDE int __vsnprintf_chk(char* dst, size_t size, int flag, size_t dst_size, const char* format,
                    va_list args) {
    if (!FOR_GLIB)
        return __interceptor___vsnprintf_chk(dst, size, flag, dst_size, format, args);
    GLIB_FRAME_BEGIN();
    __tsan_ignore_thread_begin();
    const int length = __interceptor___vsnprintf_chk(dst, size, flag, dst_size, format, args);
    __tsan_ignore_thread_end();
    if (length >= 0 && size > 0)
        glib_writes(dst, MIN((size_t)length + 1, size));
    GLIB_FRAME_END();
    return length;
}
/* What GLib frees of ours (a destroy notify of the C library's free, a
 * string's text) is freed in view. */
OVERRIDE void free(void* mem) {
    if (mem == NULL || !FOR_GLIB) {
        __interceptor_free(mem);
        return;
    }
    if (theirs(mem)) {
        __tsan_ignore_thread_begin();
        __interceptor_free(mem);
        __tsan_ignore_thread_end();
        return;
    }
    GLIB_FRAME_BEGIN();
    __interceptor_free(mem);
    GLIB_FRAME_END();
}

/* ---- the audio ring buffer's hand-over ---- */
/* A caller of the ring's read or commit of its own takes the ring before
 * and gives it back after (ruvo_ring_handover.h), as our elements do
 * around their base classes, whose calls stay inside the audio library. */
guint gst_audio_ring_buffer_commit(GstAudioRingBuffer* buf, guint64* sample, guint8* data,
                                   gint in_samples, gint out_samples, gint* accum) {
    ruvo_ring_take(buf);
    const guint done = REAL(ring_commit)(buf, sample, data, in_samples, out_samples, accum);
    ruvo_ring_give(buf);
    return done;
}

guint gst_audio_ring_buffer_read(GstAudioRingBuffer* buf, guint64 sample, guint8* data, guint len,
                                 GstClockTime* timestamp) {
    ruvo_ring_take(buf);
    const guint done = REAL(ring_read)(buf, sample, data, len, timestamp);
    ruvo_ring_give(buf);
    return done;
}

#endif
