//===- Capture.cpp - the capture appender that lets tests see log lines ---===//

#include "Internal.h"

#include <log4cxx/spi/location/locationinfo.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>

namespace fenniclogger {

struct FennicLogCapture::State {
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

namespace detail {

void CaptureAppender::attach(FennicLogCapture::State* capture) {
    std::lock_guard lock(m_mutex);
    m_captures.push_back(capture);
    m_active.store(true, std::memory_order_release);
}

void CaptureAppender::detach(FennicLogCapture::State* capture) {
    std::lock_guard lock(m_mutex);
    std::erase(m_captures, capture);
    m_active.store(!m_captures.empty(), std::memory_order_release);
}

void CaptureAppender::append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) {
    if (!m_active.load(std::memory_order_acquire))
        return;
    const log4cxx::spi::LocationInfo& where = event->getLocationInformation();
    CapturedLine line{event->getLoggerName(), levelFromLog4cxx(event->getLevel()),
                      event->getMessage(),    where.getFileName() ? where.getFileName() : "",
                      where.getLineNumber(),  {}};
    event->getMDC(kFunctionKey, line.function);

    std::lock_guard lock(m_mutex);
    for (FennicLogCapture::State* capture : m_captures) {
        std::lock_guard captureLock(capture->mutex);
        capture->lines.push_back(line);
    }
}

} // namespace detail

FennicLogCapture::FennicLogCapture() : m_state(std::make_shared<State>()) {
    detail::captureAppender().attach(m_state.get());
}

FennicLogCapture::~FennicLogCapture() {
    detail::captureAppender().detach(m_state.get());
}

std::vector<CapturedLine> FennicLogCapture::lines() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lines;
}

std::vector<CapturedLine> FennicLogCapture::find(std::string_view fragment) const {
    std::vector<CapturedLine> found;
    std::lock_guard lock(m_state->mutex);
    std::copy_if(
        m_state->lines.begin(), m_state->lines.end(), std::back_inserter(found),
        [&](const CapturedLine& line) { return line.text.find(fragment) != std::string::npos; });
    return found;
}

void FennicLogCapture::clear() {
    std::lock_guard lock(m_state->mutex);
    m_state->lines.clear();
}

} // namespace fenniclogger
