// Stopping the other threads of a process at its end. Linux cannot end one
// thread from another, so each is sent kStopSignal, whose handler records
// the thread and then sleeps for good: the thread stays where it stood, as
// Windows leaves a thread that ExitProcess ended. Windows' own locks never
// stay with a thread it ended; here the C library's locks stand for them, so
// a thread is stopped only where it holds none of them:
// - its stack, walked by the unwinder from the handler, shows where it is;
//   never where the unwinder may be at work on that stack (inside the
//   unwinder, the C++ runtime, or a throw's calls into the C library): such
//   a thread is followed with the trap flag to its own code or a system
//   call first (mayReadTheStack).
//   Inside the C library it stops at once only in a call that blocks
//   holding nothing of the library's (a wait on a condition, a mutex of the
//   caller's, a read, a sleep), in its sorts and searches (kQuietCalls), in
//   stdio's read waiting for a peer, or in the call that started the thread
//   or the program, below code of its own. Anywhere else there (the
//   allocator, stdio, the loader, the unwinder, a library that holds the
//   loader's lock while it runs a module's constructors) it goes on, and
//   stops the moment it returns from the outermost such call: the handler
//   points that call's return address at a stub, and holds back the
//   program's signals; one that leaves such a call by a jump is followed
//   out of the next one with the trap flag.
// - a thread inside an unstoppable region of ours (this library's locks,
//   the framework logger's turn) stops as it leaves the region.
// - a thread still in a read or write of a pipe, a socket or a terminal
//   when the stop's limit runs out counts as held there.
// Everything here that runs once some threads are stopped makes system calls
// only: what a stopped thread may hold is then known, but nothing else of
// the process's may be relied on.
#include <windows.h>
#include <win32/control.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>
#include <utility>

#include "internal/process_end.h"

// The unwinder's lookup of a function's frame description; bases.func is the
// function's start. Exported by the unwinder, not declared by its header.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

// A stopped thread's way out of a call it must finish first: the call
// returns to one of these stubs, and the thread stops (x86-64: the return
// address of the call's frame is the word below its canonical frame
// address). Each thread told to stop so has a stub of its own, and the
// return address the call had in compat_win32_StubReturns. The stubs' frame
// description says that a stub's frame is the caller's at that address: a
// C++ throw or a longjmp out of the call leaves it as it would have, and the
// unwinder walks on past it. Its rules: the caller's stack pointer is the
// stub's (where the call left it); the frame address is one more, so that
// the unwinder, which tells frames apart by it, does not take the stub's
// frame for the caller's; the return address is saved in the stub's slot of
// compat_win32_StubReturns, found from the stub's own address (the return
// address the call's frame holds): each stub ends with the distance from
// there to its slot. A stub: a byte of padding (where the unwinder looks up
// a return address), the stop, the distance; 16 bytes. A throw that leaves
// the call stops the thread there, as its return would have: the stubs'
// personality lands it on the stub (a longjmp out goes on, and the thread
// stops at the next stop it is sent, stopHere).
extern "C" [[noreturn]] __attribute__((visibility("hidden"), used)) void
compat_win32_StopOnReturn();
extern "C" __attribute__((visibility("hidden"), used)) _Unwind_Reason_Code
compat_win32_StubPersonality(int, _Unwind_Action actions, uint64_t, _Unwind_Exception*,
                             _Unwind_Context* context) {
    if (!(actions & _UA_CLEANUP_PHASE))
        return _URC_CONTINUE_UNWIND;
    _Unwind_SetIP(context, _Unwind_GetIP(context)); // the stub itself
    return _URC_INSTALL_CONTEXT;
}
extern "C" __attribute__((visibility("hidden"))) uintptr_t compat_win32_StubReturns[1024];
uintptr_t compat_win32_StubReturns[1024];
#if defined(__x86_64__)
extern "C" const char compat_win32_ReturnStops[];
extern "C" const char compat_win32_ReturnStopsEnd[];
asm(R"(
    .text
    .p2align 4
    .type compat_win32_ReturnStops, @function
compat_win32_ReturnStops:
    .cfi_startproc
    .cfi_personality 0x1b, compat_win32_StubPersonality
    .cfi_def_cfa %rsp, 1
    .cfi_escape 0x16, 7, 2, 0x77, 0
    .cfi_escape 0x10, 16, 7, 0x13, 0x80, 11, 0x12, 0x94, 4, 0x22
    .set compat_win32_stub, 0
    .rept 1024
    nop
    andq $-16, %rsp
    call compat_win32_StopOnReturn
    ud2
    .long compat_win32_StubReturns + 8 * compat_win32_stub - .
    .set compat_win32_stub, compat_win32_stub + 1
    .endr
compat_win32_ReturnStopsEnd:
    .cfi_endproc
    .size compat_win32_ReturnStops, .-compat_win32_ReturnStops
)");
#endif

namespace win32 {
namespace {

// A real-time signal nothing else in the process uses.
const int kStopSignal = SIGRTMAX - 3;
constexpr int kMaxThreads = 4096;

// ---- where a thread may stop ---------------------------------------------

// Calls of the C library that block holding none of its locks, and its sorts
// and searches, which work on the caller's data alone, calling back into the
// program (what they allocate or free is the allocator's, finished first): a
// thread stopped in one leaves nothing half done that the clean-up needs.
constexpr const char* kQuietCalls[] = {
    "qsort", "qsort_r", "bsearch", "lfind", "lsearch", "tsearch", "tfind", "tdelete", "twalk",
    "twalk_r", "tdestroy",
    "pthread_cond_wait", "pthread_cond_timedwait", "pthread_cond_clockwait",
    "pthread_mutex_lock", "pthread_mutex_timedlock", "pthread_mutex_clocklock",
    "pthread_rwlock_rdlock", "pthread_rwlock_wrlock", "pthread_rwlock_timedrdlock",
    "pthread_rwlock_timedwrlock", "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock",
    "pthread_barrier_wait", "pthread_join", "pthread_timedjoin_np", "pthread_clockjoin_np",
    "sem_wait", "sem_timedwait", "sem_clockwait", "cnd_wait", "cnd_timedwait", "mtx_lock",
    "mtx_timedlock", "thrd_join", "thrd_sleep", "nanosleep", "clock_nanosleep", "usleep",
    "sleep", "pause", "sigsuspend", "sigwait", "sigwaitinfo", "sigtimedwait", "syscall",
    "sched_yield", "read", "readv", "pread64", "preadv", "write", "writev", "pwrite64",
    "pwritev", "recv", "recvfrom", "recvmsg", "recvmmsg", "send", "sendto", "sendmsg",
    "sendmmsg", "accept", "accept4", "connect", "poll", "ppoll", "select", "pselect",
    "epoll_wait", "epoll_pwait", "epoll_pwait2", "waitpid", "wait", "wait3", "wait4", "waitid",
    "open", "open64", "openat", "openat64", "close", "fsync", "fdatasync", "flock", "lockf",
    "fcntl", "fcntl64", "ioctl", "msgrcv", "msgsnd", "semop", "semtimedop",
    // Below the program's own code on the main thread's stack.
    "__libc_start_main",
};

// The allocator's entry points, wherever the process takes them from (the
// C library, or a sanitizer's runtime that replaces it).
constexpr const char* kAllocatorCalls[] = {
    "malloc", "free", "calloc", "realloc", "reallocarray", "memalign", "posix_memalign",
    "aligned_alloc", "valloc", "pvalloc", "malloc_usable_size", "malloc_trim",
    "_Znwm", "_Znam", "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm", "_ZnwmRKSt9nothrow_t",
    "_ZnamRKSt9nothrow_t", "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t",
    "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t", "_ZdlPvmSt11align_val_t",
    "_ZdaPvmSt11align_val_t",
};

struct Range {
    uintptr_t begin = 0, end = 0;
    bool contains(uintptr_t address) const { return address >= begin && address < end; }
};

constexpr int kMaxQuiet = 256;
constexpr int kMaxAllocator = 128;

// Made by the ending thread before it sends any stop; read by the handlers.
struct Places {
    Range libc, loader, unwinder;
    Range cxxRuntime; // the C++ runtime's library: its throw, catch and personality
    Range sanitizer;  // a sanitizer's runtime, whose own threads are spared
    uintptr_t quiet[kMaxQuiet];
    int quietCount = 0;
    uintptr_t allocator[kMaxAllocator];
    int allocatorCount = 0;
    // read, and stdio's functions that call it to fill a stream's buffer
    // (through _IO_file_read, which jumps on to read and leaves no frame).
    uintptr_t read = 0;
    uintptr_t streamFills[2] = {};
    bool returnsRedirectable = false;
};
Places places;
std::atomic<bool> placesReady{false};

// ---- the stubs that stop a thread as a call returns ----------------------

constexpr int kStubs = 1024;
constexpr uintptr_t kStubSize = 16;
std::atomic<int> stubsTaken{0}; // by the threads told to stop on a return

bool isStub(uintptr_t address) {
#if defined(__x86_64__)
    return address >= reinterpret_cast<uintptr_t>(compat_win32_ReturnStops) &&
           address < reinterpret_cast<uintptr_t>(compat_win32_ReturnStopsEnd);
#else
    return false;
#endif
}

bool listed(const uintptr_t* sorted, int count, uintptr_t address) {
    return std::binary_search(sorted, sorted + count, address);
}

void add(uintptr_t* list, int& count, int capacity, uintptr_t address) {
    if (address != 0 && count < capacity)
        list[count++] = address;
}

void sortUnique(uintptr_t* list, int& count) {
    std::sort(list, list + count);
    count = int(std::unique(list, list + count) - list);
}

// The span of a module's executable segments; empty when it has none.
Range executableSpan(const dl_phdr_info& info) {
    Range text{UINTPTR_MAX, 0};
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X))
            continue;
        text.begin = std::min<uintptr_t>(text.begin, info.dlpi_addr + segment.p_vaddr);
        text.end =
            std::max<uintptr_t>(text.end, info.dlpi_addr + segment.p_vaddr + segment.p_memsz);
    }
    return text;
}

// The span of the executable segments of the module that holds `address`.
Range moduleOf(const void* address) {
    struct Search {
        uintptr_t address;
        Range found;
    } search{reinterpret_cast<uintptr_t>(address), {}};
    if (!address)
        return {};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const Range text = executableSpan(*info);
            if (!text.contains(s->address))
                return 0;
            s->found = text;
            return 1;
        },
        &search);
    return search.found;
}

// The span of the program's own executable segments.
Range programModule() {
    Range found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* found = static_cast<Range*>(data);
            const Range text = executableSpan(*info);
            if (text.begin < text.end)
                *found = text;
            return 1; // the first module is the program
        },
        &found);
    return found;
}

// The module of a runtime library that holds `address`; none when the
// runtime is linked into the program or into this library, whose code is
// the program's own.
Range runtimeModule(const void* address) {
    const Range module = moduleOf(address);
    const Range program = programModule();
    const Range self = moduleOf(reinterpret_cast<const void*>(&programModule));
    if (module.begin == program.begin || module.begin == self.begin)
        return {};
    return module;
}

// The start of the function that a quiet call jumps on to at its end (a
// call that is a short stub over a function the library keeps to itself,
// as pthread_join is): a jmp whose target is the start of a function.
void addJumpTargets(uintptr_t start) {
    Dl_info info;
    void* entry = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(start), &info, &entry, RTLD_DL_SYMENT))
        return;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    if (!symbol || symbol->st_size < 5)
        return;
    const auto* code = reinterpret_cast<const unsigned char*>(start);
    for (size_t at = 0; at + 5 <= symbol->st_size; ++at) {
        if (code[at] != 0xE9) // jmp rel32
            continue;
        int32_t offset;
        memcpy(&offset, code + at + 1, sizeof offset);
        const uintptr_t target = start + at + 5 + uintptr_t(intptr_t(offset));
        if (target >= start && target < start + symbol->st_size)
            continue;
        if (!places.libc.contains(target))
            continue;
        dwarf_eh_bases bases{};
        if (_Unwind_Find_FDE(reinterpret_cast<void*>(target + 1), &bases) &&
            reinterpret_cast<uintptr_t>(bases.func) == target)
            add(places.quiet, places.quietCount, kMaxQuiet, target);
    }
}

// Whether a call's return address may be pointed elsewhere: x86-64 without
// a shadow stack, which would refuse the changed return.
bool returnsRedirectable() {
#if defined(__x86_64__)
    constexpr int kArchShadowStackStatus = 0x5005;
    unsigned long long features = 0;
    return syscall(SYS_arch_prctl, kArchShadowStackStatus, &features) != 0 || !(features & 1);
#else
    return false;
#endif
}

void findPlaces() {
    if (placesReady.load(std::memory_order_acquire))
        return;
    void* libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    void* loader = dlopen(LD_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc) {
        places.libc = moduleOf(dlsym(libc, "fputs"));
        for (const char* name : kQuietCalls)
            add(places.quiet, places.quietCount, kMaxQuiet,
                reinterpret_cast<uintptr_t>(dlsym(libc, name)));
        const int exported = places.quietCount;
        for (int i = 0; i < exported; ++i)
            addJumpTargets(places.quiet[i]);
        for (const char* name : kAllocatorCalls)
            add(places.allocator, places.allocatorCount, kMaxAllocator,
                reinterpret_cast<uintptr_t>(dlsym(libc, name)));
        places.read = reinterpret_cast<uintptr_t>(dlsym(libc, "read"));
        places.streamFills[0] = reinterpret_cast<uintptr_t>(dlsym(libc, "_IO_file_underflow"));
        places.streamFills[1] = reinterpret_cast<uintptr_t>(dlsym(libc, "_IO_wfile_underflow"));
        dlclose(libc);
    }
    if (loader) {
        places.loader = moduleOf(dlsym(loader, "__tls_get_addr"));
        dlclose(loader);
    }
    places.unwinder = runtimeModule(reinterpret_cast<const void*>(&_Unwind_Backtrace));
    // Not __cxa_throw, which AddressSanitizer's runtime takes over.
    places.cxxRuntime = runtimeModule(dlsym(RTLD_DEFAULT, "__gxx_personality_v0"));
    places.sanitizer = moduleOf(dlsym(RTLD_DEFAULT, "__sanitizer_print_stack_trace"));
    for (const char* name : kAllocatorCalls)
        add(places.allocator, places.allocatorCount, kMaxAllocator,
            reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, name)));
    sortUnique(places.quiet, places.quietCount);
    sortUnique(places.allocator, places.allocatorCount);
    places.returnsRedirectable = returnsRedirectable();
    // The unwinder sets itself up at its first walk: not in a handler.
    _Unwind_Backtrace([](_Unwind_Context*, void*) { return _URC_NO_REASON; }, nullptr);
    placesReady.store(true, std::memory_order_release);
}

// Reads `size` bytes at `address` of this process's memory with a system
// call: memory that may have gone, or that is no stack, fails the read and
// faults nowhere (nor is it a sanitizer's to check).
bool readOwnMemory(uintptr_t address, void* into, size_t size) {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL) ==
           ssize_t(size);
}

// One frame of a thread's stack, as the unwinder gives it.
struct Frame {
    uintptr_t ip = 0;    // where the frame is: a return address, or the interrupted instruction
    uintptr_t start = 0; // its function's start
    uintptr_t cfa = 0;   // the canonical frame address of the frame it called
    bool interrupted = false;
};

enum class Where { Here, OnReturn, Later };

// The calling thread's stub, taken at its first use; -1 when none is left.
int stubOfThisThread();

// Reads a thread's frames from the innermost outwards and finds the outermost
// call it must finish before it may stop. Frames come one behind: a frame's
// caller shows whether the frame is a signal's trampoline, and what its
// return address is.
class StackReading {
public:
    // `waitsInAStreamRead`: the thread is in read's system call on a peer
    // that has nothing for it.
    explicit StackReading(bool waitsInAStreamRead) : waitsInAStreamRead_(waitsInAStreamRead) {}

    void add(const Frame& frame) {
        if (held_)
            take(last_, &frame);
        last_ = frame;
        held_ = true;
    }

    // The saved contexts of the program's signal handlers that run inside
    // the call to be finished (its handlers interrupted it), innermost first.
    static constexpr int kMaxHandlers = 8;
    int handlersInside() const { return finishHandlers_; }
    ucontext_t* handlerContext(int i) const { return handlerContexts_[i]; }

    // `whole`: the walk came to the stack's outermost frame; else what lies
    // beyond the frames read is unknown, and may hold what must be finished.
    // On Where::OnReturn, `returnSlot` is where the call's return address
    // lies.
    Where finish(bool whole, uintptr_t& returnSlot) {
        if (held_)
            take(last_, nullptr);
        closeRun(whole);
        // An unwinder at work would read a changed return address.
        if (!whole || sawUnwinder_)
            return Where::Later;
        if (!mustFinish_)
            return Where::Here;
        // A throw under way (the thread is walked only in its own code or in
        // a system call then, where no frame of the unwinder's is left) goes
        // on through the stub's frame, whose rules lead to the caller's, and
        // the stub's personality stops it there.
        if (!finishCaller_ || isStub(finishCaller_) || !places.returnsRedirectable)
            return Where::Later; // none, or already told
#if defined(__x86_64__)
        // Read with a system call: a frame interrupted inside longjmp has its
        // caller's in the jump buffer, and no return address below it.
        auto* slot = reinterpret_cast<uintptr_t*>(finishCfa_ - sizeof(uintptr_t));
        uintptr_t held = 0;
        if (!readOwnMemory(uintptr_t(slot), &held, sizeof held) || held != finishCaller_)
            return Where::Later;
        const int stub = stubOfThisThread();
        if (stub < 0)
            return Where::Later;
        compat_win32_StubReturns[stub] = finishCaller_;
        *slot = reinterpret_cast<uintptr_t>(compat_win32_ReturnStops) + uintptr_t(stub) * kStubSize + 1;
        returnSlot = reinterpret_cast<uintptr_t>(slot);
        return Where::OnReturn;
#else
        return Where::Later;
#endif
    }

private:
    // A run of frames of the C library, the loader and the unwinder, and
    // the outermost of them.
    struct Run {
        bool open = false;
        bool innermost = false; // no frame of other code inside it
        bool holding = false;   // the allocator, the loader or the unwinder in it
        int frames = 0;
        uintptr_t firstStart = 0;
        bool streamRead = false; // its innermost call is read, filling a stream's buffer
        Frame outer;
        Frame caller; // ip 0: none
    };

    void take(const Frame& frame, const Frame* caller) {
        if (caller && caller->interrupted) { // the kernel's signal frame
            closeRun(false);
            // The handler's outermost frame returned to the signal's
            // trampoline from the signal frame's start, where the saved
            // context lies.
            const auto* pretcode = reinterpret_cast<const uintptr_t*>(frame.cfa - sizeof(uintptr_t));
            if (handlerCount_ < kMaxHandlers && frame.cfa != 0 && *pretcode == frame.ip)
                handlerContexts_[handlerCount_++] = reinterpret_cast<ucontext_t*>(frame.cfa);
            return;
        }
        const uintptr_t at = frame.interrupted ? frame.ip : frame.ip - 1;
        const bool inLibc = places.libc.contains(at);
        const bool inUnwinder = places.unwinder.contains(at);
        const bool inLoader = places.loader.contains(at);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer holds a signal that finds its runtime at work and
        // runs the handler where the runtime holds nothing of its own: its
        // frames are then as the program's own.
        constexpr bool inSanitizer = false;
#else
        const bool inSanitizer = places.sanitizer.contains(at);
#endif
        // A runtime's frame that calls the program back (a sort's comparator
        // wrapped), or that intercepts a call a thread stops in at once,
        // holds nothing of the runtime's: the thread is judged by the call.
        // Any other interceptor has its work to finish after the call.
        if (inSanitizer && (run_.open ? !run_.holding && quietSoFar() : sawOther_))
            return;
        if (inSanitizer && run_.open)
            run_.holding = true;
        sawUnwinder_ = sawUnwinder_ || inUnwinder;
        const bool allocator = listed(places.allocator, places.allocatorCount, frame.start);
        if (!inLibc && !inUnwinder && !inLoader && !inSanitizer) {
            closeRun(false);
            sawOther_ = true;
            if (allocator)
                mustFinish(caller);
            return;
        }
        if (!run_.open) {
            run_ = Run();
            run_.open = true;
            run_.innermost = !sawOther_;
            run_.firstStart = frame.start;
            // At work inside a sanitizer's runtime, which may hold its locks.
            run_.holding = inSanitizer;
        } else if (run_.frames == 1 && run_.firstStart == places.read &&
                   (frame.start == places.streamFills[0] || frame.start == places.streamFills[1])) {
            run_.streamRead = true;
        }
        ++run_.frames;
        run_.holding = run_.holding || allocator || inUnwinder || inLoader;
        run_.outer = frame;
        run_.caller = caller ? *caller : Frame();
    }

    // The run is quiet when it is a quiet call, or the bottom of the stack
    // below the thread's own code, or stdio waiting in read for a peer to
    // fill a stream's buffer: stdio sets the stream's pointers right before
    // that read (a longjmp may leave it), and the thread holds that stream's
    // lock alone. Otherwise the thread must leave the run first.
    void closeRun(bool bottom) {
        if (!run_.open)
            return;
        run_.open = false;
        const bool quiet = !run_.holding && (bottom ? !run_.innermost : quietSoFar());
        if (!quiet)
            mustFinish(run_.caller.ip ? &run_.caller : nullptr);
    }

    // Whether the run's outermost call so far is one a thread stops in.
    bool quietSoFar() const {
        const bool waitsForAStream = run_.streamRead && run_.innermost && waitsInAStreamRead_;
        return waitsForAStream || listed(places.quiet, places.quietCount, run_.outer.start);
    }

    // The call that the frame called by `caller` made must return first.
    // Frames come from the innermost: the last one marked is the outermost.
    // The unwinder gives a frame the canonical frame address of the frame it
    // called, below which that call's return address lies.
    void mustFinish(const Frame* caller) {
        mustFinish_ = true;
        finishCfa_ = caller ? caller->cfa : 0;
        finishCaller_ = caller ? caller->ip : 0;
        finishHandlers_ = handlerCount_;
    }

    const bool waitsInAStreamRead_;
    Frame last_;
    bool held_ = false;
    Run run_;
    bool sawOther_ = false;
    bool sawUnwinder_ = false;
    bool mustFinish_ = false;
    uintptr_t finishCfa_ = 0;
    uintptr_t finishCaller_ = 0;
    ucontext_t* handlerContexts_[kMaxHandlers] = {};
    int handlerCount_ = 0;
    int finishHandlers_ = 0;
};

constexpr int kMaxFrames = 4096;

struct WalkState {
    int index = 0;
    int from = -1; // the interrupted frame's index (the first to read), once found
    StackReading* reading = nullptr;
    bool bottom = false; // the walk came past the outermost frame
    bool inAStub = false; // the interrupted frame is a stub's
};

Frame frameOf(_Unwind_Context* context) {
    Frame frame;
    int beforeInstruction = 0;
    frame.ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    frame.interrupted = beforeInstruction != 0;
    frame.start = _Unwind_GetRegionStart(context);
    frame.cfa = _Unwind_GetCFA(context);
    return frame;
}

// The signals a thread told to stop on a call's return may still take: the
// stop, the trap, and those a fault raises. A handler of the program's could
// take the thread out of the call by a jump (and runs with no trap flag):
// the program's other signals wait, for good, from the moment the thread is
// told (in the context the handler restores, and in those that the
// program's handlers running inside the call restore as they return).
bool keptOpen(int signal) {
    return signal == kStopSignal || signal == SIGTRAP || signal == SIGSEGV || signal == SIGBUS ||
           signal == SIGILL || signal == SIGFPE || signal == SIGABRT || signal == SIGSYS;
}

void holdBackSignals(ucontext_t* context) {
    for (int signal = 1; signal < NSIG; ++signal)
        if (!keptOpen(signal))
            sigaddset(&context->uc_sigmask, signal); // refuses the C library's own
}

// Where the calling thread may stop: read from its own stack. In a signal
// handler the frames to read start at the interrupted one; without a signal
// frame (ThreadSanitizer runs a handler at the thread's next call into the C
// library, and a thread leaving an unstoppable region asks itself), at the
// caller. Never called where the unwinder may be at work on the thread's
// stack (mayReadTheStack). On Where::OnReturn, `signalsHeldIn` gets the
// interrupted context's mask, and those of the program's handlers inside
// the call, with the program's signals held back.
Where whereToStop(bool waitsInAStreamRead, uintptr_t& returnSlot, ucontext_t* signalsHeldIn,
                  bool& underAHandler) {
    WalkState first;
    _Unwind_Backtrace(
        [](_Unwind_Context* context, void* data) {
            auto* s = static_cast<WalkState*>(data);
            int beforeInstruction = 0;
            _Unwind_GetIPInfo(context, &beforeInstruction);
            if (beforeInstruction) {
                s->from = s->index;
                s->inAStub = isStub(_Unwind_GetIP(context));
                return _URC_END_OF_STACK;
            }
            return ++s->index == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
        },
        &first);
    if (first.inAStub) // on its way to stop; a stub's own instructions have no frame rules
        return Where::Later;
    StackReading reading(waitsInAStreamRead);
    WalkState second;
    second.from = first.from < 0 ? 1 : first.from;
    second.reading = &reading;
    _Unwind_Backtrace(
        [](_Unwind_Context* context, void* data) {
            auto* s = static_cast<WalkState*>(data);
            const Frame frame = frameOf(context);
            if (frame.ip == 0) { // past the outermost frame
                s->bottom = true;
                return _URC_END_OF_STACK;
            }
            if (s->index >= s->from)
                s->reading->add(frame);
            return ++s->index == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
        },
        &second);
    const Where where = reading.finish(second.bottom, returnSlot);
    underAHandler = reading.handlersInside() > 0;
    if (where == Where::OnReturn && signalsHeldIn) {
        holdBackSignals(signalsHeldIn);
        for (int i = 0; i < reading.handlersInside(); ++i)
            holdBackSignals(reading.handlerContext(i));
    }
    return where;
}

// ---- the stop itself -----------------------------------------------------

struct StoppedThread {
    std::atomic<pid_t> tid{0}; // stored last: the slot is whole once it is set
    void* thread = nullptr;    // its object, when this library started it
};

// Written by the stopped threads: each claims a slot, fills it, then counts
// itself (the word the ending thread sleeps on).
std::atomic<int> stopClaimed{0};
std::atomic<uint32_t> stopCounted{0};
StoppedThread stoppedThreads[kMaxThreads];

// The threads sent the signal, and the sanitizer's own, by the ending thread.
pid_t signalled[kMaxThreads];
int signalledCount = 0;
pid_t spared[kMaxThreads];
int sparedCount = 0;

// How a thread that may not stop where the signal found it is followed,
// one instruction at a time (the trap flag): to where its stack may be read
// (out of the unwinder, the C++ runtime, and a throw's calls into the C
// library), or out of the call it was told to stop on the return of, once
// it has left such a call by a jump.
enum class Stepping { None, ToReadableStack, OutOfTheCall };

// The calling thread's side of the stop; read in its signal handler.
struct ThreadStop {
    std::atomic<int> unstoppable{0};   // regions it is inside
    std::atomic<bool> pending{false};  // a stop came inside one
    std::atomic<bool> checking{false}; // reading its stack now
    std::atomic<bool> onReturn{false}; // stops as a call returns
    int stub = -1;                     // its stub, once taken
    uintptr_t returnSlot = 0;          // where that call's return address lies
    bool underAHandler = false;        // a handler of the program's ran inside that call
    bool jumped = false;               // it left such a call by a jump from a function it calls
    Stepping stepping = Stepping::None;
    pid_t stepper = 0;                 // the thread stepped (a vfork child shares this)
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadStop threadStop;

int stubOfThisThread() {
    ThreadStop& state = threadStop;
    if (state.stub < 0) {
        const int taken = stubsTaken.fetch_add(1, std::memory_order_relaxed);
        if (taken >= kStubs)
            return -1;
        state.stub = taken;
    }
    return state.stub;
}

// Whether the call the thread was told to stop on the return of is still
// under way: its stub is on the stack. A throw or a longjmp may have taken
// the thread out of it (a walk cut short counts as under way).
bool stillInTheCall() {
    struct Walk {
        int frames = 0;
        bool found = false;
    } walk;
    _Unwind_Backtrace(
        [](_Unwind_Context* context, void* data) {
            auto* w = static_cast<Walk*>(data);
            int beforeInstruction = 0;
            const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
            if (ip == 0)
                return _URC_END_OF_STACK;
            if (isStub(ip) || ++w->frames == kMaxFrames) {
                w->found = true;
                return _URC_END_OF_STACK;
            }
            return _URC_NO_REASON;
        },
        &walk);
    return walk.found;
}

void futexSleep(std::atomic<uint32_t>* word, uint32_t expected, long long nanos) {
    timespec timeout{time_t(nanos / 1000000000), long(nanos % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            nanos < 0 ? nullptr : &timeout, nullptr, 0);
}

long long monotonicNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

[[noreturn]] void stopForGood() {
    const pid_t self = pid_t(syscall(SYS_gettid));
    const int slot = stopClaimed.fetch_add(1, std::memory_order_relaxed);
    // Release: what this thread did comes before what the ending thread does
    // once it has found the thread stopped.
    if (slot < kMaxThreads) {
        stoppedThreads[slot].thread = stoppableThread();
        stoppedThreads[slot].tid.store(self, std::memory_order_release);
    }
    stopCounted.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&stopCounted), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
    static std::atomic<uint32_t> never{0};
    for (;;)
        futexSleep(&never, 0, -1);
}

// A file a read or write may wait on for good: a pipe, a socket or a
// terminal (a regular file's never waits long).
bool waitsForAPeer(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        return true;
    termios terminal;
    return S_ISCHR(status.st_mode) && ioctl(fd, TCGETS, &terminal) == 0;
}

#if defined(__x86_64__)
// ThreadSanitizer runs a handler at the thread's next call into the C
// library, with a copy of the context the signal interrupted: the trap flag
// cannot be set there, and the interrupted address is stale.
#if !defined(__SANITIZE_THREAD__)
#define COMPAT_WIN32_STEPS 1
#endif

const greg_t* registersOf(const ucontext_t* context) {
    return context->uc_mcontext.gregs;
}

// Whether the signal found the thread inside a system call: the kernel
// leaves it at the `syscall` instruction, to be made again (SA_RESTART), or
// just past it, failed with EINTR.
bool inASystemCall(const ucontext_t* context) {
    const greg_t* registers = registersOf(context);
    const auto pc = uintptr_t(registers[REG_RIP]);
    const auto* code = reinterpret_cast<const unsigned char*>(pc);
    if (code[0] == 0x0f && code[1] == 0x05)
        return true;
    return (pc & 4095) >= 2 && code[-2] == 0x0f && code[-1] == 0x05 &&
           registers[REG_RAX] == -EINTR;
}

// Whether the thread waits in read's system call on a pipe, a socket or a
// terminal that has nothing for it to read.
bool waitsInARead(const ucontext_t* context) {
    const greg_t* registers = registersOf(context);
    const auto* code = reinterpret_cast<const unsigned char*>(registers[REG_RIP]);
    if (!(code[0] == 0x0f && code[1] == 0x05) || registers[REG_RAX] != SYS_read)
        return false;
    const int fd = int(registers[REG_RDI]);
    int ready = 0;
    return waitsForAPeer(fd) && ioctl(fd, FIONREAD, &ready) == 0 && ready == 0;
}

// Whether the thread's stack may be read with the unwinder where the signal
// found it. The unwinder is not reentrant: not inside it; nor, while a throw
// is under way, inside the C++ runtime, which the throw runs in and which
// the unwinder calls (the personality), nor inside the C library, the loader
// or a sanitizer's runtime, which the unwinder calls too. Outside a throw
// the C++ runtime is as the program's own code (a long hash, say). The
// unwinder calls none of the program's own code, so a throw's landing pads
// and the destructors they run are places to read from, and so is a system
// call, which the unwinder never sleeps in but for its locks, taken only for
// frames that a program registers itself.
bool mayReadTheStack(const ucontext_t* context) {
    if (!context) // the thread asks itself, from its own code
        return true;
#if defined(COMPAT_WIN32_STEPS)
    const auto pc = uintptr_t(registersOf(context)[REG_RIP]);
    if (places.unwinder.contains(pc) ||
        (places.cxxRuntime.contains(pc) && std::uncaught_exceptions() > 0))
        return false;
#endif
    if (inASystemCall(context) || std::uncaught_exceptions() == 0)
        return true;
#if defined(COMPAT_WIN32_STEPS)
    return !places.libc.contains(pc) && !places.loader.contains(pc) &&
           !places.sanitizer.contains(pc);
#else
    return false;
#endif
}

#else
bool waitsInARead(const ucontext_t*) {
    return false;
}
bool mayReadTheStack(const ucontext_t* context) {
    return !context || std::uncaught_exceptions() == 0;
}
#endif

#if defined(COMPAT_WIN32_STEPS)
constexpr greg_t kTrapFlag = 0x100;

// The program's own code: not the C library's, the loader's, the unwinder's,
// the C++ runtime's, a sanitizer runtime's, nor a stub.
bool ownCode(uintptr_t pc) {
    return !places.libc.contains(pc) && !places.loader.contains(pc) &&
           !places.unwinder.contains(pc) && !places.cxxRuntime.contains(pc) &&
           !places.sanitizer.contains(pc) && !isStub(pc);
}

void follow(ucontext_t* context, ThreadStop& state, Stepping how) {
    state.stepping = how;
    state.stepper = pid_t(syscall(SYS_gettid));
    context->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void stopFollowing(ucontext_t* context, ThreadStop& state) {
    state.stepping = Stepping::None;
    context->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}
#else
void follow(ucontext_t*, ThreadStop&, Stepping) {}
#endif

// The calls into stopForGood are not instrumented: AddressSanitizer readies
// a stack for a call that never returns, and warns when the thread is just
// starting, before it knows the thread's stack; a stopped thread needs none.
//
// What a thread sent the stop does: in its handler (`context`: where the
// signal found it), or as it leaves an unstoppable region (no context).
// Where its stack may not be read, it is followed to where it may (without
// the trap flag, under ThreadSanitizer, it is sent the stop again later).
__attribute__((no_sanitize("address"))) void decide(ThreadStop& state, ucontext_t* context) {
    const int savedErrno = errno;
    const auto readable = [&] {
        if (mayReadTheStack(context))
            return true;
        if (context)
            follow(context, state, Stepping::ToReadableStack);
        return false;
    };
    if (state.onReturn.load(std::memory_order_relaxed)) {
        // A return or a throw out of the call stops it at the stub; a jump is
        // seen at a later look, from where the stack may be read.
        if (!mayReadTheStack(context)) {
            errno = savedErrno;
            return;
        }
        state.checking.store(true, std::memory_order_relaxed);
        const bool inTheCall = stillInTheCall();
        state.checking.store(false, std::memory_order_relaxed);
        // Inside the call, it may yet stop in stdio's read of a peer, which
        // the call came to after it was told.
        if (inTheCall && !(context && waitsInARead(context))) {
            errno = savedErrno;
            return;
        }
        // Neither a return nor a throw, which stop it at the stub: a jump, by
        // a handler of the program's that ran inside the call when it was
        // told (the others wait), or else by a function the call calls back.
        if (!inTheCall) {
            state.onReturn.store(false, std::memory_order_relaxed);
            state.jumped = state.jumped || !state.underAHandler;
        }
    }
    if (state.unstoppable.load(std::memory_order_relaxed) > 0) {
        state.pending.store(true, std::memory_order_relaxed);
        errno = savedErrno;
        return;
    }
    if (!readable()) {
        errno = savedErrno;
        return;
    }
    state.checking.store(true, std::memory_order_relaxed);
    uintptr_t returnSlot = 0;
    bool underAHandler = false;
    const Where where =
        whereToStop(context && waitsInARead(context), returnSlot, context, underAHandler);
    state.checking.store(false, std::memory_order_relaxed);
    if (where == Where::Here)
        stopForGood();
    if (where == Where::OnReturn) {
        state.returnSlot = returnSlot;
        state.underAHandler = underAHandler;
        state.onReturn.store(true, std::memory_order_relaxed);
        // One that has left such a call by a jump from a function the call
        // calls back is followed out of this one, however it leaves it; so is
        // a handler of the program's running inside the call, whose jump out
        // (a siglongjmp) would let the program's signals through again.
        if ((state.jumped || underAHandler) && context)
            follow(context, state, Stepping::OutOfTheCall);
    }
    errno = savedErrno; // else the ending thread sends the stop again
}

void stopHere(int, siginfo_t*, void* raw) {
    if (!placesReady.load(std::memory_order_acquire))
        return;
    ThreadStop& state = threadStop;
    if (state.checking.load(std::memory_order_relaxed))
        return;
    auto* context = static_cast<ucontext_t*>(raw);
#if defined(COMPAT_WIN32_STEPS)
    if (state.stepping != Stepping::None) {
        // The traps follow it; one asleep in a system call gets none until it
        // wakes, and may be read there (not out of a call it is still in).
        // A handler that returned took the trap flag with it: the thread is
        // judged anew.
        const bool followed = registersOf(context)[REG_EFL] & kTrapFlag;
        if (followed && (state.stepping == Stepping::OutOfTheCall || !inASystemCall(context)))
            return;
        stopFollowing(context, state);
    }
#endif
    decide(state, context);
}

#if defined(COMPAT_WIN32_STEPS)
struct sigaction programTrapAction; // what the program had SIGTRAP do

// The C library's memset and memcpy of larger blocks are `rep stosb` and
// `rep movsb`, which trap at every byte when followed (a sanitizer runtime
// clearing a stack's shadow as a handler jumps out: tens of thousands of
// traps): such an instruction, copying upwards, is done here at once, as
// the processor does it, a byte at a time. Uninstrumented: it may write a
// sanitizer's own memory.
__attribute__((no_sanitize("address"))) void doAStringLoopAtOnce(ucontext_t* context) {
    greg_t* registers = context->uc_mcontext.gregs;
    constexpr greg_t kDirectionFlag = 0x400;
    const auto* code = reinterpret_cast<const unsigned char*>(registers[REG_RIP]);
    if (code[0] != 0xF3 || (code[1] != 0xAA && code[1] != 0xA4) ||
        (registers[REG_EFL] & kDirectionFlag))
        return;
    auto* to = reinterpret_cast<volatile unsigned char*>(registers[REG_RDI]);
    const auto count = size_t(registers[REG_RCX]);
    if (code[1] == 0xAA) {
        for (size_t i = 0; i < count; ++i)
            to[i] = static_cast<unsigned char>(registers[REG_RAX]);
    } else {
        const auto* from = reinterpret_cast<const volatile unsigned char*>(registers[REG_RSI]);
        for (size_t i = 0; i < count; ++i)
            to[i] = from[i];
        registers[REG_RSI] += greg_t(count);
    }
    registers[REG_RDI] += greg_t(count);
    registers[REG_RCX] = 0;
    registers[REG_RIP] += 2;
}

// One instruction of a thread that is followed.
void followStep(int signal, siginfo_t* info, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    ThreadStop& state = threadStop;
    if (info->si_code != TRAP_TRACE) { // a breakpoint of the program's
        if (programTrapAction.sa_flags & SA_SIGINFO)
            programTrapAction.sa_sigaction(signal, info, raw);
        else if (programTrapAction.sa_handler != SIG_DFL && programTrapAction.sa_handler != SIG_IGN)
            programTrapAction.sa_handler(signal);
        return;
    }
    if (state.stepping == Stepping::None || state.stepper != pid_t(syscall(SYS_gettid))) {
        context->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag; // a child that took the flag along
        return;
    }
    doAStringLoopAtOnce(context);
    const auto pc = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    const auto sp = uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
    if (isStub(pc)) { // returned, or thrown, to its stop
        stopFollowing(context, state);
        return;
    }
    const bool arrived = state.stepping == Stepping::ToReadableStack
                             ? mayReadTheStack(context)
                             : sp > state.returnSlot && ownCode(pc); // out by a jump
    if (!arrived)
        return;
    stopFollowing(context, state);
    decide(state, context);
}
#endif

bool wasSignalled(pid_t tid) {
    return std::find(signalled, signalled + signalledCount, tid) != signalled + signalledCount;
}

bool wasSpared(pid_t tid) {
    return std::find(spared, spared + sparedCount, tid) != spared + sparedCount;
}

bool counted(pid_t tid) {
    const int slots = std::min(stopClaimed.load(std::memory_order_acquire), kMaxThreads);
    for (int i = 0; i < slots; ++i)
        if (stoppedThreads[i].tid.load(std::memory_order_acquire) == tid)
            return true;
    return false;
}

// ---- reading the threads' state ------------------------------------------

// Opens a file of /proc for reading, with system calls alone. A process that
// has used up its descriptors gets a few more for it, within its hard limit:
// the end reads its threads' state however many files the program holds.
int openProc(const char* path, int flags = 0) {
    const auto open = [&] {
        return int(syscall(SYS_openat, AT_FDCWD, path, flags | O_RDONLY | O_CLOEXEC));
    };
    const int fd = open();
    if (fd >= 0 || errno != EMFILE)
        return fd;
    rlimit limit;
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0 ||
        limit.rlim_cur >= limit.rlim_max)
        return fd;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, limit.rlim_cur + 16);
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr) != 0)
        return fd;
    return open();
}

// Whether the thread is known to have ended: the kernel has no such thread.
bool threadGone(pid_t tid) {
    return syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH;
}

// Calls `each` with every thread id of the process; reads the task folder
// with system calls alone. False when the folder cannot be read.
template <typename Each>
bool forEachThread(Each each) {
    const int fd = openProc("/proc/self/task", O_DIRECTORY);
    if (fd < 0)
        return false;
    alignas(8) char buffer[8192];
    for (long got; (got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
                each(pid_t(strtol(entry->d_name, nullptr, 10)));
        }
    }
    syscall(SYS_close, fd);
    return true;
}

// Reads the whole of a small file of a thread's, "/proc/self/task/<tid>/<leaf>",
// into `text`.
bool readTaskFile(pid_t tid, const char* leaf, char* text, size_t size) {
    char digits[16];
    int count = 0;
    for (unsigned value = unsigned(tid); count == 0 || value != 0; value /= 10)
        digits[count++] = char('0' + value % 10);
    char path[64] = "/proc/self/task/";
    char* at = path + strlen(path);
    while (count > 0)
        *at++ = digits[--count];
    *at++ = '/';
    strcpy(at, leaf);
    const int fd = openProc(path);
    if (fd < 0)
        return false;
    ssize_t length = 0;
    for (ssize_t got; length < ssize_t(size) - 1 &&
                      (got = syscall(SYS_read, fd, text + length, size - 1 - length)) > 0;)
        length += got;
    syscall(SYS_close, fd);
    text[length < 0 ? 0 : length] = '\0';
    return true;
}

// A thread's system call now, from its "syscall" file: "<number> <arg1> ...
// <arg6> <sp> <pc>", the arguments in hexadecimal; "running" outside one.
struct SystemCall {
    enum { Unreadable, Running, Blocked } state = Unreadable;
    long number = 0;
    unsigned long long args[6] = {};
    unsigned long long pc = 0;
};

SystemCall systemCallOf(pid_t tid) {
    char text[256];
    SystemCall call;
    if (!readTaskFile(tid, "syscall", text, sizeof text) || text[0] == '\0')
        return call;
    if (text[0] < '0' || text[0] > '9') {
        call.state = SystemCall::Running;
        return call;
    }
    char* at = text;
    call.number = strtol(at, &at, 10);
    for (auto& arg : call.args)
        arg = strtoull(at, &at, 16);
    strtoull(at, &at, 16); // the stack pointer
    call.pc = strtoull(at, &at, 16);
    call.state = SystemCall::Blocked;
    return call;
}

// Whether `address` lies in memory of this process alone (not shared with
// another): a futex there only a thread of the process can wake. Reads
// /proc/self/maps a piece at a time.
bool inPrivateMemory(unsigned long long address) {
    const int fd = openProc("/proc/self/maps");
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t held = 0;
    bool found = false, isPrivate = false;
    for (ssize_t got; !found && (got = syscall(SYS_read, fd, buffer + held,
                                               sizeof buffer - 1 - held)) > 0;) {
        held += size_t(got);
        buffer[held] = '\0';
        char* line = buffer;
        // "<start>-<end> <perms> ...": the fourth character of perms is 'p'
        // for private memory, 's' for shared.
        for (char* end; !found && (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            char* at = line;
            const unsigned long long start = strtoull(at, &at, 16);
            const unsigned long long stop = strtoull(at + 1, &at, 16);
            if (address >= start && address < stop) {
                found = true;
                isPrivate = at[4] == 'p';
            }
        }
        held = size_t(buffer + held - line);
        memmove(buffer, line, held);
        if (held == sizeof buffer - 1)
            held = 0; // a line longer than the buffer names no mapping we need
    }
    syscall(SYS_close, fd);
    return found && isPrivate;
}

// ---- the watch of the end ------------------------------------------------

struct Watch {
    pid_t ending;
    DWORD exitCode;
    long long deadline;                  // monotonic nanoseconds
    std::atomic<long long> cleanUpFrom{0}; // once the other threads are stopped
};
Watch watch;
std::atomic<uint32_t> watchThread{0}; // its thread id, once it runs

// The ending thread's wait now, as this library's waits note it: `word`
// (0: none) is stored last, and cleared first.
struct NotedWait {
    std::atomic<uintptr_t> word{0};
    std::atomic<uint32_t> expected{0};
    std::atomic<long long> until{0}; // monotonic nanoseconds; -1: no limit
};
NotedWait notedWait;

bool wasHeldInAStream(pid_t tid);

// Whether the word at `address` holds `value`, read with a system call: the
// wait may have ended and its word gone meanwhile.
bool wordHolds(uintptr_t address, uint32_t value) {
    uint32_t word = 0;
    return readOwnMemory(address, &word, sizeof word) && word == value;
}

// Whether a futex wait's time limit lies beyond the end's bound. Relative
// limits (FUTEX_WAIT) count from the wait's start, which is no earlier than
// the clean-up's; absolute ones are on the monotonic clock, or the real-time
// one with FUTEX_CLOCK_REALTIME. The limit is read from the waiting thread's
// memory with a system call.
bool limitBeyondTheEnd(const SystemCall& call, unsigned long long operation) {
    timespec limit{};
    if (!readOwnMemory(uintptr_t(call.args[3]), &limit, sizeof limit))
        return false;
    const long long nanos = limit.tv_sec * 1000000000LL + limit.tv_nsec;
    if (operation == FUTEX_WAIT)
        return watch.cleanUpFrom.load() + nanos > watch.deadline;
    const bool realTime = operation == FUTEX_LOCK_PI || (call.args[1] & FUTEX_CLOCK_REALTIME);
    timespec now;
    clock_gettime(realTime ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
    const long long left = nanos - (now.tv_sec * 1000000000LL + now.tv_nsec);
    return monotonicNanos() + left > watch.deadline;
}

[[noreturn]] void endNow(const char* line) {
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line, strlen(line));
    syscall(SYS_exit_group, int(watch.exitCode));
    __builtin_unreachable();
}

// Whether a sanitizer's helper thread, the one kind of thread that may run
// beside the clean-up, is at work (not asleep in a system call): it may hold
// a lock of its runtime that the clean-up waits for.
bool aSparedThreadWorks() {
    for (int i = 0; i < sparedCount; ++i)
        if (systemCallOf(spared[i]).state == SystemCall::Running)
            return true;
    return false;
}

// Whether no thread is left that could end a wait of the ending thread's:
// every other one is stopped, held in a stream, a sanitizer's own (which
// touch none of the program's memory, and none of them at work now), or the
// watch. A thread the clean-up started, for one, is not.
bool noThreadLeftToEndIt() {
    bool none = true;
    const auto watcher = pid_t(watchThread.load());
    const bool listed = forEachThread([&](pid_t tid) {
        if (tid != watch.ending && tid != watcher && !counted(tid) && !wasSpared(tid) &&
            !wasHeldInAStream(tid))
            none = false;
    });
    return listed && none && !aSparedThreadWorks();
}

// Whether the ending thread's noted wait cannot end: one for ever (no time
// limit, or one beyond the end's bound) on a word of memory no other process
// shares, that still holds what the wait expects, while no thread is left to
// change it.
bool notedWaitCannotEnd(uintptr_t word) {
    const uint32_t expected = notedWait.expected.load();
    const long long until = notedWait.until.load();
    if (notedWait.word.load() != word || (until >= 0 && until <= watch.deadline))
        return false;
    if (!inPrivateMemory(word) || !noThreadLeftToEndIt())
        return false;
    return wordHolds(word, expected) && notedWait.word.load() == word &&
           notedWait.expected.load() == expected && notedWait.until.load() == until;
}

// Whether the futex wait the ending thread sleeps in, read from its task
// files, cannot end: one for ever that joins a stopped thread (it sleeps on
// the word that holds the thread's id until that thread ends), a lock that
// names a stopped thread its owner (a priority-inheriting one), or a wait
// that only a thread of this process could end (a private futex, or one in
// memory no other process shares: a static's initialisation, for one) while
// no thread is left to end it.
bool systemWaitCannotEnd(pid_t tid) {
    const SystemCall call = systemCallOf(tid);
    if (call.state != SystemCall::Blocked || call.number != SYS_futex)
        return false;
    // A sanitizer's runtime waits for its own locks, which a thread of its
    // own may hold a while on a loaded machine: not a wait of the clean-up.
    if (places.sanitizer.contains(uintptr_t(call.pc)))
        return false;
    const unsigned long long operation = call.args[1] & FUTEX_CMD_MASK;
    const uintptr_t word = call.args[0];
    if (operation == FUTEX_LOCK_PI) {
        uint32_t owner = 0;
        return readOwnMemory(word, &owner, sizeof owner) && (owner & FUTEX_TID_MASK) != 0 &&
               counted(pid_t(owner & FUTEX_TID_MASK));
    }
    const bool waits = operation == FUTEX_WAIT || operation == FUTEX_WAIT_BITSET ||
                       operation == FUTEX_WAIT_REQUEUE_PI;
    if (!waits || (call.args[3] != 0 && !limitBeyondTheEnd(call, operation)))
        return false;
    const auto expected = uint32_t(call.args[2]);
    if (counted(pid_t(expected)) && wordHolds(word, expected))
        return true;
    if (!(call.args[1] & FUTEX_PRIVATE_FLAG) && !inPrivateMemory(word))
        return false;
    if (!noThreadLeftToEndIt() || !wordHolds(word, expected))
        return false;
    const SystemCall again = systemCallOf(tid);
    return again.state == SystemCall::Blocked && again.number == call.number &&
           std::equal(std::begin(call.args), std::end(call.args), std::begin(again.args));
}

// Whether the clean-up waits for what cannot come: from the ending thread's
// noted wait, else from its task files when the process may read them. A
// noted wait with a limit within the bound ends by itself.
bool theCleanUpCannotGoOn() {
    const uintptr_t word = notedWait.word.load();
    if (word != 0)
        return notedWaitCannotEnd(word);
    return systemWaitCannotEnd(watch.ending);
}

// Polls the ending thread; once the clean-up runs, a wait that cannot end
// ends the process, and so does the bound. A wait that some thread left
// running may yet end runs on to the bound, however long it lasts.
void* watchEnd(void*) {
    watchThread.store(uint32_t(syscall(SYS_gettid)));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&watchThread), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
    constexpr long long kPollNanos = 25'000'000;
    while (monotonicNanos() < watch.deadline) {
        static std::atomic<uint32_t> never{0};
        futexSleep(&never, 0, kPollNanos);
        if (watch.cleanUpFrom.load() != 0 && theCleanUpCannotGoOn())
            endNow("ExitProcess: the clean-up waits for a thread that has stopped; the "
                   "process ends without the rest\n");
    }
    endNow("ExitProcess: the clean-up did not finish in time; the process ends without the "
           "rest\n");
}

// ThreadSanitizer runs a thread's handler only once the thread calls into
// the C library, and the signal restarts a bare futex wait: a thread asleep
// in one is woken (a spurious wake-up, which every futex waiter takes in its
// stride) to come to its handler.
void wakeFromAFutexWait([[maybe_unused]] pid_t tid) {
#if defined(__SANITIZE_THREAD__)
    const SystemCall call = systemCallOf(tid);
    if (call.state != SystemCall::Blocked || call.number != SYS_futex)
        return;
    const unsigned long long operation = call.args[1] & FUTEX_CMD_MASK;
    if (operation == FUTEX_WAIT || operation == FUTEX_WAIT_BITSET)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(call.args[0]),
                FUTEX_WAKE | (call.args[1] & FUTEX_PRIVATE_FLAG), INT_MAX, nullptr, nullptr, 0);
#endif
}

// A thread's state letter from its "State:" line ('R' running, 'S' asleep,
// ...); 0 when it is gone.
char schedulingStateOf(pid_t tid) {
    char text[4096];
    if (!readTaskFile(tid, "status", text, sizeof text))
        return 0;
    const char* line = strstr(text, "\nState:");
    if (!line)
        return 0;
    line += 7;
    while (*line == ' ' || *line == '\t')
        ++line;
    return *line;
}

enum class Mask { Takes, Blocks, Gone };

// Whether the thread takes kStopSignal now, from its "SigBlk:" line. A
// thread whose line cannot be read is gone only when the kernel says so;
// else it is taken to take the signal, and is sent it again.
Mask maskOf(pid_t tid) {
    char text[4096];
    const char* line =
        readTaskFile(tid, "status", text, sizeof text) ? strstr(text, "\nSigBlk:") : nullptr;
    if (!line)
        return threadGone(tid) ? Mask::Gone : Mask::Takes;
    const unsigned long long blocked = strtoull(line + 8, nullptr, 16);
    return (blocked >> (kStopSignal - 1)) & 1 ? Mask::Blocks : Mask::Takes;
}

enum class Helper { Yes, No, NotYetKnown };

// Whether a thread that blocks the signal is one of the sanitizer runtime's
// own: asleep in the runtime's own sleep by the clock, between rounds of its
// work. A thread of the program's inside the runtime blocks every signal at
// times too (while the runtime hands it a signal, or resets its shadow
// memory) and may wait there a long while on a loaded machine, for the
// runtime's locks, its memory calls, its output, but never sleeps by the
// clock there. A process that is not dumpable cannot read where a thread
// waits, only the kernel's name for the wait: there a thread that blocks
// the signal asleep by the clock is taken for the runtime's.
Helper sanitizerHelper(pid_t tid) {
    if (places.sanitizer.begin == 0)
        return Helper::No;
    const SystemCall call = systemCallOf(tid);
    switch (call.state) {
    case SystemCall::Running:
        return Helper::NotYetKnown;
    case SystemCall::Blocked:
        return places.sanitizer.contains(uintptr_t(call.pc)) &&
                       (call.number == SYS_nanosleep || call.number == SYS_clock_nanosleep)
                   ? Helper::Yes
                   : Helper::No;
    case SystemCall::Unreadable:
        break;
    }
    char wait[128];
    if (readTaskFile(tid, "wchan", wait, sizeof wait) && strstr(wait, "nanosleep"))
        return Helper::Yes;
    return schedulingStateOf(tid) == 'R' ? Helper::NotYetKnown : Helper::No;
}

// Threads sent the signal: whether one was last seen blocking it asleep in
// a sanitizer runtime's sleep, whether it was ever seen taking it, and
// whether it was last seen blocked in a read of a peer.
bool helperSeen[kMaxThreads];
bool tookTheSignal[kMaxThreads];
bool inARead[kMaxThreads];

// Threads still in a read or write of a pipe, a socket or a terminal inside
// the C library when the stop's limit ran out (stdio holding the stream's
// lock meanwhile; a read of stdio's that waits for its peer stops at once,
// where its handler finds it): each holds that stream alone, and counts as
// stopped where it is, told to stop as its call returns. Nothing of the
// stream is touched before: a write a slow peer reads goes on to its end,
// and the thread stops after it.
struct HeldStream {
    pid_t tid;
    int fd;
    bool writes;
};
HeldStream heldStreams[kMaxThreads];
int heldStreamCount = 0;

bool wasHeldInAStream(pid_t tid) {
    for (int i = 0; i < heldStreamCount; ++i)
        if (heldStreams[i].tid == tid)
            return true;
    return false;
}

// Whether `tid` is blocked in the C library's read or write of a pipe, a
// socket or a terminal, and which.
bool inAStreamCall(pid_t tid, HeldStream& held) {
    const SystemCall call = systemCallOf(tid);
    const bool writes = call.number == SYS_write || call.number == SYS_writev;
    const bool reads = call.number == SYS_read || call.number == SYS_readv;
    if (call.state != SystemCall::Blocked || !(reads || writes) ||
        !places.libc.contains(uintptr_t(call.pc)) || call.args[0] > INT_MAX ||
        !waitsForAPeer(int(call.args[0])))
        return false;
    held = {tid, int(call.args[0]), writes};
    return true;
}

// Whether `tid` is blocked so, now that the stop's limit has run out; it
// then counts as held.
bool heldInAStream(pid_t tid) {
    HeldStream held;
    if (heldStreamCount == kMaxThreads || !inAStreamCall(tid, held))
        return false;
    heldStreams[heldStreamCount++] = held;
    return true;
}

} // namespace
} // namespace win32

// stdio's list of open streams, newest first, and its lock (exported by the
// C library).
extern "C" FILE* _IO_list_all;
extern "C" void _IO_list_lock();
extern "C" void _IO_list_unlock();

namespace win32 {
namespace {

// The C library's list of streams is its own, read under its own lock,
// which ThreadSanitizer does not see: read uninstrumented.
__attribute__((no_sanitize("thread"))) FILE* nextStream(FILE* stream) {
    return stream ? stream->_chain : _IO_list_all;
}

} // namespace

__attribute__((tls_model("initial-exec"))) constinit thread_local bool endsTheProcess = false;

void noteEndingWait(const std::atomic<uint32_t>* word, uint32_t expected, int64_t nanos) {
    if (!word) {
        notedWait.word.store(0);
        return;
    }
    notedWait.word.store(0);
    notedWait.expected.store(expected);
    notedWait.until.store(nanos < 0 || nanos > (1LL << 62) ? -1 : monotonicNanos() + nanos);
    notedWait.word.store(reinterpret_cast<uintptr_t>(word));
}

pid_t watchTheEnd(pid_t ending, DWORD exitCode, long long boundNanos) {
    endsTheProcess = true;
    watch.ending = ending;
    watch.exitCode = exitCode;
    watch.deadline = monotonicNanos() + boundNanos;
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool started = pthread_create(&thread, &attributes, watchEnd, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        return 0;
    while (watchThread.load() == 0)
        futexSleep(&watchThread, 0, 1'000'000);
    return pid_t(watchThread.load());
}

void watchTheCleanUp() {
    watch.cleanUpFrom.store(monotonicNanos());
}

constexpr const char* kCannotBeStopped =
    "ExitProcess: the other threads cannot be stopped; the process ends without its clean-up\n";

const char* stopOtherThreads(pid_t sparedThread, long long waitNanos) {
    findPlaces();
    struct sigaction action = {};
    action.sa_sigaction = stopHere;
    sigfillset(&action.sa_mask);
    // A thread that goes on after the handler (to the end of a call it must
    // finish) finds its system call restarted, not failed with EINTR: stdio,
    // for one, takes EINTR from a write as an error and drops what it had
    // buffered.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    if (sigaction(kStopSignal, &action, nullptr) != 0)
        return kCannotBeStopped;
#if defined(COMPAT_WIN32_STEPS)
    action.sa_sigaction = followStep;
    if (sigaction(SIGTRAP, &action, &programTrapAction) != 0)
        return kCannotBeStopped;
#endif
    const pid_t self = pid_t(syscall(SYS_gettid));
    const pid_t pid = getpid();
    const long long deadline = monotonicNanos() + waitNanos;
    // Every thread is sent the signal, whether it blocks it now or not: one
    // that blocks it a while (a thread that has not yet run, or is inside
    // pthread_create or posix_spawn, blocks every signal; so does a handler
    // with a full mask) takes it the moment it lets it through again. Each
    // is judged by itself: only one that still has not stopped when the
    // limit runs out keeps the clean-up from running.
    for (;;) {
        bool sentAny = false;
        bool tooMany = false;
        const bool listed = forEachThread([&](pid_t tid) {
            if (tid == self || tid == sparedThread || wasSignalled(tid) || wasSpared(tid))
                return;
            if (signalledCount == kMaxThreads) {
                tooMany = true;
                return;
            }
            // A signal that cannot be queued now (the user's limit of pending
            // signals reached) is sent again with the others.
            if (syscall(SYS_tgkill, pid, tid, kStopSignal) == 0 || errno == EAGAIN) {
                helperSeen[signalledCount] = false;
                tookTheSignal[signalledCount] = false;
                inARead[signalledCount] = false;
                signalled[signalledCount++] = tid;
                sentAny = true;
            }
        });
        if (tooMany)
            return "ExitProcess: too many threads to stop; the process ends without its "
                   "clean-up\n";
        // Threads that cannot be listed are not known to be stopped: listed
        // again 10 ms later, until the limit.
        if (!listed && monotonicNanos() >= deadline)
            return kCannotBeStopped;
        // Wait for every thread sent the signal to count itself stopped; one
        // that ended meanwhile never will. Every 10 ms the others are sent it
        // again: one that was where it could not stop, nor be told to stop
        // on its way out, has moved on by then. When the limit has run out,
        // a thread still in a read or write of a peer counts as held.
        for (long long resend = monotonicNanos() + 10'000'000;;) {
            const uint32_t stopped = stopCounted.load(std::memory_order_acquire);
            const bool again = monotonicNanos() >= resend;
            const bool limitReached = monotonicNanos() >= deadline;
            bool waiting = false, blocking = false;
            for (int i = 0; i < signalledCount; ++i) {
                const pid_t tid = signalled[i];
                if (counted(tid) || wasSpared(tid) || wasHeldInAStream(tid))
                    continue;
                const Mask mask = maskOf(tid);
                if (mask == Mask::Gone)
                    continue;
                if (limitReached && mask == Mask::Takes && heldInAStream(tid))
                    continue;
                waiting = true;
                // A thread followed instruction by instruction blocks the
                // signal inside the trap's handler most of the time.
                tookTheSignal[i] = tookTheSignal[i] || mask == Mask::Takes;
                blocking = blocking || !tookTheSignal[i];
                if (!again)
                    continue;
                if (mask == Mask::Blocks) {
                    // The signal waits for it. The sanitizers' own threads
                    // block it throughout, mostly asleep in their runtime's
                    // sleep: seen so twice, 10 ms apart, one is left as it is.
                    const bool helper = sanitizerHelper(tid) == Helper::Yes;
                    if (helper && helperSeen[i] && sparedCount < kMaxThreads)
                        spared[sparedCount++] = tid;
                    helperSeen[i] = helper;
                    continue;
                }
                helperSeen[i] = false;
                // One blocked in a write of a peer has been told, and has not
                // moved: the signal would only take it out of its system call
                // a moment, where the limit may find it. One blocked in a
                // read is sent it once more: told to stop as a stdio call
                // returns, it may have come to that read since.
                HeldStream inACall;
                const bool inAStream = inAStreamCall(tid, inACall);
                const bool readSeen = std::exchange(inARead[i], inAStream && !inACall.writes);
                if (inAStream && (inACall.writes || readSeen))
                    continue;
                syscall(SYS_tgkill, pid, tid, kStopSignal);
                wakeFromAFutexWait(tid);
            }
            if (!waiting)
                break;
            if (again)
                resend = monotonicNanos() + 10'000'000;
            const long long left = deadline - monotonicNanos();
            if (limitReached)
                return blocking ? "ExitProcess: a thread blocks the signal that stops it; the "
                                  "process ends without its clean-up\n"
                                : "ExitProcess: a thread did not stop in time; the process ends "
                                  "without its clean-up\n";
            futexSleep(&stopCounted, stopped, std::max(0LL, std::min(left, 10'000'000LL)));
        }
        if (!sentAny && listed)
            return nullptr;
        if (!listed)
            futexSleep(&stopCounted, stopCounted.load(std::memory_order_acquire), 10'000'000);
        // A thread stopped meanwhile may have started another.
    }
}

void flushStreams(long long waitNanos) {
    // The list's lock is taken as fflush(nullptr) takes it; each stream's is
    // waited for only a moment: a thread that holds it longer may be blocked
    // in a read or write of its own, and the clean-up's flush takes what is
    // left.
    _IO_list_lock();
    for (FILE* stream = nextStream(nullptr); stream; stream = nextStream(stream)) {
        bool locked = ftrylockfile(stream) == 0;
        for (const long long until = monotonicNanos() + waitNanos;
             !locked && monotonicNanos() < until; locked = ftrylockfile(stream) == 0) {
            timespec pause{0, 100'000};
            nanosleep(&pause, nullptr);
        }
        if (!locked)
            continue;
        if (__fpending(stream) > 0)
            fflush_unlocked(stream);
        funlockfile(stream);
    }
    _IO_list_unlock();
}

void endStoppedThreads(DWORD exitCode) {
    const int slots = std::min(stopClaimed.load(std::memory_order_acquire), kMaxThreads);
    for (int i = 0; i < slots; ++i)
        if (stoppedThreads[i].tid.load(std::memory_order_acquire) != 0 &&
            stoppedThreads[i].thread)
            endThread(stoppedThreads[i].thread, exitCode);
}

} // namespace win32

using namespace win32;

extern "C" __attribute__((no_sanitize("address"))) void compat_win32_StopOnReturn() {
    stopForGood();
}

WIN32_API void CompatWin32_EnterUnstoppableRegion(void) {
    threadStop.unstoppable.fetch_add(1, std::memory_order_relaxed);
}

WIN32_API void CompatWin32_LeaveUnstoppableRegion(void) {
    ThreadStop& state = threadStop;
    if (state.unstoppable.fetch_sub(1, std::memory_order_relaxed) == 1 &&
        state.pending.exchange(false, std::memory_order_relaxed))
        decide(state, nullptr);
}
