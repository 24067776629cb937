// The stream component's transport, shared by the desktop's end
// (DovrelCommunication) and the thin client's (vdi::ThinClient): one AF_UNIX
// stream socket per connected stream in the folder "vdi" of the per-user
// runtime folder, carrying frames of a small header and a payload.
//
// Frames: kind (u32) and payload length (u32), in this machine's byte order,
// then the payload. The thin client opens with Hello; the desktop answers
// Accept (the stream's side and the two recorded arguments) or Busy (another
// thin client holds the stream) and closes. Blocks then flow both ways, one
// frame per block, also of 0 bytes; only the end of the connection is the
// end. A frame of an unknown kind, of a wrong length for its kind or longer
// than kMaxBlock is malformed: the reader stops and the connection is
// dropped.
//
// Names on disk: "s.<name>" is the listening socket of a stream, "l.<name>"
// the lock its creator holds (flock) for the stream's life, with the side
// and arguments as text; <name> is the stream name with every byte other
// than A-Z a-z 0-9 '-' '_' written as %XX.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vdi::wire {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxBlock = 1u << 20;
// Bytes of an encoded name at most, so that every address fits sun_path.
constexpr size_t kMaxEncodedName = 80;

enum class Kind : uint32_t { Hello = 1, Accept = 2, Busy = 3, Block = 4 };

struct Header {
    uint32_t kind;
    uint32_t length;
};
static_assert(sizeof(Header) == 8);

constexpr uint32_t kMagic = 0x4C525644; // "DVRL"
constexpr uint32_t kVersion = 1;

struct HelloPayload {
    uint32_t magic;
    uint32_t version;
};
struct AcceptPayload {
    int32_t side;
    int32_t mediaEngine;
    int32_t flags;
    uint32_t reserved;
};

// Whether a frame is the Hello that opens a connection: of this
// transport's magic number and version.
bool isHello(Kind kind, const char* data, uint32_t size);

// The encoded file name part of a stream name; empty when the name is
// empty or too long.
std::string encodeName(const std::string& name);
// The stream name of an encoded one; false when it is not a valid encoding.
bool decodeName(const std::string& encoded, std::string* name);

// The folder of the stream sockets (made 0700 when missing), open as
// O_PATH; -1 when there is no runtime folder. Kept open for the process.
int folderFd();
std::string folderPath();
// Connects to the listening socket `file` of the folder: the connected,
// non-blocking socket, or -1 with errno set.
int connectTo(const std::string& file);
// A listening, non-blocking socket bound to `file` of the folder (any file
// of that name is replaced); -1 on failure.
int listenAt(const std::string& file);
// Whether the process at the other end runs as this process's user.
bool peerIsSameUser(int fd);
// Reads exactly `size` bytes before `deadline`; false on time-out, error
// or the end of the connection.
bool readExactly(int fd, void* buffer, size_t size, Clock::time_point deadline);
// Milliseconds to `deadline` for poll(): -1 for Clock::time_point::max().
int remainingMs(Clock::time_point deadline);

// Writes one frame before `deadline`. Written: all of it; Nothing: the
// deadline passed before a byte was written (the connection is intact);
// Cut: the deadline passed mid-frame; Broken: the connection failed. After
// Cut and Broken the connection is of no further use.
enum class WriteResult { Written, Nothing, Cut, Broken };
// The component's result for a write: 0, ERROR_TIMEOUT or ERROR_BROKEN_PIPE.
int resultOf(WriteResult result);
WriteResult writeFrame(int fd, Kind kind, const void* data, size_t size, Clock::time_point deadline);

// A lock taken with a deadline, which keeps a frame whole when several
// threads send on one connection. (std::timed_mutex's timed lock is not
// seen by ThreadSanitizer.)
class SendLock {
public:
    bool lockUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_until(lock, deadline, [&] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

// Holds a SendLock taken with a deadline until it goes.
class SendLockHolder {
public:
    SendLockHolder(SendLock& lock, Clock::time_point deadline)
        : lock_(lock), held_(lock.lockUntil(deadline)) {}
    ~SendLockHolder() {
        if (held_)
            lock_.unlock();
    }
    SendLockHolder(const SendLockHolder&) = delete;
    SendLockHolder& operator=(const SendLockHolder&) = delete;
    explicit operator bool() const { return held_; }

private:
    SendLock& lock_;
    const bool held_;
};

// Reassembles frames from the bytes of a connection. Lengths are checked
// against the kind before any allocation.
class FrameReader {
public:
    enum class Status { More, Malformed, Stopped };
    // Feeds `size` bytes; calls `onFrame(kind, data, length)` for each whole
    // frame in order, which returns false to stop (Stopped; the rest of the
    // bytes are not used).
    template <class F> Status feed(const char* bytes, size_t size, F&& onFrame);
    // Inside a frame: its header or payload is partly read.
    bool midFrame() const { return headerFill_ > 0; }

private:
    static bool valid(const Header& h);
    Header header_{};
    size_t headerFill_ = 0;
    std::vector<char> body_;
    size_t bodyFill_ = 0;
};

template <class F>
FrameReader::Status FrameReader::feed(const char* bytes, size_t size, F&& onFrame) {
    while (size > 0) {
        if (headerFill_ < sizeof header_) {
            size_t n = std::min(size, sizeof header_ - headerFill_);
            std::memcpy(reinterpret_cast<char*>(&header_) + headerFill_, bytes, n);
            headerFill_ += n;
            bytes += n;
            size -= n;
            if (headerFill_ < sizeof header_)
                return Status::More;
            if (!valid(header_))
                return Status::Malformed;
            bodyFill_ = 0;
            // The whole payload is at hand: no copy.
            if (size >= header_.length) {
                headerFill_ = 0;
                const char* data = bytes;
                bytes += header_.length;
                size -= header_.length;
                if (!onFrame(static_cast<Kind>(header_.kind), data, header_.length))
                    return Status::Stopped;
                continue;
            }
            body_.resize(header_.length);
        }
        size_t n = std::min(size, header_.length - bodyFill_);
        std::memcpy(body_.data() + bodyFill_, bytes, n);
        bodyFill_ += n;
        bytes += n;
        size -= n;
        if (bodyFill_ < header_.length)
            return Status::More;
        headerFill_ = 0;
        if (!onFrame(static_cast<Kind>(header_.kind), body_.data(), header_.length))
            return Status::Stopped;
    }
    return Status::More;
}

} // namespace vdi::wire
