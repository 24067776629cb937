// What the stream component's tests share: an observer that records what it
// is told, bounded waits, and a raw peer that writes frames by hand.
#pragma once

#include <DovrelCommunication.h>
#include <win32_testing.h>

#include "vdi_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vditest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Generous for the sanitizer builds on a loaded machine; only a fault waits
// this long.
constexpr auto kWait = 30s;

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Polls `done` until it holds, for at most 30 s.
using win32testing::eventually;

// One observer call as recorded: a state change or a block.
struct Event {
    bool isState = false;
    bool available = false;
    Bytes data;
};

class Recorder : public DovrelCommunication::IStreamObserver {
public:
    void OnStreamStateChange(DovrelCommunication::IStream*, bool available) override {
        std::lock_guard lock(mutex_);
        events_.push_back({true, available, {}});
        changed_.notify_all();
    }
    void OnStreamData(DovrelCommunication::IStream*, const void* data, unsigned length) override {
        auto* p = static_cast<const uint8_t*>(data);
        std::lock_guard lock(mutex_);
        events_.push_back({false, false, Bytes(p, p + length)});
        changed_.notify_all();
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until `count` events are recorded.
    bool waitForEvents(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
    }
    std::vector<bool> states() {
        std::vector<bool> out;
        for (const Event& e : events())
            if (e.isState)
                out.push_back(e.available);
        return out;
    }
    std::vector<Bytes> blocks() {
        std::vector<Bytes> out;
        for (const Event& e : events())
            if (!e.isState)
                out.push_back(e.data);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A stream made for a test and given back at the end.
class StreamHolder {
public:
    StreamHolder(const char* name, int side, int mediaEngine = 0, int flags = 1) {
        result_ = CreateStream(&stream_, name, side, mediaEngine, flags);
    }
    ~StreamHolder() { reset(); }
    void reset() {
        if (stream_)
            ReleaseStream(stream_);
        stream_ = nullptr;
    }
    DovrelCommunication::IStream* operator->() const { return stream_; }
    DovrelCommunication::IStream* get() const { return stream_; }
    int result() const { return result_; }

private:
    DovrelCommunication::IStream* stream_ = nullptr;
    int result_ = -1;
};

// --- A peer that writes the transport's bytes by hand -------------------------

inline int rawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void rawWrite(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

inline void rawFrame(int fd, uint32_t kind, uint32_t length, const void* data = nullptr,
                     size_t size = 0) {
    vdi::wire::Header h{kind, length};
    rawWrite(fd, &h, sizeof h);
    if (size)
        rawWrite(fd, data, size);
}

inline void rawHello(int fd) {
    vdi::wire::HelloPayload hello{vdi::wire::kMagic, vdi::wire::kVersion};
    rawFrame(fd, static_cast<uint32_t>(vdi::wire::Kind::Hello), sizeof hello, &hello,
             sizeof hello);
}

// Reads what the desktop end sends until it closes the connection; false
// when it still stands after kWait.
inline bool rawClosedByPeer(int fd, std::vector<char>* received = nullptr) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
        if (received)
            received->insert(received->end(), buffer, buffer + n);
    }
    return false;
}

} // namespace vditest
