// LogFile.h - the rolling log file that lines are appended to.
//
// append() returns once its line has been handed to the operating system
// (write(2)), so a process that crashes loses no line it logged. Lines come
// already built: the file's only shared work is the write itself. Each line
// takes a ticket; lines are written in ticket order, and the thread whose
// ticket is next writes: its own line and the lines queued behind it, in one
// writev(2). Threads logging at once therefore share writes rather than take
// turns, and a waiting line costs no lock and no system call: the writer
// publishes the next ticket to write in one word, which says to every waiting
// thread both "your line is written" and "your turn to write". A system call
// wakes only a thread that has waited long enough to sleep (on its slot's
// word). A thread's lines keep its order; lines of threads logging at once go
// in the order they took their tickets.
//
// The file rolls over as log4cxx's size-triggered, fixed-window appender
// did: before a line that finds the file at kMaxLogFileBytes or more
// (counting what the file held when it was opened), <file>.1 ... .<n> move
// up by one as far as they run without a gap (the last one is deleted when
// the run reaches kLogBackups), the file becomes <file>.1 and a new one is
// started.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fenniclogger::detail {

class LogFile {
public:
    // Closes the file in use, if any, and opens `path` for appending (an
    // empty path: no file; lines are dropped). Lines appended before are
    // written to the file they were appended to. False when `path` cannot be
    // opened.
    bool open(const std::filesystem::path& path);

    // Writes `line` and returns once write(2) has taken it. Any thread.
    void append(std::string_view line);

private:
    using Ticket = std::uint64_t;
    // Lines (and reopenings) waiting at once; more wait for a free slot.
    static constexpr Ticket kSlots = 64;

    // Where the thread holding a ticket leaves its line. A slot has a cache
    // line of its own: threads filling slots do not disturb each other.
    struct alignas(64) Slot {
        std::atomic<Ticket> filled{0}; // ticket + 1 once the slot holds that ticket's entry
        const char* data = nullptr;
        std::size_t size = 0;
        const std::filesystem::path* reopen = nullptr; // set: open() of this path, no line
        std::atomic<std::uint32_t> sleeping{0};        // futex: 1 while its thread sleeps
    };

    Slot& slotOf(Ticket ticket) { return m_slots[ticket % kSlots]; }
    Ticket enqueue(const char* data, std::size_t size, const std::filesystem::path* reopen);
    // Returns once the next ticket to write is `ticket` or later; returns it.
    Ticket waitForTurn(Ticket ticket);
    // The writer (its ticket is next): writes its line and the lines ready
    // behind it, then hands on.
    void writeFrom(Ticket ticket);
    void handOn(Ticket from, Ticket next);
    void writeLines(iovec* lines, int count);
    bool switchTo(const std::filesystem::path& path); // the reopening itself; false: not opened
    void rollOver();
    int openForAppend(bool truncate);

    alignas(64) std::atomic<Ticket> m_tickets{0}; // tickets handed out
    // Every ticket below is written; its own holder writes next.
    alignas(64) std::atomic<Ticket> m_next{0};
    std::atomic<bool> m_hasFile{false};

    // The writer's alone.
    alignas(64) int m_fd = -1;
    std::uint64_t m_size = 0; // bytes in the file, as counted for the rollover
    std::filesystem::path m_path;
    bool m_reportedError = false;
    Ticket m_lastWrite = 1; // lines in the last write

    Slot m_slots[kSlots];
};

} // namespace fenniclogger::detail
