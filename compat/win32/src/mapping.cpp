// File mappings in memory: named ones as named segments, unnamed ones private to the process.
#include <windows.h>

#include <map>
#include <mutex>
#include <sys/mman.h>

#include "internal/named.h"
#include "internal/object.h"

namespace win32 {
namespace {

class Mapping : public Object {
public:
    // Named: the segment's memory.
    explicit Mapping(std::shared_ptr<Segment> segment)
        : segment_(std::move(segment)), memory_(segment_->state()), size_(segment_->size()) {}
    // Unnamed: anonymous shared memory of this process.
    Mapping(void* memory, size_t size) : memory_(memory), size_(size), anonymous_(true) {}
    ~Mapping() override {
        if (anonymous_)
            munmap(memory_, size_);
    }
    char* memory() const { return static_cast<char*>(memory_); }
    size_t size() const { return size_; }

private:
    std::shared_ptr<Segment> segment_;
    void* memory_;
    size_t size_;
    bool anonymous_ = false;
};

// Live views: each keeps its mapping alive until unmapped.
struct Views {
    std::mutex lock;
    std::multimap<const void*, std::shared_ptr<Mapping>> open;
};

Views& views() {
    static Views* instance = new Views;
    return *instance;
}

} // namespace
} // namespace win32

using namespace win32;

HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD, DWORD sizeHigh,
                                 DWORD sizeLow, LPCWSTR name) {
    uint64_t size = (uint64_t(sizeHigh) << 32) | sizeLow;
    if (file != INVALID_HANDLE_VALUE) { // there are no file handles to map here
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!name || !*name) {
        if (size == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        void* memory =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return insertHandle(std::make_shared<Mapping>(memory, size_t(size)));
    }
    bool existed = false;
    auto segment = acquireSegment(
        name, NamedKind::Mapping, size != 0, size_t(size), [](void*) {}, existed);
    if (!segment) {
        if (size == 0 && GetLastError() == ERROR_FILE_NOT_FOUND)
            SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = insertHandle(std::make_shared<Mapping>(segment));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE WINAPI OpenFileMappingW(DWORD, BOOL, LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    auto segment = acquireSegment(
        name, NamedKind::Mapping, false, 0, [](void*) {}, existed);
    if (!segment)
        return nullptr;
    return insertHandle(std::make_shared<Mapping>(segment));
}

LPVOID WINAPI MapViewOfFile(HANDLE handle, DWORD, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    auto mapping = objectFromHandleAs<Mapping>(handle);
    if (!mapping)
        return nullptr;
    uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    if (offset > mapping->size() || bytes > mapping->size() - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    char* view = mapping->memory() + offset;
    Views& v = views();
    std::lock_guard guard(v.lock);
    v.open.emplace(view, std::move(mapping));
    return view;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID view) {
    std::shared_ptr<Mapping> released; // let go outside the lock
    Views& v = views();
    std::lock_guard guard(v.lock);
    auto found = v.open.find(view);
    if (found == v.open.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    released = std::move(found->second);
    v.open.erase(found);
    return TRUE;
}
