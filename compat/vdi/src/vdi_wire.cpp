// The stream sockets' folder, names, peers and frame writing.
#include "vdi_wire.h"

#include "internal/sockets.h" // compat/win32's socket addresses and peer check

#include <win32/control.h>
#include <win32/winerror.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

namespace vdi::wire {

// Each byte outside A-Z a-z 0-9 '-' '_' becomes '%' and two uppercase hex digits; "a b" gives
// "a%20b". An empty name gives an empty result.
std::string encodeName(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // The limit applies to the encoded length, so 27 bytes needing escapes (81 characters) already
    // fail.
    if (out.size() > kMaxEncodedName)
        out.clear();
    return out;
}

// Only uppercase hex is accepted. Re-encoding and comparing rejects other spellings: "%41" decodes
// to "A", which encodes as "A", so one name has one file.
bool decodeName(const std::string& encoded, std::string* name) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            out += encoded[i];
            continue;
        }
        // Two digits must follow the '%', so index i+2 must exist.
        if (i + 2 >= encoded.size())
            return false;
        int hi = hex(encoded[i + 1]), lo = hex(encoded[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // An empty result is rejected as well.
    if (out.empty() || encodeName(out) != encoded)
        return false;
    *name = out;
    return true;
}

std::string folderPath() {
    // Empty when there is no runtime folder; folderFd() then stays -1.
    std::string base = CompatWin32_RuntimeDirectory();
    return base.empty() ? base : base + "/vdi";
}

// Set up once per process. mkdir's failure, for example on an existing folder, is ignored; open()
// decides. A failed open leaves -1 for the rest of the process.
int folderFd() {
    static std::once_flag once;
    static int fd = -1;
    std::call_once(once, [] {
        std::string dir = folderPath();
        if (dir.empty())
            return;
        mkdir(dir.c_str(), 0700);
        fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    });
    return fd;
}

namespace {

// The address of `file` in the folder, through /proc/self/fd so that it
// stays short whatever the runtime folder's path.
bool addressOf(const std::string& file, sockaddr_un* addr, socklen_t* len) {
    return win32::sockets::addressIn(folderFd(), file, addr, len);
}

} // namespace

// Returns 0 once the deadline has passed, and at most INT_MAX.
int remainingMs(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounded up, so that a wait never ends just before its deadline.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
}

// Polls only when recv has nothing to give. A poll time-out or error gives false, and EINTR tries
// again.
bool readExactly(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        // n == 0 is the peer's close before all bytes came.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, remainingMs(deadline));
        if (r == 0 || (r < 0 && errno != EINTR))
            return false;
    }
    return true;
}

// Nothing and Cut are both time-outs; Broken maps to ERROR_BROKEN_PIPE.
int resultOf(WriteResult result) {
    switch (result) {
    case WriteResult::Written:
        return 0;
    case WriteResult::Nothing:
    case WriteResult::Cut:
        return ERROR_TIMEOUT;
    case WriteResult::Broken:
        break;
    }
    return ERROR_BROKEN_PIPE;
}

int connectTo(const std::string& file) {
    sockaddr_un addr;
    socklen_t len;
    if (!addressOf(file, &addr, &len)) {
        // Set when no address can be built for the file.
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // errno is kept across close(), so callers can test ENOENT and ECONNREFUSED.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // The connect itself blocks; only later I/O is non-blocking.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

int listenAt(const std::string& file) {
    sockaddr_un addr;
    socklen_t len;
    if (!addressOf(file, &addr, &len))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Any existing file of that name is removed first, since bind fails on an existing path.
    unlinkat(folderFd(), file.c_str(), 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
        unlinkat(folderFd(), file.c_str(), 0);
        close(fd);
        return -1;
    }
    return fd;
}

bool peerIsSameUser(int fd) {
    return win32::sockets::peerIsSameUser(fd);
}

WriteResult writeFrame(int fd, Kind kind, const void* data, size_t size,
                       Clock::time_point deadline) {
    // The length is truncated to 32 bits; send() limits blocks to kMaxBlock. Header and payload go
    // out through one sendmsg.
    Header h{static_cast<uint32_t>(kind), static_cast<uint32_t>(size)};
    iovec parts[2] = {{&h, sizeof h}, {const_cast<void*>(data), size}};
    size_t total = sizeof h + size, done = 0;
    while (done < total) {
        iovec left[2];
        int count = 0;
        // The iovecs are rebuilt past the bytes already sent. With an 8-byte header, done = 5
        // leaves 3 header bytes plus the whole payload; done = 10 leaves the payload from offset
        // 2.
        size_t skip = done;
        for (const iovec& p : parts) {
            if (skip >= p.iov_len) {
                skip -= p.iov_len;
                continue;
            }
            left[count++] = {static_cast<char*>(p.iov_base) + skip, p.iov_len - skip};
            skip = 0;
        }
        msghdr msg{};
        msg.msg_iov = left;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of SIGPIPE.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return WriteResult::Broken;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        // On time-out, whether any byte of this frame left decides between Nothing and Cut.
        if (r <= 0)
            return done == 0 ? WriteResult::Nothing : WriteResult::Cut;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return WriteResult::Broken;
    }
    return WriteResult::Written;
}

bool isHello(Kind kind, const char* data, uint32_t size) {
    if (kind != Kind::Hello || size != sizeof(HelloPayload))
        return false;
    HelloPayload hello;
    // Copied because data may sit at any alignment within a read buffer.
    std::memcpy(&hello, data, sizeof hello);
    return hello.magic == kMagic && hello.version == kVersion;
}

// Fixes each kind's length, capping Block at kMaxBlock, so feed() never sizes body_ beyond 1 MiB.
// Unknown kind values are invalid.
bool FrameReader::valid(const Header& h) {
    switch (static_cast<Kind>(h.kind)) {
    case Kind::Hello:
        return h.length == sizeof(HelloPayload);
    case Kind::Accept:
        return h.length == sizeof(AcceptPayload);
    case Kind::Busy:
        return h.length == 0;
    case Kind::Block:
        return h.length <= kMaxBlock;
    }
    return false;
}

} // namespace vdi::wire
