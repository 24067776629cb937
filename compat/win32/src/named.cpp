// Named kernel objects as shared files under the machine's runtime folder.
//
// A named object is a file <runtime>/objects/<name>, mapped shared: a header
// page, then its state. Every process holding a handle keeps a shared flock
// on it and is listed in the header as a holder, as it sees itself: its id
// and start time, and the pid and time namespaces these mean something in
// (an id alone may be another process's by now, or another process's in
// another namespace). Whoever finds no such lock (an exclusive try-lock
// succeeds), or finds it held while the end of every listed holder is known,
// knows the object no longer exists: a process's end closes its files only
// after the end can be seen (a wait on the process returns while the kernel
// still lets go of its mappings), so its lock may linger for a while. A
// holder's end is known only from its own pid namespace (there its id is
// free, a wait on it would return, or, seen from its time namespace too, the
// id is a process with another start time); a holder that cannot be judged
// (another namespace, /proc or a descriptor out of reach) counts as alive.
// A new object is then made in a new file; the old one is unlinked and left
// to whatever still has it open. So an object lives as long as some process
// holds it, and a process's end, however it ends, lets go. A global lock file
// serialises creation, opening, the holder lists and the last close.
#include <windows.h>
#include <win32/control.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/named.h"
#include "internal/process_end.h"
#include "internal/process_table.h"
#include "internal/text.h"

namespace win32 {
namespace {

constexpr uint32_t kMagic = 0x3354534f; // "OST3"
constexpr size_t kPage = 4096;
constexpr size_t kStateOffset = kPage;

// A process that holds the object, as it saw itself when listed.
struct Holder {
    int32_t pid;            // in its own pid namespace
    uint32_t known;         // which of the fields below it could read
    uint64_t start;         // clock ticks since boot in its time namespace
    uint64_t pidNamespace;  // the namespaces' inode numbers
    uint64_t timeNamespace; // 0 on a kernel without time namespaces
};
constexpr uint32_t kStartKnown = 1;
constexpr uint32_t kNamespacesKnown = 2;

constexpr size_t kMaxHolders = (kStateOffset - 24) / sizeof(Holder);

struct SegmentHeader {
    uint32_t magic;
    NamedKind kind;
    uint64_t size;     // bytes of state
    uint32_t holders;  // entries of `holder` in use
    uint32_t overflow; // a holder found no free entry: the list is not the whole truth
    Holder holder[kMaxHolders];
};
static_assert(sizeof(SegmentHeader) <= kStateOffset);

// The objects' bookkeeping is the system's own, which a thread's end never
// leaves half done: its lock is kept.
struct Registry {
    KeptLock lock;
    std::map<std::string, std::weak_ptr<Segment>> open;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::string objectsFolder() {
    static const std::string* folder = new std::string([] {
        std::string runtime = CompatWin32_RuntimeDirectory();
        if (runtime.empty())
            return std::string();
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
        fd_ = open((objectsFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~GlobalLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// The file name: escapes everything but letters, digits, '.', '-' and '_'.
std::string keyFor(std::wstring_view name) {
    for (std::wstring_view prefix :
         {std::wstring_view(L"Local\\"), std::wstring_view(L"Global\\")}) {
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
    if (key.size() > 200) { // too long for a file name: keep a prefix and a hash
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : key)
            hash = (hash ^ c) * 1099511628211ull;
        char suffix[24];
        snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(hash));
        key = key.substr(0, 160) + suffix;
    }
    if (key == "." || key == "..")
        key = "%2E" + key.substr(1);
    return key;
}

size_t lengthFor(size_t size) {
    return (kStateOffset + size + kPage - 1) / kPage * kPage;
}

SegmentHeader* headerOf(void* memory) {
    return static_cast<SegmentHeader*>(memory);
}

// Whether this process's /proc is its own pid namespace's: only there is
// /proc/<id> the process that has that id here. /proc/self names this
// process in the namespace of the /proc mount, and its NSpid line lists its
// ids from that namespace down to its own.
bool procIsOwn() {
    char text[4096];
    if (!readProcFile("/proc/self/status", text, sizeof text))
        return false;
    const char* line = strstr(text, "\nNSpid:");
    if (!line)
        return false;
    int ids = 0;
    for (const char* at = line + 7; *at && *at != '\n';) {
        while (*at == ' ' || *at == '\t')
            ++at;
        if (*at && *at != '\n') {
            ++ids;
            while (*at && *at != ' ' && *at != '\t' && *at != '\n')
                ++at;
        }
    }
    return ids == 1;
}

struct Self {
    Holder holder;
    bool procIsOwn;
};

// This process as a holder (what it cannot read it lists as unknown), and
// whether it can read other holders' start times. Called with the registry's
// lock held.
const Self& self() {
    static pid_t pid = 0; // whom `me` is for: a forked child finds out anew
    static Self me;
    if (pid != getpid()) {
        pid = getpid();
        me = Self{Holder{int32_t(pid), 0, 0, 0, 0}, procIsOwn()};
        struct stat pidNamespace, timeNamespace;
        if (stat("/proc/self/ns/pid", &pidNamespace) == 0) {
            if (stat("/proc/self/ns/time", &timeNamespace) == 0) {
                me.holder.timeNamespace = timeNamespace.st_ino;
                me.holder.known |= kNamespacesKnown;
            } else if (errno == ENOENT) { // a kernel without time namespaces
                me.holder.known |= kNamespacesKnown;
            }
            me.holder.pidNamespace = pidNamespace.st_ino;
        }
        unsigned long long start;
        if (me.procIsOwn && processStartTime(pid, start)) {
            me.holder.start = start;
            me.holder.known |= kStartKnown;
        }
    }
    return me;
}

bool same(const Holder& a, const Holder& b) {
    return a.pid == b.pid && a.known == b.known && a.start == b.start &&
           a.pidNamespace == b.pidNamespace && a.timeNamespace == b.timeNamespace;
}

// Whether the holder is known to have ended: its id is free, or a wait on
// the process that has it would return (nothing left of it that runs), or it
// is a process with another start time. Judged only in the holder's own pid
// namespace, its start time only in its own time namespace too; whatever
// cannot be read counts as alive.
bool ended(const Holder& holder) {
    const Self& me = self();
    if (same(holder, me.holder))
        return false;
    if (!(holder.known & kNamespacesKnown) || !(me.holder.known & kNamespacesKnown) ||
        holder.pidNamespace != me.holder.pidNamespace || holder.pid <= 0) {
        return false;
    }
    const pid_t pid = pid_t(holder.pid);
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    const bool comparable = (holder.known & kStartKnown) && me.procIsOwn &&
                            holder.timeNamespace == me.holder.timeNamespace;
    unsigned long long start;
    // Needs one descriptor, where the pidfd below needs two.
    if (comparable && processStartTime(pid, start) && start != holder.start)
        return true;
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return errno == ESRCH;
    // Checked again with the pidfd open: it is the holder's, or the holder
    // has ended (its id is another process's, or was when it was opened).
    bool gone = comparable && processStartTime(pid, start) && start != holder.start;
    if (!gone) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready;
        while ((ready = poll(&entry, 1, 0)) < 0 && errno == EINTR) {
        }
        gone = ready > 0;
    }
    close(pidfd);
    return gone;
}

// Whether every listed holder has ended (so whatever still holds the lock is
// the kernel letting go of ended processes' files). Not when the list may
// miss a holder.
bool holdersEnded(const SegmentHeader& header) {
    if (header.overflow || header.holders > kMaxHolders)
        return false;
    for (uint32_t i = 0; i < header.holders; ++i) {
        if (!ended(header.holder[i]))
            return false;
    }
    return true;
}

// Lists this process as a holder, dropping the entries of ended holders.
void addHolder(SegmentHeader& header) {
    const Holder me = self().holder;
    uint32_t kept = 0;
    bool listed = false;
    for (uint32_t i = 0; i < header.holders && i < kMaxHolders; ++i) {
        if (!ended(header.holder[i]) || same(header.holder[i], me)) {
            listed = listed || same(header.holder[i], me);
            header.holder[kept++] = header.holder[i];
        }
    }
    header.holders = kept;
    if (listed)
        return;
    if (kept == kMaxHolders) {
        header.overflow = 1;
        return;
    }
    header.holder[header.holders++] = me;
}

void removeHolder(SegmentHeader& header) {
    const Holder me = self().holder;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < header.holders && i < kMaxHolders; ++i) {
        if (!same(header.holder[i], me))
            header.holder[kept++] = header.holder[i];
    }
    header.holders = kept;
}

void lockForFork();
void unlockInParent();
void adoptInChild();

// Registered once, before the first segment: a child made by fork() has
// every handle of its parent, so it holds each object too.
void watchForks() {
    static const int registered = pthread_atfork(lockForFork, unlockInParent, adoptInChild);
    (void)registered;
}

} // namespace

Segment::Segment(std::string key, std::string path, int fd, void* memory, size_t length)
    : key_(std::move(key)), path_(std::move(path)), fd_(fd), memory_(memory), length_(length) {
    struct stat info;
    if (fstat(fd_, &info) == 0) {
        inode_ = info.st_ino;
        device_ = info.st_dev;
    }
}

void* Segment::state() const {
    return static_cast<char*>(memory_) + kStateOffset;
}
size_t Segment::size() const {
    return size_t(headerOf(memory_)->size);
}
NamedKind Segment::kind() const {
    return headerOf(memory_)->kind;
}

Segment::~Segment() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto found = r.open.find(key_);
    auto letGo = [this] {
        flock(fd_, LOCK_UN); // explicitly: a mapping kept alive would keep the lock
        close(fd_);
        if (heldHere.load() == 0)
            munmap(memory_, length_);
    };
    if (found != r.open.end() && !found->second.expired()) {
        // Another thread opened the object again after this segment's last
        // reference went and before the registry's lock was had: this
        // process holds it still, in a segment of its own, and stays listed.
        letGo();
        return;
    }
    if (found != r.open.end())
        r.open.erase(found);
    GlobalLock global;
    if (!global.held()) {
        // No part in the bookkeeping without the global lock: this process
        // stays listed (alive while it runs) and the name stays; once nobody
        // holds the file, the next maker finds it unlocked.
        letGo();
        return;
    }
    SegmentHeader& header = *headerOf(memory_);
    removeHolder(header);
    bool gone = holdersEnded(header);
    letGo();
    if (!gone) {
        int probe = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (probe >= 0) {
            gone = flock(probe, LOCK_EX | LOCK_NB) == 0; // nobody holds it any more
            close(probe);
        }
    }
    if (gone) {
        // Only when the path is still this object's: a later one may have it.
        struct stat named;
        if (stat(path_.c_str(), &named) == 0 && named.st_ino == inode_ && named.st_dev == device_)
            unlink(path_.c_str());
    }
}

// In a child made by fork(), which shares its parent's open files: each
// segment gets a file description of its own (the parent's close must not
// let go of the child's lock), locked, and the child becomes a holder.
void Segment::adoptAfterFork() {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    int own = open(self, O_RDWR | O_CLOEXEC);
    if (own >= 0) {
        dup3(own, fd_, O_CLOEXEC);
        close(own);
        flock(fd_, LOCK_SH | LOCK_NB); // nobody holds it exclusively outside the global lock
    }
    addHolder(*headerOf(memory_));
}

namespace {

// A fork returns in the parent once the child holds the objects: the
// parent may end at once, and its objects must not seem gone meanwhile.
int forkPipe[2] = {-1, -1};

void lockForFork() {
    registry().lock.lock();
    if (!registry().open.empty() && pipe2(forkPipe, O_CLOEXEC) != 0)
        forkPipe[0] = forkPipe[1] = -1;
}

void unlockInParent() {
    if (forkPipe[1] >= 0) {
        close(forkPipe[1]);
        // Outside the lock's region: a slow child must not hold up the end
        // (fork itself is a call a thread finishes before it stops).
        CompatWin32_LeaveUnstoppableRegion();
        char done;
        while (read(forkPipe[0], &done, 1) < 0 && errno == EINTR) { // or the child's end
        }
        CompatWin32_EnterUnstoppableRegion();
        close(forkPipe[0]);
        forkPipe[0] = forkPipe[1] = -1;
    }
    registry().lock.unlock();
}

void adoptInChild() {
    Registry& r = registry();
    if (!r.open.empty()) {
        GlobalLock global;
        for (auto& [key, weak] : r.open) {
            if (auto segment = weak.lock())
                segment->adoptAfterFork();
        }
    }
    if (forkPipe[1] >= 0) {
        close(forkPipe[0]);
        (void)!write(forkPipe[1], "", 1);
        close(forkPipe[1]);
        forkPipe[0] = forkPipe[1] = -1;
    }
    r.lock.unlock();
}

} // namespace

std::shared_ptr<Segment> acquireSegment(std::wstring_view name, NamedKind kind, bool create,
                                        size_t size, const std::function<void(void*)>& fresh,
                                        bool& existed) {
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
            if (segment->kind() != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            existed = true;
            return segment;
        }
    }
    watchForks();
    GlobalLock global;
    if (!global.held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto fail = [](int fd, DWORD error) -> std::shared_ptr<Segment> {
        if (fd >= 0)
            close(fd);
        SetLastError(error);
        return nullptr;
    };
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT)
        return fail(-1, ERROR_ACCESS_DENIED);
    bool alive = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (alive) { // its size is in its header
        SegmentHeader header{};
        if (pread(fd, &header, sizeof header, 0) != ssize_t(sizeof header) ||
            header.magic != kMagic) {
            return fail(fd, ERROR_INVALID_HANDLE); // held, in a layout not this one's
        }
        alive = !holdersEnded(header);
        if (alive && header.kind != kind)
            return fail(fd, ERROR_INVALID_HANDLE); // the name is another kind's
        size = size_t(header.size);
    }
    if (!alive && fd >= 0) {
        // A leftover file: the object is gone. It is never made again in
        // the same file, which an ended holder may not have let go of yet.
        unlink(path.c_str());
        close(fd);
        fd = -1;
    }
    if (!alive) {
        if (!create)
            return fail(-1, ERROR_FILE_NOT_FOUND);
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return fail(-1, ERROR_ACCESS_DENIED);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) // only its maker knows it yet
            return fail(fd, ERROR_ACCESS_DENIED);
    }
    size_t length = lengthFor(size);
    if (!alive && ftruncate(fd, off_t(length)) != 0)
        return fail(fd, ERROR_NOT_ENOUGH_MEMORY);
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED)
        return fail(fd, ERROR_NOT_ENOUGH_MEMORY);
    if (!alive) { // a new file reads as zeros
        fresh(static_cast<char*>(memory) + kStateOffset);
        headerOf(memory)->size = size;
        headerOf(memory)->kind = kind;
        headerOf(memory)->magic = kMagic;
    }
    addHolder(*headerOf(memory));
    flock(fd, LOCK_SH); // from exclusive down to shared, or shared alongside the others
    existed = alive;
    auto segment = std::make_shared<Segment>(key, path, fd, memory, length);
    r.open[key] = segment;
    return segment;
}

} // namespace win32
