//===- LogFile.cpp - the rolling log file, one writev for concurrent lines -===//
//
// A thread that appends pushes its line (kept on its own stack) onto a
// lock-free stack and then either becomes the writer, which takes the whole
// stack and writes it in queue order with one writev(2), or waits until the
// writer has written its line. Waits spin briefly (a write takes a few
// microseconds), then sleep on a counter the writer bumps when it is done.
//
//===----------------------------------------------------------------------===//

#include "LogFile.h"

#include "FennicLogControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace fenniclogger::detail {
namespace {

namespace fs = std::filesystem;

// How long a waiting thread spins before it sleeps: a few writes' time.
constexpr std::chrono::microseconds kSpinTime{50};
// How long a write waits for lines being built: about the time a line takes
// to build, far below a write's.
constexpr std::chrono::nanoseconds kGatherTime{1500};
// Lines per writev(2): far below IOV_MAX.
constexpr int kLinesPerWrite = 64;

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

fs::path backupPath(const fs::path& file, int index) {
    fs::path backup = file;
    backup += "." + std::to_string(index);
    return backup;
}

} // namespace

bool LogFile::open(const fs::path& path) {
    becomeWriter();
    writePending(m_queue.exchange(nullptr, std::memory_order_acquire));
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    m_path = path;
    m_reportedError = false;
    if (!path.empty()) {
        m_fd = openForAppend(false);
        struct stat status;
        if (m_fd >= 0 && ::fstat(m_fd, &status) == 0)
            m_size = static_cast<std::uint64_t>(status.st_size);
    }
    const bool opened = m_fd >= 0;
    m_hasFile.store(opened, std::memory_order_release);
    stopWriting();
    return path.empty() || opened;
}

LogFile::Building::Building(LogFile& file) : m_file(&file) {
    file.m_building.fetch_add(1, std::memory_order_relaxed);
}

void LogFile::Building::finish() {
    if (m_file)
        m_file->m_building.fetch_sub(1, std::memory_order_release);
    m_file = nullptr;
}

void LogFile::append(std::string_view line, Building& building) {
    if (!m_hasFile.load(std::memory_order_acquire)) {
        building.finish();
        return;
    }
    Pending mine{line, nullptr};
    Pending* newest = m_queue.load(std::memory_order_relaxed);
    do {
        mine.next = newest;
    } while (!m_queue.compare_exchange_weak(newest, &mine, std::memory_order_release,
                                            std::memory_order_relaxed));
    building.finish();
    for (;;) {
        if (tryBecomeWriter()) {
            waitForLinesBeingBuilt();
            // The queue holds this line unless an earlier writer wrote it.
            writePending(m_queue.exchange(nullptr, std::memory_order_acquire));
            stopWriting();
            return;
        }
        waitForWriter(mine);
        if (mine.written.load(std::memory_order_acquire))
            return;
    }
}

bool LogFile::tryBecomeWriter() {
    return !m_writing.load(std::memory_order_relaxed) &&
           !m_writing.exchange(true, std::memory_order_acquire);
}

void LogFile::becomeWriter() {
    Pending none{{}, nullptr};
    while (!tryBecomeWriter())
        waitForWriter(none);
}

void LogFile::stopWriting() {
    m_writing.store(false, std::memory_order_release);
    m_writerChanges.fetch_add(1);
    m_writerChanges.notify_all(); // a system call only when a thread sleeps
}

// Returns once `mine` is written or no thread is writing.
void LogFile::waitForWriter(const Pending& mine) {
    auto settled = [&] {
        return mine.written.load(std::memory_order_acquire) ||
               !m_writing.load(std::memory_order_acquire);
    };
    const auto spinEnd = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned spins = 1;; ++spins) {
        if (settled())
            return;
        if (spins % 64 == 0 && std::chrono::steady_clock::now() > spinEnd)
            break;
        relaxCpu();
    }
    for (;;) {
        const std::uint32_t changes = m_writerChanges.load();
        if (settled())
            return;
        m_writerChanges.wait(changes);
    }
}

void LogFile::waitForLinesBeingBuilt() {
    if (m_building.load(std::memory_order_acquire) <= 0)
        return;
    const auto end = std::chrono::steady_clock::now() + kGatherTime;
    for (unsigned spins = 1; m_building.load(std::memory_order_acquire) > 0; ++spins) {
        if (spins % 16 == 0 && std::chrono::steady_clock::now() > end)
            return;
        relaxCpu();
    }
}

void LogFile::writePending(Pending* newestFirst) {
    Pending* oldestFirst = nullptr;
    while (newestFirst) {
        Pending* next = newestFirst->next;
        newestFirst->next = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    iovec lines[kLinesPerWrite];
    Pending* taken[kLinesPerWrite];
    while (oldestFirst) {
        int count = 0, unwritten = 0;
        while (oldestFirst && count < kLinesPerWrite) {
            Pending* line = oldestFirst;
            oldestFirst = line->next; // read before the line's thread may go
            if (m_fd >= 0 && m_size >= kMaxLogFileBytes) {
                writeLines(lines, unwritten);
                unwritten = 0;
                rollOver();
            }
            if (m_fd >= 0) {
                lines[unwritten++] = {const_cast<char*>(line->line.data()), line->line.size()};
                m_size += line->line.size();
            }
            taken[count++] = line;
        }
        writeLines(lines, unwritten);
        for (int i = 0; i < count; ++i)
            taken[i]->written.store(true, std::memory_order_release);
    }
}

void LogFile::writeLines(iovec* lines, int count) {
    while (count > 0) {
        const ssize_t written = ::writev(m_fd, lines, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (!m_reportedError) {
                m_reportedError = true;
                std::fprintf(stderr, "fenniclogger: cannot write %s: %s\n", m_path.c_str(),
                             written < 0 ? std::strerror(errno) : "nothing written");
            }
            return;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= lines->iov_len) {
            left -= lines->iov_len;
            ++lines;
            --count;
        }
        if (count > 0) {
            lines->iov_base = static_cast<char*>(lines->iov_base) + left;
            lines->iov_len -= left;
        }
    }
}

void LogFile::rollOver() {
    std::error_code ec;
    int run = 0;
    while (run < kLogBackups && fs::exists(backupPath(m_path, run + 1), ec))
        ++run;
    if (run == kLogBackups)
        fs::remove(backupPath(m_path, run--), ec);
    for (int i = run; i >= 1; --i)
        fs::rename(backupPath(m_path, i), backupPath(m_path, i + 1), ec);
    fs::rename(m_path, backupPath(m_path, 1), ec);
    m_size = 0;
    if (ec && fs::exists(m_path))
        return; // kept as it is; tried again after another full file
    ::close(m_fd);
    m_fd = openForAppend(true);
}

int LogFile::openForAppend(bool truncate) {
    const int fd = ::open(m_path.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                          0666);
    if (fd < 0)
        std::fprintf(stderr, "fenniclogger: cannot open %s: %s\n", m_path.c_str(),
                     std::strerror(errno));
    return fd;
}

} // namespace fenniclogger::detail
