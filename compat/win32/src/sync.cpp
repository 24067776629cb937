// Mutexes, events and semaphores, named ones in shared memory under the
// machine's runtime folder; critical sections.
#include <windows.h>
#include <win32/machine.h>

#include <cerrno>
#include <dlfcn.h>
#include <cstring>
#include <cctype>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/futex.h"
#include "internal/object.h"
#include "internal/text.h"

namespace win32 {
namespace {

enum class Kind : uint32_t { Mutex = 1, Event = 2, Semaphore = 3 };

struct MutexState {
    std::atomic<uint32_t> seq{0};  // bumped on every release
    pthread_mutex_t mutex;
};

struct SemaphoreState {
    std::atomic<uint32_t> seq{0};
    std::atomic<int32_t> count{0};
    int32_t maximum = 0;
};

// The process-shared robust mutex behind a Windows mutex. Under
// ThreadSanitizer the C library's functions are called past its
// interceptors, which take a mutex owned by another process, or received
// from an owner that died, for misuse; the happens-before edge a mutex gives
// is made visible through the state's sequence word instead.
#if defined(__SANITIZE_THREAD__)
#define OSTWICK_PLAIN_MUTEX_CALLS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTWICK_PLAIN_MUTEX_CALLS 1
#endif
#endif

#ifdef OSTWICK_PLAIN_MUTEX_CALLS
template <class Function>
Function plain(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
#define MUTEX_CALL(name, ...)                                                           \
    ([&] {                                                                              \
        static auto function = plain<decltype(&::name)>(#name);                        \
        return function(__VA_ARGS__);                                                   \
    }())
#else
#define MUTEX_CALL(name, ...) ::name(__VA_ARGS__)
#endif

void initialiseMutex(MutexState* state) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    MUTEX_CALL(pthread_mutex_init, &state->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// ---- named segments --------------------------------------------------------
//
// A named object is a one-page file <runtime>/objects/<name>, mapped shared.
// Every process holding a handle keeps a shared flock on it; whoever finds
// no such lock (an exclusive try-lock succeeds) knows the object no longer
// exists and starts it afresh. A global lock file serialises creation,
// opening and the last close.

constexpr uint32_t kMagic = 0x4f535457;  // "OSTW"
constexpr size_t kSegmentSize = 4096;

struct SegmentHeader {
    uint32_t magic;
    Kind kind;
};

constexpr size_t kStateOffset = 64;

class Segment {
public:
    Segment(std::string key, std::string path, int fd, void* memory, Kind kind)
        : key_(std::move(key)), path_(std::move(path)), fd_(fd), memory_(memory), kind_(kind) {}
    ~Segment();
    void* state() const { return static_cast<char*>(memory_) + kStateOffset; }

    // How often threads of this process hold the mutex in it.
    std::atomic<int> heldHere{0};

private:
    std::string key_, path_;
    int fd_;
    void* memory_;
    Kind kind_;
};

struct Registry {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<Segment>> open;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::string objectsFolder() {
    static const std::string* folder = new std::string([] {
        std::string runtime = ostwick::machine::runtimeDirectory();
        if (runtime.empty()) return std::string();
        std::string path = runtime + "/objects";
        mkdir(path.c_str(), 0700);
        return path;
    }());
    return *folder;
}

// Holds the machine-wide lock on named-object bookkeeping.
class GlobalLock {
public:
    GlobalLock() {
        fd_ = open((objectsFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~GlobalLock() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

Segment::~Segment() {
    // A mutex a thread of this process still holds stays mapped: the
    // thread's robust list runs through it, and the kernel marks it
    // abandoned through this mapping when the thread ends.
    if (heldHere.load() == 0) munmap(memory_, kSegmentSize);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto found = r.open.find(key_);
    if (found != r.open.end() && found->second.expired()) r.open.erase(found);
    GlobalLock global;
    flock(fd_, LOCK_UN);  // explicitly: a mapping kept alive would keep the lock
    close(fd_);
    int probe = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0) {
        if (flock(probe, LOCK_EX | LOCK_NB) == 0) unlink(path_.c_str());  // nobody holds it any more
        close(probe);
    }
}

// "Local\X", "Global\X" and "X" are one name; the file name escapes
// everything but letters, digits, '.', '-' and '_'.
std::string keyFor(std::wstring_view name) {
    for (std::wstring_view prefix : {std::wstring_view(L"Local\\"), std::wstring_view(L"Global\\")}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    std::string utf8 = toUtf8(name), key;
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            key += char(c);
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            key += escaped;
        }
    }
    if (key.size() > 200) {  // too long for a file name: keep a prefix and a hash
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
        char suffix[24];
        snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(hash));
        key = key.substr(0, 160) + suffix;
    }
    if (key == "." || key == "..") key = "%2E" + key.substr(1);
    return key;
}

// Creates (create=true) or opens a named segment. `fresh` runs on the state
// of a newly made object. existed tells whether the object was there.
std::shared_ptr<Segment> acquireSegment(std::wstring_view name, Kind kind, bool create,
                                        const std::function<void(void*)>& fresh, bool& existed) {
    existed = false;
    if (name.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::string folder = objectsFolder();
    if (folder.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string key = keyFor(name);
    std::string path = folder + "/" + key;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto found = r.open.find(key); found != r.open.end()) {
        if (auto segment = found->second.lock()) {
            auto* header = static_cast<SegmentHeader*>(static_cast<void*>(static_cast<char*>(segment->state()) - kStateOffset));
            if (header->kind != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            existed = true;
            return segment;
        }
    }
    GlobalLock global;
    if (!global.held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool alive = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!alive && !create) {  // only a leftover file: the object is gone
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!alive && ftruncate(fd, kSegmentSize) != 0) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* memory = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<SegmentHeader*>(memory);
    void* state = static_cast<char*>(memory) + kStateOffset;
    if (!alive) {
        std::memset(memory, 0, kSegmentSize);
        fresh(state);
        header->kind = kind;
        header->magic = kMagic;
    } else if (header->magic != kMagic || header->kind != kind) {
        munmap(memory, kSegmentSize);
        close(fd);
        SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
        return nullptr;
    }
    flock(fd, LOCK_SH);  // from exclusive down to shared, or shared alongside the others
    existed = alive;
    auto segment = std::make_shared<Segment>(key, path, fd, memory, kind);
    r.open[key] = segment;
    return segment;
}

// ---- objects -----------------------------------------------------------------

class Mutex : public Waitable {
public:
    Mutex() : own_(std::make_unique<MutexState>()), state_(own_.get()), held_(&ownHeld_) { initialiseMutex(state_); }
    Mutex(MutexState* state, std::shared_ptr<Segment> segment)
        : state_(state), segment_(std::move(segment)), held_(&segment_->heldHere) {}
    ~Mutex() override {
        if (!own_) return;
        if (ownHeld_.load() == 0) {
            MUTEX_CALL(pthread_mutex_destroy, &own_->mutex);
        } else {
            (void)own_.release();  // still held: its owner's robust list runs through it
        }
    }

    Taken tryTake() override { return taken(MUTEX_CALL(pthread_mutex_trylock, &state_->mutex)); }
    void giveBack() override { release(); }
    std::atomic<uint32_t>* wakeWord() override { return &state_->seq; }
    bool polled() const override { return true; }  // an owner's end wakes nobody
    Taken waitAlone(const Deadline& deadline) override {
        if (deadline.infinite()) return taken(MUTEX_CALL(pthread_mutex_lock, &state_->mutex));
        timespec at = deadline.realtime();
        return taken(MUTEX_CALL(pthread_mutex_timedlock, &state_->mutex, &at));
    }

    bool release() {
        if (state_->mutex.__data.__owner != gettid()) return false;  // not the owner
        uint32_t count = state_->mutex.__data.__count;
        if (count <= 1) state_->seq.fetch_add(1, std::memory_order_acq_rel);  // before the unlock: see above
        if (MUTEX_CALL(pthread_mutex_unlock, &state_->mutex) != 0) return false;
        held_->fetch_sub(1);
        if (count <= 1) futexWakeAll(&state_->seq);
        return true;
    }

private:
    Taken taken(int result) {
        if (result == 0) {
            state_->seq.load(std::memory_order_acquire);
            held_->fetch_add(1);
            return Taken::Yes;
        }
        if (result == EOWNERDEAD) {  // its owner ended holding it: now ours
            MUTEX_CALL(pthread_mutex_consistent, &state_->mutex);
            state_->seq.load(std::memory_order_acquire);
            held_->fetch_add(1);
            return Taken::Abandoned;
        }
        return Taken::No;
    }

    std::unique_ptr<MutexState> own_;
    MutexState* state_;
    std::shared_ptr<Segment> segment_;
    std::atomic<int> ownHeld_{0};
    std::atomic<int>* held_;  // ownHeld_, or the segment's count for a named mutex
};

class Semaphore : public Waitable {
public:
    Semaphore(LONG initial, LONG maximum) : own_(std::make_unique<SemaphoreState>()), state_(own_.get()) {
        state_->count.store(initial);
        state_->maximum = maximum;
    }
    Semaphore(SemaphoreState* state, std::shared_ptr<Segment> segment) : state_(state), segment_(std::move(segment)) {}

    Taken tryTake() override {
        int32_t count = state_->count.load();
        while (count > 0) {
            if (state_->count.compare_exchange_weak(count, count - 1)) return Taken::Yes;
        }
        return Taken::No;
    }
    void giveBack() override { release(1, nullptr); }
    std::atomic<uint32_t>* wakeWord() override { return &state_->seq; }

    bool release(LONG count, LONG* previous) {
        int32_t current = state_->count.load();
        do {
            if (count <= 0 || count > state_->maximum - current) {
                SetLastError(count <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
                return false;
            }
        } while (!state_->count.compare_exchange_weak(current, current + count));
        if (previous) *previous = current;
        state_->seq.fetch_add(1);
        futexWakeAll(&state_->seq);
        return true;
    }

private:
    std::unique_ptr<SemaphoreState> own_;
    SemaphoreState* state_;
    std::shared_ptr<Segment> segment_;
};

// Creates or opens a named object of the kind, or an unnamed one; sets the
// last error to ERROR_ALREADY_EXISTS or 0 the way CreateXxx does.
template <class Make, class Fresh>
HANDLE createNamed(LPCWSTR name, Kind kind, bool create, Fresh fresh, Make make) {
    bool existed = false;
    auto segment = acquireSegment(name, kind, create, fresh, existed);
    if (!segment) return nullptr;
    HANDLE handle = insertHandle(make(segment->state(), segment, existed));
    SetLastError(create && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// OpenXxxW: the named object of that kind, wrapped as Object around State.
template <class Object, class State>
HANDLE openNamed(LPCWSTR name, Kind kind) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createNamed(
        name, kind, false, [](void*) {},
        [](void* state, std::shared_ptr<Segment> segment, bool) {
            return std::make_shared<Object>(static_cast<State*>(state), segment);
        });
}

}  // namespace
}  // namespace win32

using namespace win32;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (!name || !*name) {
        auto mutex = std::make_shared<Mutex>();
        if (initialOwner) mutex->tryTake();
        SetLastError(ERROR_SUCCESS);
        return insertHandle(mutex);
    }
    return createNamed(
        name, Kind::Mutex, true, [](void* state) { initialiseMutex(new (state) MutexState); },
        [&](void* state, std::shared_ptr<Segment> segment, bool existed) {
            auto mutex = std::make_shared<Mutex>(static_cast<MutexState*>(state), segment);
            if (initialOwner && !existed) mutex->tryTake();  // ignored for an existing mutex
            return mutex;
        });
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    std::wstring wide = name ? ansiToWide(name) : std::wstring();
    return CreateMutexW(attributes, initialOwner, name ? wide.c_str() : nullptr);
}

HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR name) { return openNamed<Mutex, MutexState>(name, Kind::Mutex); }

BOOL WINAPI ReleaseMutex(HANDLE handle) {
    auto mutex = objectFromHandleAs<Mutex>(handle);
    if (!mutex) return FALSE;
    if (!mutex->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_SUCCESS);
        return insertHandle(std::make_shared<Event>(manualReset, initialState));
    }
    return createNamed(
        name, Kind::Event, true,
        [&](void* state) {
            auto* fresh = new (state) Event::State;
            fresh->manualReset = manualReset ? 1 : 0;
            fresh->signalled.store(initialState ? 1 : 0);
        },
        [](void* state, std::shared_ptr<Segment> segment, bool) {
            return std::make_shared<Event>(static_cast<Event::State*>(state), segment);
        });
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    std::wstring wide = name ? ansiToWide(name) : std::wstring();
    return CreateEventW(attributes, manualReset, initialState, name ? wide.c_str() : nullptr);
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR name) { return openNamed<Event, Event::State>(name, Kind::Event); }

BOOL WINAPI SetEvent(HANDLE handle) {
    auto event = objectFromHandleAs<Event>(handle);
    if (!event) return FALSE;
    event->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
    auto event = objectFromHandleAs<Event>(handle);
    if (!event) return FALSE;
    event->reset();
    return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!name || !*name) {
        SetLastError(ERROR_SUCCESS);
        return insertHandle(std::make_shared<Semaphore>(initialCount, maximumCount));
    }
    return createNamed(
        name, Kind::Semaphore, true,
        [&](void* state) {
            auto* fresh = new (state) SemaphoreState;
            fresh->count.store(initialCount);
            fresh->maximum = maximumCount;
        },
        [](void* state, std::shared_ptr<Segment> segment, bool) {
            return std::make_shared<Semaphore>(static_cast<SemaphoreState*>(state), segment);
        });
}

HANDLE WINAPI OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) { return openNamed<Semaphore, SemaphoreState>(name, Kind::Semaphore); }

BOOL WINAPI ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount) {
    auto semaphore = objectFromHandleAs<Semaphore>(handle);
    if (!semaphore) return FALSE;
    return semaphore->release(releaseCount, previousCount) ? TRUE : FALSE;
}

// ---- critical sections ---------------------------------------------------------

static std::recursive_mutex& lockOf(LPCRITICAL_SECTION section) {
    return *static_cast<std::recursive_mutex*>(section->lock);
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    section->lock = new std::recursive_mutex;
    section->spinCount = 0;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    section->lock = new (std::nothrow) std::recursive_mutex;
    if (!section->lock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    section->spinCount = spinCount;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) { lockOf(section).lock(); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) { return lockOf(section).try_lock() ? TRUE : FALSE; }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) { lockOf(section).unlock(); }

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    delete &lockOf(section);
    section->lock = nullptr;
}
