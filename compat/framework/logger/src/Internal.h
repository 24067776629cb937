// Internal.h - pieces of the logging library shared by its source files.
#pragma once

#include "FennicLogControl.h"

#include <win32/control.h>

#include <log4cxx/logger.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// A named logger: the log4cxx logger whose level applies, its name as lines
// show it, and the least grave level it writes, recomputed whenever levels
// change, so that a level check reads one number.
struct FennicLogger {
    log4cxx::LoggerPtr logger;
    std::string name;
    std::atomic<int> writtenUpTo{0}; // levels 1 (fatal) to this are written
};

namespace fenniclogger::detail {

// While one lives, the process's end (ExitProcess) stops the thread only as
// it goes: for what the clean-up needs too (the library's lock, a line's
// turn at the file, a line under way).
class UnstoppableRegion {
public:
    UnstoppableRegion() { CompatWin32_EnterUnstoppableRegion(); }
    ~UnstoppableRegion() { CompatWin32_LeaveUnstoppableRegion(); }
    UnstoppableRegion(const UnstoppableRegion&) = delete;
    UnstoppableRegion& operator=(const UnstoppableRegion&) = delete;
};

// The live FennicLogCapture objects; lines are offered to them only while
// there are any.
class CaptureList {
public:
    bool active() const { return m_active.load(std::memory_order_acquire); }
    void attach(FennicLogCapture::State* capture);
    void detach(FennicLogCapture::State* capture);
    void record(const CapturedLine& line);

private:
    std::mutex m_mutex; // guards m_captures
    std::vector<FennicLogCapture::State*> m_captures;
    std::atomic<bool> m_active{false};
};

// The process's one capture list, never destroyed.
CaptureList& captures();

} // namespace fenniclogger::detail
