// The thin client's end of a stream: connects to the desktop end's socket
// (waiting for it to appear, through inotify on the streams' folder), says
// Hello, and reads the desktop's blocks on a thread of its own.
#include <vdi/ThinClient.h>

#include "vdi_wire.h"

#include <win32/winerror.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vdi {
namespace {

using wire::Clock;

// Bytes kept for receive() at most; past that the reader stops reading and
// the desktop's sends wait.
constexpr size_t kMaxKeptBytes = 64u << 20;
// Even without a folder event, the desktop end is looked for this often.
constexpr auto kRetryInterval = std::chrono::milliseconds(250);

} // namespace

// A connected socket, closed when its last holder lets go.
struct ThinClientSocket {
    // Takes ownership of the descriptor and closes it in the destructor, so it must never be
    // closed elsewhere. Because copying is deleted, sharing goes only through shared_ptr holders.
    explicit ThinClientSocket(int fd) : fd(fd) {}
    ~ThinClientSocket() { close(fd); }
    ThinClientSocket(const ThinClientSocket&) = delete;
    ThinClientSocket& operator=(const ThinClientSocket&) = delete;
    const int fd;
};
using Socket = ThinClientSocket;

// Shared by the ThinClient and its reader thread. The fields from mutex down are guarded by mutex,
// and changed is notified whenever connected, kept, paused or stopping changes.
struct ThinClient::State {
    explicit State(std::string name) : name(std::move(name)) {}
    void readLoop(std::shared_ptr<Socket> socket, int wakeFd);

    const std::string name;
    // Serializes send() calls, so frames sent from several threads never interleave on the socket.
    wire::SendLock sendLock;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Socket> socket; // while connected
    bool connected = false;
    StreamInfo desktop;
    std::deque<Block> kept;
    size_t keptBytes = 0;
    bool stopping = false;
    bool paused = false; // setReading(false)
    // When set, blocks go straight to it on the reader thread and are not kept for receive().
    std::function<void(const uint8_t*, size_t)> handler;
    std::thread reader;
    // An eventfd that disconnect() writes to break the reader's poll. It is -1 while not
    // connected.
    int wakeFd = -1;
};

// Runs on the reader thread until it is stopped or the connection ends, errs, or yields a
// malformed or non-Block frame. It holds its own shared_ptr, so the descriptor stays open after
// disconnect() drops st.socket, until this returns.
void ThinClient::State::readLoop(std::shared_ptr<Socket> s, int wake) {
    wire::FrameReader frames;
    // Large enough for a 64 KiB block and its header in one read, which
    // the frame reader then hands on without copying.
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        {
            std::unique_lock lock(mutex);
            // This wait is the backpressure. While paused, or with 64 MiB or more kept, nothing is
            // read, so the socket fills and the desktop's sends wait. The check comes before each
            // read, so kept can pass the limit by the blocks of one read.
            changed.wait(lock,
                         [&] { return stopping || (!paused && keptBytes < kMaxKeptBytes); });
            if (stopping)
                break;
        }
        // The stopping flag cannot interrupt a poll with no time-out, so the wake eventfd is
        // polled alongside the socket.
        pollfd fds[2] = {{s->fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // On EINTR both revents stay zero, so the loop goes round again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        // An event on the wake descriptor ends the loop, even when socket data is pending.
        if (fds[1].revents)
            break;
        if (!fds[0].revents)
            continue;
        // MSG_DONTWAIT turns a spurious readiness into EAGAIN rather than a block outside the wait
        // above.
        ssize_t n = recv(s->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero is the desktop's close; any other error ends the loop as well.
        if (n <= 0)
            break;
        auto status = frames.feed(buffer.data(), static_cast<size_t>(n),
                                  [&](wire::Kind kind, const char* data, uint32_t size) {
            // Hello, Accept and Busy belong only to connect(). Returning false makes feed() report
            // Stopped, which drops the connection.
            if (kind != wire::Kind::Block)
                return false;
            auto* bytes = reinterpret_cast<const uint8_t*>(data);
            // The handler is copied under the lock and called outside it, so it can call back into
            // ThinClient. A handler replaced meanwhile may still get one more block.
            std::function<void(const uint8_t*, size_t)> h;
            {
                std::lock_guard lock(mutex);
                h = handler;
                if (!h) {
                    // The bytes are copied because data points into buffer or the frame reader's
                    // body, and both are reused by the next read.
                    kept.emplace_back(bytes, bytes + size);
                    keptBytes += size;
                }
            }
            if (h)
                h(bytes, size);
            else
                changed.notify_all();
            return true;
        });
        // Malformed and Stopped drop the connection; More means the next read continues any
        // partial frame.
        if (status != wire::FrameReader::Status::More)
            break;
    }
    // shutdown and not close: send() may still hold the Socket, and shutting down makes its write
    // fail promptly.
    shutdown(s->fd, SHUT_RDWR);
    {
        std::lock_guard lock(mutex);
        // Kept blocks stay readable through receive() after the connection ends; only connected
        // changes, which wakes waitDisconnected().
        connected = false;
    }
    changed.notify_all();
}

ThinClient::ThinClient(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

ThinClient::~ThinClient() {
    disconnect();
}

const std::string& ThinClient::name() const {
    return state_->name;
}

// Tries "s.<encoded name>" repeatedly until the deadline. Between tries it sleeps until a folder
// event or for at most 250 ms.
ThinClient::Connect ThinClient::connect(std::chrono::milliseconds timeout) {
    State& st = *state_;
    {
        std::lock_guard lock(st.mutex);
        if (st.connected)
            return Connect::Connected;
    }
    // A reader that ended by itself leaves connected false but its thread joinable. Assigning a
    // new std::thread over it would call std::terminate.
    disconnect(); // joins a reader that ended by itself
    const std::string encoded = wire::encodeName(st.name);
    // An empty encoding means the name is empty or encodes to more than 80 bytes.
    if (encoded.empty() || wire::folderFd() < 0)
        return Connect::Failed;
    const std::string file = "s." + encoded;
    const auto deadline = Clock::now() + timeout;

    // Folder events wake the wait for the desktop end.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without inotify the loop still works; poll() with no descriptor then just sleeps the retry
    // interval.
    if (watch >= 0)
        inotify_add_watch(watch, wire::folderPath().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    Socket watcher(watch);

    for (;;) {
        int fd = wire::connectTo(file);
        if (fd >= 0) {
            // Wrapped at once, so every early return below closes the descriptor.
            auto s = std::make_shared<Socket>(fd);
            // A socket of another user at this name fails the call; it is not retried.
            if (!wire::peerIsSameUser(fd))
                return Connect::Failed;
            wire::HelloPayload hello{wire::kMagic, wire::kVersion};
            wire::Header h{};
            wire::AcceptPayload accept{};
            // Each handshake gets at most 5 s, so a desktop end that never answers costs one slice
            // and the loop tries again.
            const auto answerBy = std::min(deadline, Clock::now() + std::chrono::seconds(5));
            bool answered =
                wire::writeFrame(fd, wire::Kind::Hello, &hello, sizeof hello, answerBy) ==
                    wire::WriteResult::Written &&
                wire::readExactly(fd, &h, sizeof h, answerBy);
            // A Busy carrying a payload is treated like no answer.
            if (answered && h.kind == static_cast<uint32_t>(wire::Kind::Busy) && h.length == 0)
                return Connect::Busy;
            if (answered && h.kind == static_cast<uint32_t>(wire::Kind::Accept) &&
                h.length == sizeof accept && wire::readExactly(fd, &accept, sizeof accept, answerBy)) {
                int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (wake < 0)
                    return Connect::Failed;
                std::lock_guard lock(st.mutex);
                st.socket = s;
                st.connected = true;
                // stopping is left true by the last disconnect() and must be reset before the
                // reader starts. Blocks still kept from an earlier connection are discarded.
                st.stopping = false;
                st.paused = false;
                st.kept.clear();
                st.keptBytes = 0;
                st.desktop = {st.name, accept.side, accept.mediaEngine, accept.flags};
                st.wakeFd = wake;
                try {
                    // The thread gets its own copy of s and a raw State pointer. State outlives it
                    // because the destructor's disconnect() joins the thread.
                    st.reader = std::thread(&State::readLoop, state_.get(), s, wake);
                } catch (const std::system_error&) {
                    st.socket.reset();
                    st.connected = false;
                    close(wake);
                    st.wakeFd = -1;
                    return Connect::Failed;
                }
                return Connect::Connected;
            }
            // Closed without an answer: the desktop end is going away, or
            // was left by a process that ended. Wait for the next one.
        } else if (errno != ENOENT && errno != ECONNREFUSED) {
            return Connect::Failed;
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return Connect::NoStream;
        pollfd p{watch, POLLIN, 0};
        // Wakes at a folder event, the retry interval or the deadline, whichever comes first.
        poll(&p, watch >= 0 ? 1 : 0, wire::remainingMs(std::min(deadline, now + kRetryInterval)));
        char events[4096];
        // Drains every queued event from the non-blocking descriptor, so the next poll waits only
        // for new ones.
        while (watch >= 0 && read(watch, events, sizeof events) > 0) {
        }
    }
}

// Works when not connected too; then it only sets stopping. Once the state is changed under the
// lock, the reader is woken three ways. The notify ends its wait for room, shutdown makes recv
// return 0, and the eventfd breaks its poll. The join runs without the lock because the reader
// takes the mutex. The eventfd is closed only after the join, since the reader polls it.
void ThinClient::disconnect() {
    State& st = *state_;
    std::thread reader;
    std::shared_ptr<Socket> s;
    int wake;
    {
        std::lock_guard lock(st.mutex);
        st.stopping = true;
        st.connected = false;
        reader = std::move(st.reader);
        s = std::move(st.socket);
        wake = std::exchange(st.wakeFd, -1);
    }
    st.changed.notify_all();
    if (s)
        shutdown(s->fd, SHUT_RDWR);
    if (wake >= 0) {
        uint64_t one = 1;
        // The counter only has to become nonzero, so the write's result is not needed.
        [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    }
    if (reader.joinable())
        reader.join();
    if (wake >= 0)
        close(wake);
}

bool ThinClient::isConnected() const {
    std::lock_guard lock(state_->mutex);
    return state_->connected;
}

// True once disconnected; false when still connected at the time-out.
bool ThinClient::waitDisconnected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return !state_->connected; });
}

StreamInfo ThinClient::desktopEnd() const {
    std::lock_guard lock(state_->mutex);
    return state_->desktop;
}

// Returns 0 or a Win32 error code. A null pointer with size 0 sends an empty block.
int ThinClient::send(const void* data, size_t size, std::chrono::milliseconds timeout) {
    if ((!data && size > 0) || size > wire::kMaxBlock)
        return ERROR_INVALID_PARAMETER;
    State& st = *state_;
    const auto deadline = Clock::now() + timeout;
    std::shared_ptr<Socket> s;
    {
        std::lock_guard lock(st.mutex);
        if (st.connected)
            s = st.socket;
    }
    if (!s)
        return ERROR_BROKEN_PIPE;
    // Waiting for the lock counts against the same deadline as the write.
    wire::SendLockHolder writing(st.sendLock, deadline);
    if (!writing)
        return ERROR_TIMEOUT;
    auto r = wire::writeFrame(s->fd, wire::Kind::Block, data, size, deadline);
    if (r == wire::WriteResult::Cut || r == wire::WriteResult::Broken)
        shutdown(s->fd, SHUT_RDWR); // the reader ends the connection
    return wire::resultOf(r);
}

// Only blocks that arrived while no handler was set come here. They stay available after
// disconnection until drained.
std::optional<Block> ThinClient::receive(std::chrono::milliseconds timeout) {
    State& st = *state_;
    std::unique_lock lock(st.mutex);
    if (!st.changed.wait_for(lock, timeout, [&] { return !st.kept.empty(); }))
        return std::nullopt;
    Block b = std::move(st.kept.front());
    st.kept.pop_front();
    st.keptBytes -= b.size();
    lock.unlock();
    // A reader waiting at the 64 MiB limit can read again.
    st.changed.notify_all(); // room for the reader
    return b;
}

// Checked only before each read, so a reader already in poll still reads and delivers the next
// data once.
void ThinClient::setReading(bool reading) {
    {
        std::lock_guard lock(state_->mutex);
        state_->paused = !reading;
    }
    state_->changed.notify_all();
}

// Applies from the next block; blocks already kept stay for receive().
void ThinClient::setHandler(std::function<void(const uint8_t*, size_t)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

// Probes every validly named "s." socket in the folder by connecting. It reads side and arguments
// from the matching "l." file and returns the streams sorted by name.
std::vector<StreamInfo> ThinClient::list() {
    std::vector<StreamInfo> found;
    std::string folder = wire::folderPath();
    if (folder.empty() || wire::folderFd() < 0)
        return found;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return found;
    while (dirent* e = readdir(dir)) {
        std::string file = e->d_name;
        StreamInfo info;
        // decodeName accepts only the canonical encoding, so each stream is listed once.
        if (file.rfind("s.", 0) != 0 || !wire::decodeName(file.substr(2), &info.name))
            continue;
        // Live when its socket answers; a connection that says nothing is
        // dropped by the desktop end without effect.
        int fd = wire::connectTo(file);
        if (fd < 0)
            continue;
        // Closed without a Hello, the silent connection the desktop end drops.
        close(fd);
        // O_NOFOLLOW: a symbolic link at the lock's name is not followed.
        int lock = openat(wire::folderFd(), ("l." + file.substr(2)).c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (lock >= 0) {
            char text[64] = {};
            // At most 63 bytes are read, and the zeroed buffer ends them. Fields sscanf cannot
            // parse keep StreamInfo's defaults.
            if (read(lock, text, sizeof text - 1) > 0)
                std::sscanf(text, "%d %d %d", &info.side, &info.mediaEngine, &info.flags);
            close(lock);
        }
        found.push_back(std::move(info));
    }
    closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const StreamInfo& a, const StreamInfo& b) { return a.name < b.name; });
    return found;
}

} // namespace vdi
