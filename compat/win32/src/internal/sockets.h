// The AF_UNIX sockets of the per-user runtime folder that processes reach
// each other through (windows, COM class objects): their addresses and the
// check of the peer's user.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace win32::sockets {

// Whether the process at the other end runs as this process's user.
inline bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// The address of the socket `name` in the folder open as `dirFd`: through
// /proc/self/fd, so that it stays short whatever the folder's path.
inline bool addressIn(int dirFd, const std::string& name, sockaddr_un* addr, socklen_t* len) {
    if (dirFd < 0)
        return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", dirFd,
                          name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr->sun_path)
        return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

} // namespace win32::sockets
