// Internal.h - pieces of the logging library shared by its source files.
#pragma once

#include "FennicLogControl.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>

#include <atomic>
#include <mutex>
#include <string>

namespace fenniclogger::detail {

// MDC key under which each line carries the caller's function name, so the
// layout and the capture see it exactly as passed.
inline const std::string kFunctionKey = "fennic.function";

FennicLogLevel levelFromLog4cxx(const log4cxx::LevelPtr& level);

// Appender on the root logger that hands every line to the live
// FennicLogCapture objects; does nothing while there are none.
class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
    void close() override {}
    bool requiresLayout() const override { return false; }

    void attach(FennicLogCapture::State* capture);
    void detach(FennicLogCapture::State* capture);

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

private:
    std::mutex m_mutex; // guards m_captures
    std::vector<FennicLogCapture::State*> m_captures;
    std::atomic<bool> m_active{false};
};

// The one capture appender of the process (created with the library state).
CaptureAppender& captureAppender();

} // namespace fenniclogger::detail
