// The desktop's end of the named streams: each stream listens on its socket
// in the per-user runtime folder for the one thin client that may hold it,
// and runs one delivery thread that accepts, reads the thin client's frames
// and calls the observers, so that every observer call of a stream comes
// from that thread, in the order of the events.
//
// Locks: `mutex_` guards the observer list, the running call, the current
// connection and the closing flag; `sendLock_` keeps frames whole when
// several threads send (it is taken with the send's deadline). Neither is
// held while an observer runs.
#include <DovrelCommunication.h>

#include "vdi_wire.h"

#include <vdi/control.h>
#include <win32/winerror.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vdi {
namespace {

using wire::Clock;

constexpr DWORD kDefaultSendTimeoutMs = 5000;
std::atomic<DWORD> g_sendTimeoutMs{kDefaultSendTimeoutMs};
// A thin client has this long to say Hello once connected.
constexpr auto kHelloTimeout = std::chrono::seconds(5);
// A frame that stops arriving mid-way for this long drops the connection.
constexpr auto kStallTimeout = std::chrono::seconds(5);
// After an accept error (out of descriptors), accepting pauses this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

Clock::time_point sendDeadline() {
    return Clock::now() + std::chrono::milliseconds(g_sendTimeoutMs.load());
}

// The test hook that holds sends (CompatVdi_HoldSends).
struct SendHold {
    std::mutex mutex;
    std::condition_variable changed;
    std::string name; // the stream whose sends are held
    bool active = false;
    int held = 0;
};

SendHold& sendHold() {
    static SendHold hold;
    return hold;
}

void waitWhileHeld(const std::string& name) {
    SendHold& h = sendHold();
    std::unique_lock lock(h.mutex);
    if (!h.active || h.name != name)
        return;
    ++h.held;
    h.changed.wait(lock, [&] { return !h.active || h.name != name; });
    --h.held;
}

// One accepted connection. The descriptor is closed when the last holder
// lets go; cut() ends the connection at once for everyone.
struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    ~Connection() { close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    void cut() const { shutdown(fd, SHUT_RDWR); }
    const int fd;
};

class Stream final : public DovrelCommunication::IStream {
public:
    Stream(std::string name, std::string encoded, int side, int mediaEngine, int flags)
        : name_(std::move(name)), encoded_(std::move(encoded)), side_(side),
          mediaEngine_(mediaEngine), flags_(flags) {}

    // Takes the name, listens and starts the delivery thread: 0 or the
    // error number (the stream is then deleted by the caller).
    int open();
    void release();

    void subscribe(DovrelCommunication::IStreamObserver* observer) override;
    void unsubscribe(DovrelCommunication::IStreamObserver* observer) override;
    bool isAvailable() override { return available_.load(std::memory_order_acquire); }
    int send(const void* data, unsigned length) override;

private:
    ~Stream();

    void run();
    bool closing() {
        std::lock_guard lock(mutex_);
        return closing_;
    }
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
    // Calls `call` for each subscribed observer, one at a time, without a
    // lock; an observer removed meanwhile is passed over.
    template <class F> void callObservers(F call);
    // The pending connection said Hello: it becomes the stream's connection.
    bool activate(const std::shared_ptr<Connection>& connection);
    // Ends the current connection; observers hear of it when it was active.
    void drop(std::shared_ptr<Connection>& connection, bool active);
    void acceptAll(std::shared_ptr<Connection>& pending, bool haveActive,
                   Clock::time_point* pendingDeadline, Clock::time_point* pausedUntil);

    const std::string name_;
    const std::string encoded_;
    const int side_;
    const int mediaEngine_;
    const int flags_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    bool published_ = false;
    std::thread thread_;

    std::mutex mutex_;
    std::thread::id threadId_; // the delivery thread's, once it runs
    std::condition_variable idle_;
    std::vector<DovrelCommunication::IStreamObserver*> observers_;
    DovrelCommunication::IStreamObserver* running_ = nullptr;
    std::shared_ptr<Connection> connection_;
    bool closing_ = false;
    bool deleteOnExit_ = false;

    std::atomic<bool> available_{false};
    wire::SendLock sendLock_;
};

int Stream::open() {
    int dirFd = wire::folderFd();
    if (dirFd < 0)
        return ERROR_PATH_NOT_FOUND;
    const std::string lockName = "l." + encoded_;
    lockFd_ = openat(dirFd, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
        return ERROR_PATH_NOT_FOUND;
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND;
    char info[64];
    int n = std::snprintf(info, sizeof info, "%d %d %d\n", side_, mediaEngine_, flags_);
    if (ftruncate(lockFd_, 0) != 0 || pwrite(lockFd_, info, static_cast<size_t>(n), 0) != n)
        return ERROR_PATH_NOT_FOUND;

    // Listen under a name of its own first and move it into place, so that a
    // thin client that sees the name appear can connect at once.
    static std::atomic<unsigned> counter{0};
    const std::string temp = "t." + std::to_string(getpid()) + "." + std::to_string(++counter);
    listenFd_ = wire::listenAt(temp);
    if (listenFd_ < 0)
        return ERROR_PATH_NOT_FOUND;
    if (renameat(dirFd, temp.c_str(), dirFd, ("s." + encoded_).c_str()) != 0) {
        unlinkat(dirFd, temp.c_str(), 0);
        return ERROR_PATH_NOT_FOUND;
    }
    published_ = true;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    try {
        thread_ = std::thread(&Stream::run, this);
    } catch (const std::system_error&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

Stream::~Stream() {
    // The name is this stream's while the lock is held: nobody else can have
    // put a socket there.
    if (published_)
        unlinkat(wire::folderFd(), ("s." + encoded_).c_str(), 0);
    if (listenFd_ >= 0)
        close(listenFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
    if (lockFd_ >= 0)
        close(lockFd_);
}

void Stream::release() {
    bool fromCall;
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        fromCall = std::this_thread::get_id() == threadId_;
        closing_ = true;
        observers_.clear();
        connection = std::move(connection_);
        available_.store(false, std::memory_order_release);
        deleteOnExit_ = fromCall;
    }
    if (connection)
        connection->cut();
    if (!thread_.joinable()) {
        delete this;
        return;
    }
    wake();
    if (fromCall)
        return; // the thread ends once the running call returns
    thread_.join();
    delete this;
}

void Stream::subscribe(DovrelCommunication::IStreamObserver* observer) {
    if (!observer)
        return;
    std::lock_guard lock(mutex_);
    if (!closing_ && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void Stream::unsubscribe(DovrelCommunication::IStreamObserver* observer) {
    std::unique_lock lock(mutex_);
    std::erase(observers_, observer);
    if (std::this_thread::get_id() != threadId_)
        idle_.wait(lock, [&] { return running_ != observer; });
}

int Stream::send(const void* data, unsigned length) {
    waitWhileHeld(name_);
    if ((!data && length > 0) || length > wire::kMaxBlock)
        return ERROR_INVALID_PARAMETER;
    const auto deadline = sendDeadline();
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!closing_)
            connection = connection_;
    }
    if (!connection)
        return ERROR_BROKEN_PIPE;
    wire::SendLockHolder writing(sendLock_, deadline);
    if (!writing)
        return ERROR_TIMEOUT;
    wire::WriteResult r = wire::writeFrame(connection->fd, wire::Kind::Block, data, length, deadline);
    if (r == wire::WriteResult::Cut || r == wire::WriteResult::Broken)
        connection->cut(); // the delivery thread reports the stream unavailable
    return wire::resultOf(r);
}

template <class F> void Stream::callObservers(F call) {
    std::vector<DovrelCommunication::IStreamObserver*> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
        snapshot = observers_;
    }
    for (DovrelCommunication::IStreamObserver* observer : snapshot) {
        {
            std::lock_guard lock(mutex_);
            if (closing_)
                return;
            if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
                continue;
            running_ = observer;
        }
        call(observer);
        {
            std::lock_guard lock(mutex_);
            running_ = nullptr;
        }
        idle_.notify_all();
    }
}

bool Stream::activate(const std::shared_ptr<Connection>& connection) {
    const auto deadline = sendDeadline();
    wire::SendLockHolder writing(sendLock_, deadline);
    if (!writing)
        return false;
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return false;
        connection_ = connection;
        available_.store(true, std::memory_order_release);
    }
    // Senders wait for the send lock until the thin client has its answer.
    wire::AcceptPayload accept{side_, mediaEngine_, flags_, 0};
    if (wire::writeFrame(connection->fd, wire::Kind::Accept, &accept, sizeof accept, deadline) !=
        wire::WriteResult::Written) {
        std::lock_guard lock(mutex_);
        if (connection_ == connection) {
            connection_.reset();
            available_.store(false, std::memory_order_release);
        }
        return false;
    }
    return true;
}

void Stream::drop(std::shared_ptr<Connection>& connection, bool active) {
    if (!connection)
        return;
    connection->cut();
    if (active) {
        {
            std::lock_guard lock(mutex_);
            if (connection_ == connection) {
                connection_.reset();
                available_.store(false, std::memory_order_release);
            }
        }
        callObservers([this](DovrelCommunication::IStreamObserver* o) {
            o->OnStreamStateChange(this, false);
        });
    }
    connection.reset();
}

void Stream::acceptAll(std::shared_ptr<Connection>& pending, bool haveActive,
                       Clock::time_point* pendingDeadline, Clock::time_point* pausedUntil) {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                *pausedUntil = Clock::now() + kAcceptPause;
            return;
        }
        if (!wire::peerIsSameUser(fd)) {
            close(fd);
            continue;
        }
        if (haveActive) {
            // The stream has its thin client: tell this one, and let it go.
            wire::writeFrame(fd, wire::Kind::Busy, nullptr, 0, Clock::now());
            close(fd);
            continue;
        }
        // A newer connection replaces one that has not said Hello yet.
        if (pending)
            pending->cut();
        pending = std::make_shared<Connection>(fd);
        *pendingDeadline = Clock::now() + kHelloTimeout;
    }
}

void Stream::run() {
    {
        std::lock_guard lock(mutex_);
        threadId_ = std::this_thread::get_id();
    }
    std::shared_ptr<Connection> pending; // accepted, before its Hello
    std::shared_ptr<Connection> active;  // the thin client holding the stream
    Clock::time_point pendingDeadline{};
    Clock::time_point stallDeadline{};
    Clock::time_point pausedUntil{};
    wire::FrameReader reader;
    // Large enough for a 64 KiB block and its header in one read, which
    // the frame reader then hands on without copying.
    std::vector<char> buffer(256 * 1024);

    while (!closing()) {
        // At most one connection is read: the pending one, or the active one.
        std::shared_ptr<Connection> connection = pending ? pending : active;
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeFd_, POLLIN, 0};
        int connectionIndex = -1, listenIndex = -1;
        if (connection) {
            connectionIndex = static_cast<int>(count);
            fds[count++] = {connection->fd, POLLIN, 0};
        }
        const bool paused = Clock::now() < pausedUntil;
        if (!paused) {
            listenIndex = static_cast<int>(count);
            fds[count++] = {listenFd_, POLLIN, 0};
        }
        Clock::time_point deadline = Clock::time_point::max();
        if (pending)
            deadline = pendingDeadline;
        else if (active && reader.midFrame())
            deadline = stallDeadline;
        if (paused)
            deadline = std::min(deadline, pausedUntil);
        int r = poll(fds, count, wire::remainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = read(wakeFd_, &value, sizeof value);
            continue; // the loop's condition looks at the closing flag
        }
        if (r == 0) {
            // No Hello in time, or a frame stopped mid-way.
            const auto now = Clock::now();
            if (pending && now >= pendingDeadline)
                drop(pending, false);
            else if (active && reader.midFrame() && now >= stallDeadline)
                drop(active, true);
            else
                continue;
            reader = wire::FrameReader();
            continue;
        }
        if (connectionIndex >= 0 && fds[connectionIndex].revents) {
            bool gone = false;
            for (;;) {
                ssize_t n = recv(connection->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (n <= 0) {
                    gone = true;
                    break;
                }
                bool bad = false;
                auto onFrame = [&](wire::Kind kind, const char* data, uint32_t size) {
                    if (pending) {
                        if (!wire::isHello(kind, data, size) || !activate(pending)) {
                            bad = true;
                            return false;
                        }
                        active = std::move(pending);
                        callObservers([this](DovrelCommunication::IStreamObserver* o) {
                            o->OnStreamStateChange(this, true);
                        });
                        return !closing();
                    }
                    if (kind != wire::Kind::Block) {
                        bad = true;
                        return false;
                    }
                    callObservers([&](DovrelCommunication::IStreamObserver* o) {
                        o->OnStreamData(this, data, size);
                    });
                    return !closing();
                };
                auto status = reader.feed(buffer.data(), static_cast<size_t>(n), onFrame);
                if (status == wire::FrameReader::Status::Malformed || bad) {
                    gone = true;
                    break;
                }
                if (status == wire::FrameReader::Status::Stopped)
                    break; // closing
                if (reader.midFrame())
                    stallDeadline = Clock::now() + kStallTimeout;
            }
            if (gone) {
                if (pending)
                    drop(pending, false);
                else
                    drop(active, true);
                reader = wire::FrameReader();
            }
        }
        if (listenIndex >= 0 && fds[listenIndex].revents && !closing())
            acceptAll(pending, active != nullptr, &pendingDeadline, &pausedUntil);
    }

    if (pending)
        pending->cut();
    if (active)
        active->cut();
    bool deleteSelf;
    {
        std::lock_guard lock(mutex_);
        deleteSelf = deleteOnExit_;
    }
    if (deleteSelf) {
        // Released from inside an observer call on this thread.
        thread_.detach();
        delete this;
    }
}

} // namespace
} // namespace vdi

int CreateStream(DovrelCommunication::IStream** stream, const char* name, int side,
                 int mediaEngine, int flags) {
    if (!stream)
        return ERROR_INVALID_PARAMETER;
    *stream = nullptr;
    if (!name || (side != 0 && side != 1))
        return ERROR_INVALID_PARAMETER;
    std::string encoded = vdi::wire::encodeName(name);
    if (encoded.empty())
        return ERROR_INVALID_PARAMETER;
    auto* s = new vdi::Stream(name, std::move(encoded), side, mediaEngine, flags);
    if (int error = s->open()) {
        s->release();
        return error;
    }
    *stream = s;
    return 0;
}

void ReleaseStream(DovrelCommunication::IStream* stream) {
    if (stream)
        static_cast<vdi::Stream*>(stream)->release();
}

VDI_API void CompatVdi_SetSendTimeout(DWORD milliseconds) {
    vdi::g_sendTimeoutMs.store(milliseconds ? milliseconds : vdi::kDefaultSendTimeoutMs);
}

VDI_API void CompatVdi_HoldSends(const char* name) {
    vdi::SendHold& h = vdi::sendHold();
    {
        std::lock_guard lock(h.mutex);
        h.active = name != nullptr;
        h.name = name ? name : "";
    }
    h.changed.notify_all(); // sends held for another stream go on
}

VDI_API void CompatVdi_ReleaseSends(void) {
    CompatVdi_HoldSends(nullptr);
}

VDI_API int CompatVdi_HeldSends(void) {
    vdi::SendHold& h = vdi::sendHold();
    std::lock_guard lock(h.mutex);
    return h.held;
}

VDI_API int CompatVdi_StreamSocketPath(const char* name, char* buffer, int size) {
    std::string encoded = name ? vdi::wire::encodeName(name) : std::string();
    std::string folder = vdi::wire::folderPath();
    if (encoded.empty() || folder.empty()) {
        if (buffer && size > 0)
            buffer[0] = 0;
        return 0;
    }
    std::string path = folder + "/s." + encoded;
    if (buffer && size > 0)
        std::snprintf(buffer, static_cast<size_t>(size), "%s", path.c_str());
    return static_cast<int>(path.size());
}
