// Named kernel objects as shared files under the machine's runtime folder.
//
// A named object is a file <runtime>/objects/<name>, mapped shared: a header
// page, then its state. Every process holding a handle keeps a shared flock
// on it; whoever finds no such lock (an exclusive try-lock succeeds) knows
// the object no longer exists and starts it afresh, so an object lives as
// long as some process holds it, and a process's end, however it ends, lets
// go. A global lock file serialises creation, opening and the last close.
#include <windows.h>
#include <win32/control.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/named.h"
#include "internal/text.h"

namespace win32 {
namespace {

constexpr uint32_t kMagic = 0x4f535457; // "OSTW"
constexpr size_t kStateOffset = 64;
constexpr size_t kPage = 4096;

struct SegmentHeader {
    uint32_t magic;
    NamedKind kind;
    uint64_t size; // bytes of state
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

} // namespace

Segment::Segment(std::string key, std::string path, int fd, void* memory, size_t length)
    : key_(std::move(key)), path_(std::move(path)), fd_(fd), memory_(memory), length_(length) {}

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
    if (heldHere.load() == 0)
        munmap(memory_, length_);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto found = r.open.find(key_);
    if (found != r.open.end() && found->second.expired())
        r.open.erase(found);
    GlobalLock global;
    flock(fd_, LOCK_UN); // explicitly: a mapping kept alive would keep the lock
    close(fd_);
    int probe = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0) {
        if (flock(probe, LOCK_EX | LOCK_NB) == 0)
            unlink(path_.c_str()); // nobody holds it any more
        close(probe);
    }
}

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
    auto fail = [&](DWORD error, void* memory, size_t length) -> std::shared_ptr<Segment> {
        if (memory)
            munmap(memory, length);
        close(fd);
        SetLastError(error);
        return nullptr;
    };
    bool alive = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!alive && !create)
        return fail(ERROR_FILE_NOT_FOUND, nullptr, 0); // a leftover file: the object is gone
    if (alive) {                                       // its size is in its header
        SegmentHeader header{};
        if (pread(fd, &header, sizeof header, 0) != ssize_t(sizeof header) ||
            header.magic != kMagic) {
            return fail(ERROR_INVALID_HANDLE, nullptr, 0);
        }
        if (header.kind != kind)
            return fail(ERROR_INVALID_HANDLE, nullptr, 0); // the name is another kind's
        size = size_t(header.size);
    }
    size_t length = lengthFor(size);
    // A fresh object may reuse a stale file: it is grown, never shrunk (a
    // mapping of the old object may live on), and zeroed.
    struct stat info;
    if (!alive && (fstat(fd, &info) != 0 ||
                   (size_t(info.st_size) < length && ftruncate(fd, off_t(length)) != 0))) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr, 0);
    }
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED)
        return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr, 0);
    if (!alive) {
        std::memset(memory, 0, length);
        fresh(static_cast<char*>(memory) + kStateOffset);
        headerOf(memory)->size = size;
        headerOf(memory)->kind = kind;
        headerOf(memory)->magic = kMagic;
    }
    flock(fd, LOCK_SH); // from exclusive down to shared, or shared alongside the others
    existed = alive;
    auto segment = std::make_shared<Segment>(key, path, fd, memory, length);
    r.open[key] = segment;
    return segment;
}

} // namespace win32
