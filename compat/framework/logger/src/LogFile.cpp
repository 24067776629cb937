//===- LogFile.cpp - the rolling log file, one writev for concurrent lines -===//
//
// A thread that appends takes a ticket, leaves its line in the ticket's slot
// and waits until the next ticket to write (m_next) reaches its own. Past it:
// the line is written. At it: the thread writes, from its own slot on, every
// slot already filled (waiting a moment for as many lines as the last write
// took), then publishes the ticket after the last one written: those lines'
// threads return and that ticket's thread writes next. Waits spin briefly (a
// write takes a few microseconds), then sleep on a futex of the slot's own
// word, which the writer that hands on past (or to) the slot clears and
// wakes; a writer makes that system call only for a thread that sleeps.
//
//===----------------------------------------------------------------------===//

#include "LogFile.h"

#include "FennicLogControl.h"
#include "Internal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace fenniclogger::detail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a waiting thread spins before it sleeps: a few writes' time.
constexpr std::chrono::microseconds kSpinTime{50};
// How long a write waits for the lines it expects: about the time a line
// takes to build, below a write's.
constexpr std::chrono::nanoseconds kGatherTime{1500};

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The thread sleeps while `word` is `value`.
void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    static_assert(sizeof(word) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
              nullptr, nullptr, 0);
}

// Wakes every thread asleep on `word`: a slot's word may have two sleepers,
// the thread of a line just written and the thread of the ticket that took
// the slot over.
void wakeAll(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

// From a ticket's taking until its line is written, the ticket holds up
// every line behind it: the process's end stops no thread in between.
using TicketHeld = UnstoppableRegion;

fs::path backupPath(const fs::path& file, int index) {
    fs::path backup = file;
    backup += "." + std::to_string(index);
    return backup;
}

} // namespace

bool LogFile::open(const fs::path& path) {
    const TicketHeld held;
    const Ticket ticket = enqueue(nullptr, 0, &path);
    // Writers stop before a reopening: it is this thread's to carry out.
    waitForTurn(ticket);
    const bool opened = switchTo(path);
    handOn(ticket, ticket + 1);
    return path.empty() || opened;
}

void LogFile::append(std::string_view line) {
    if (!m_hasFile.load(std::memory_order_acquire))
        return;
    const TicketHeld held;
    const Ticket ticket = enqueue(line.data(), line.size(), nullptr);
    if (waitForTurn(ticket) == ticket)
        writeFrom(ticket);
}

LogFile::Ticket LogFile::enqueue(const char* data, std::size_t size, const fs::path* reopen) {
    const Ticket ticket = m_tickets.fetch_add(1, std::memory_order_relaxed);
    // The slot is free once the ticket kSlots before this one is written.
    for (unsigned waits = 0; ticket - m_next.load(std::memory_order_acquire) >= kSlots; ++waits) {
        if (waits < 1000)
            relaxCpu();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    Slot& slot = slotOf(ticket);
    slot.data = data;
    slot.size = size;
    slot.reopen = reopen;
    slot.filled.store(ticket + 1, std::memory_order_release);
    return ticket;
}

LogFile::Ticket LogFile::waitForTurn(Ticket ticket) {
    Ticket next = m_next.load(std::memory_order_acquire);
    if (next >= ticket)
        return next;
    const auto spinEnd = Clock::now() + kSpinTime;
    for (unsigned spins = 1;; ++spins) {
        relaxCpu();
        if ((next = m_next.load(std::memory_order_acquire)) >= ticket)
            return next;
        if (spins % 64 == 0 && Clock::now() > spinEnd)
            break;
    }
    // Seq_cst with handOn(): either this thread sees the ticket published or
    // the writer that publishes it sees the thread asleep. Only writers clear
    // the word: once the line is written, the slot may be another ticket's.
    std::atomic<std::uint32_t>& sleeping = slotOf(ticket).sleeping;
    for (;;) {
        sleeping.store(1, std::memory_order_seq_cst);
        if ((next = m_next.load(std::memory_order_seq_cst)) >= ticket)
            return next;
        sleepWhile(sleeping, 1);
    }
}

void LogFile::writeFrom(Ticket first) {
    // Threads that logged together last time are likely to again: wait a
    // moment for as many lines as the last write took, so that they keep
    // sharing one write rather than take turns. A slot not filled by then
    // (or a reopening) ends the write; its ticket's thread writes next.
    const Ticket expected = first + std::min(m_lastWrite, kSlots);
    Clock::time_point giveUp{};
    auto filled = [&](const Slot& slot, Ticket ticket) {
        if (slot.filled.load(std::memory_order_acquire) == ticket + 1)
            return true;
        if (ticket >= expected)
            return false;
        for (unsigned spins = 1; slot.filled.load(std::memory_order_acquire) != ticket + 1;
             ++spins) {
            if (spins % 16 == 0) {
                const Clock::time_point now = Clock::now();
                if (giveUp == Clock::time_point{})
                    giveUp = now + kGatherTime;
                else if (now > giveUp)
                    return false;
            }
            relaxCpu();
        }
        return true;
    };

    iovec lines[kSlots];
    int unwritten = 0;
    Ticket next = first;
    for (; next - first < kSlots; ++next) {
        const Slot& slot = slotOf(next);
        if (!filled(slot, next) || slot.reopen)
            break;
        if (m_fd >= 0 && m_size >= kMaxLogFileBytes) {
            writeLines(lines, unwritten);
            unwritten = 0;
            rollOver();
        }
        if (m_fd >= 0) {
            lines[unwritten++] = {const_cast<char*>(slot.data), slot.size};
            m_size += slot.size;
        }
    }
    writeLines(lines, unwritten);
    m_lastWrite = next - first;
    handOn(first, next);
}

// Publishes `next` as the next ticket to write, then wakes the threads
// asleep on the slots from `from` to `next`: those whose lines were written
// and the next writer. Nothing of the writer's is touched after the publish.
void LogFile::handOn(Ticket from, Ticket next) {
    m_next.store(next, std::memory_order_seq_cst);
    for (Ticket ticket = from; ticket <= next; ++ticket) {
        std::atomic<std::uint32_t>& sleeping = slotOf(ticket).sleeping;
        if (sleeping.load(std::memory_order_seq_cst) != 0 &&
            sleeping.exchange(0, std::memory_order_seq_cst) != 0)
            wakeAll(sleeping);
    }
}

bool LogFile::switchTo(const fs::path& path) {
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
    return opened;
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
