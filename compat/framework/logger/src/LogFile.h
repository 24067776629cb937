// LogFile.h - the rolling log file that lines are appended to.
//
// append() returns once its line has been handed to the operating system
// (write(2)), so a process that crashes loses no line it logged. Lines come
// already built: the file's only shared work is the write itself. Threads
// that append while a write is under way queue their lines; when the write
// ends, its writer hands the writing on to the newest of them, which takes
// all queued lines in one writev(2), in the order they were queued. A thread
// never waits for more than the write in progress and its own, only the
// threads whose lines were written are woken, and the file sees one system
// call for several lines.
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
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fenniclogger::detail {

class LogFile {
public:
    // Closes the file in use, if any, and opens `path` for appending (an
    // empty path: no file; lines are dropped). Lines queued before are
    // written to the file they were appended to. False when `path` cannot be
    // opened.
    bool open(const std::filesystem::path& path);
    // A line the calling thread is building for append(): a write that
    // starts while lines are being built waits a moment for them, so that
    // threads logging at once share one write rather than take turns.
    class Building {
    public:
        explicit Building(LogFile& file);
        ~Building() { finish(); }
        Building(const Building&) = delete;
        Building& operator=(const Building&) = delete;
        void finish();

    private:
        LogFile* m_file;
    };

    // Writes `line` and returns once write(2) has taken it. Any thread.
    void append(std::string_view line, Building& building);

private:
    // A line waiting on the stack of the thread that appends it. Its state
    // is what the thread waits on: queued, then written or, when the writer
    // hands the writing on, its turn to write.
    enum class LineState : std::uint32_t { Queued, Sleeping, Written, TurnToWrite };
    struct Pending {
        std::string_view line;
        Pending* next;
        std::atomic<LineState> state{LineState::Queued};
    };
    // The writer: the one thread that writes lines and opens the file.
    bool tryBecomeWriter();
    void becomeWriter();
    void stopWriting();
    LineState waitForTurn(Pending& mine);
    void waitForLinesBeingBuilt();
    // Writer only: writes the queued lines, hands the writing on and tells
    // the threads whose lines were written.
    void writeQueued();
    // Writer only: writes a newest-first list of lines in queue order and
    // tells their threads; with `handOn`, stops writing (stopWriting()) as
    // soon as the last line is written, before telling.
    void writePending(Pending* newestFirst, bool handOn);
    static void setState(Pending& line, LineState state);
    void writeLines(iovec* lines, int count);
    void rollOver();
    int openForAppend(bool truncate);

    std::atomic<Pending*> m_queue{nullptr}; // newest first
    std::atomic<bool> m_writing{false};
    std::atomic<int> m_wantToWrite{0}; // threads waiting to write without a line
    std::atomic<bool> m_hasFile{false};
    std::atomic<int> m_building{0}; // lines being built for append()

    // The writer's alone.
    int m_fd = -1;
    std::uint64_t m_size = 0; // bytes in the file, as counted for the rollover
    std::filesystem::path m_path;
    bool m_reportedError = false;
};

} // namespace fenniclogger::detail
