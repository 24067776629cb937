//===- LogFile.cpp - the rolling log file, one writev for concurrent lines -===//
//
// A thread that appends pushes its line (kept on its own stack) onto a
// lock-free stack and then either becomes the writer, which takes the whole
// stack and writes it in queue order with one writev(2), or waits on its
// line's state until the writer has written the line or handed it the
// writing. Waits spin briefly (a write takes a few microseconds), then sleep
// on a futex of the line's own state: a writer makes a system call to wake a
// thread only when that thread sleeps, and wakes no other.
//
//===----------------------------------------------------------------------===//

#include "LogFile.h"

#include "FennicLogControl.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

// A futex on a line's state: the thread sleeps while the state is `value`.
template <class State>
void sleepWhile(std::atomic<State>& state, State value) {
    static_assert(sizeof(state) == sizeof(std::uint32_t) && std::atomic<State>::is_always_lock_free);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state), FUTEX_WAIT_PRIVATE,
              static_cast<std::uint32_t>(value), nullptr, nullptr, 0);
}

template <class State>
void wake(std::atomic<State>& state) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

fs::path backupPath(const fs::path& file, int index) {
    fs::path backup = file;
    backup += "." + std::to_string(index);
    return backup;
}

} // namespace

bool LogFile::open(const fs::path& path) {
    becomeWriter();
    writePending(m_queue.exchange(nullptr, std::memory_order_acquire), false);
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
    } while (!m_queue.compare_exchange_weak(newest, &mine, std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
    building.finish();
    if (tryBecomeWriter() || waitForTurn(mine) == LineState::TurnToWrite)
        writeQueued();
    // The line may have gone with the write of a writer that has yet to say
    // so: `mine` must outlive its use.
    if (mine.state.load(std::memory_order_acquire) != LineState::Written)
        waitForTurn(mine);
}

// Seq_cst with the queue's push and with stopWriting(): a thread that queues
// a line either becomes the writer or is seen by the writer that stops.
bool LogFile::tryBecomeWriter() {
    return !m_writing.load(std::memory_order_seq_cst) &&
           !m_writing.exchange(true, std::memory_order_seq_cst);
}

void LogFile::becomeWriter() {
    m_wantToWrite.fetch_add(1, std::memory_order_seq_cst);
    while (!tryBecomeWriter())
        std::this_thread::yield();
    m_wantToWrite.fetch_sub(1, std::memory_order_relaxed);
}

// Hands the writing on to the newest queued line's thread, which writes all
// queued lines; with none queued (or a thread waiting to write without a
// line, as open() does), no thread writes until one appends.
void LogFile::stopWriting() {
    for (;;) {
        if (m_wantToWrite.load(std::memory_order_seq_cst) == 0) {
            if (Pending* newest = m_queue.load(std::memory_order_seq_cst)) {
                setState(*newest, LineState::TurnToWrite);
                return;
            }
        }
        m_writing.store(false, std::memory_order_seq_cst);
        // A line queued meanwhile may have found the writing still taken.
        if (m_wantToWrite.load(std::memory_order_seq_cst) > 0 ||
            !m_queue.load(std::memory_order_seq_cst) || !tryBecomeWriter())
            return;
    }
}

void LogFile::setState(Pending& line, LineState state) {
    if (line.state.exchange(state, std::memory_order_acq_rel) == LineState::Sleeping)
        wake(line.state); // `line` may be gone by now: the wake only uses its address
}

// Returns the state after Queued: Written, or TurnToWrite.
LogFile::LineState LogFile::waitForTurn(Pending& mine) {
    const auto spinEnd = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned spins = 1;; ++spins) {
        const LineState state = mine.state.load(std::memory_order_acquire);
        if (state != LineState::Queued)
            return state;
        if (spins % 64 == 0 && std::chrono::steady_clock::now() > spinEnd)
            break;
        relaxCpu();
    }
    LineState state = LineState::Queued;
    if (!mine.state.compare_exchange_strong(state, LineState::Sleeping,
                                            std::memory_order_acquire))
        return state;
    while ((state = mine.state.load(std::memory_order_acquire)) == LineState::Sleeping)
        sleepWhile(mine.state, LineState::Sleeping);
    return state;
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

void LogFile::writeQueued() {
    waitForLinesBeingBuilt();
    // Empty when an earlier writer took this thread's line.
    writePending(m_queue.exchange(nullptr, std::memory_order_acquire), true);
}

void LogFile::writePending(Pending* newestFirst, bool handOn) {
    Pending* oldestFirst = nullptr;
    while (newestFirst) {
        Pending* next = newestFirst->next;
        newestFirst->next = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    iovec lines[kLinesPerWrite];
    Pending* taken[kLinesPerWrite];
    do {
        int count = 0, unwritten = 0;
        while (oldestFirst && count < kLinesPerWrite) {
            Pending* line = oldestFirst;
            oldestFirst = line->next;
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
        // The next writer starts while these lines' threads are told.
        if (!oldestFirst && handOn)
            stopWriting();
        for (int i = 0; i < count; ++i)
            setState(*taken[i], LineState::Written);
    } while (oldestFirst);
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
