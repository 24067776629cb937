// Named kernel objects: shared memory segments under the machine's runtime
// folder that every process of the machine reaches by the object's name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace win32 {

enum class NamedKind : uint32_t { Mutex = 1, Event = 2, Semaphore = 3, Mapping = 4 };

// One named object's memory in this process, shared by all its handles here.
class Segment {
public:
    Segment(std::string key, std::string path, int fd, void* memory, size_t length);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // The object's state (or a mapping's bytes), 64-byte aligned.
    void* state() const;
    // Bytes of state.
    size_t size() const;
    NamedKind kind() const;

    // How often threads of this process hold the mutex in it: such a segment
    // stays mapped, since the owner's robust list runs through it.
    std::atomic<int> heldHere{0};

    // In a child made by fork(): holds the object as its parent does.
    void adoptAfterFork();

private:
    std::string key_, path_;
    int fd_;
    void* memory_;
    size_t length_;
    ino_t inode_ = 0; // the file's, told from a later object's under the same name
    dev_t device_ = 0;
};

// Creates (create=true) or opens the object of that kind named `name`
// ("Local\X", "Global\X" and "X" are one name). A new one gets `size` bytes
// of zeroed state on which `fresh` runs. `existed` tells whether it was
// there. Null with the last error set when it cannot be had: another kind
// of object holds the name (ERROR_INVALID_HANDLE), none exists to open
// (ERROR_FILE_NOT_FOUND), and so on.
std::shared_ptr<Segment> acquireSegment(std::wstring_view name, NamedKind kind, bool create,
                                        size_t size, const std::function<void(void*)>& fresh,
                                        bool& existed);

} // namespace win32
