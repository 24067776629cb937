/*
 * Records what one named log4cxx logger emits, for tests to read back as text. The constructor
 * attaches a RecordingAppender to the logger and raises its level to all. The destructor removes
 * the appender and restores the earlier level. The appender and the LogCapture share one State, so
 * lines appended on any thread land under the same mutex that lines() and clear() take.
 */
#include "LogCapture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

namespace vdtest {

// The appender and the LogCapture each hold State through a shared_ptr, so the mutex and lines
// stay valid as long as either one is alive.
struct LogCapture::State {
    std::mutex mutex;
    std::vector<LogLine> lines;
    log4cxx::LoggerPtr logger;
    log4cxx::LevelPtr oldLevel;
    log4cxx::AppenderPtr appender;
};

namespace {

class RecordingAppender : public log4cxx::AppenderSkeleton {
public:
    explicit RecordingAppender(std::shared_ptr<LogCapture::State> state)
        : state_(std::move(state)) {}
    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    // Each event is copied into a LogLine before the lock is taken. A missing file name becomes an
    // empty string, so the string is never built from a null pointer.
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        const auto& where = event->getLocationInformation();
        LogLine line{event->getLevel()->toString(), event->getRenderedMessage(),
                     where.getFileName() ? where.getFileName() : "", where.getLineNumber()};
        std::lock_guard lock(state_->mutex);
        state_->lines.push_back(std::move(line));
    }

private:
    std::shared_ptr<LogCapture::State> state_;
};

} // namespace

// The logger's old level is saved before it is set to all, so the destructor can put it back.
LogCapture::LogCapture(const std::string& logger) : state_(std::make_shared<State>()) {
    state_->logger = log4cxx::Logger::getLogger(logger);
    state_->oldLevel = state_->logger->getLevel();
    state_->logger->setLevel(log4cxx::Level::getAll());
    state_->appender = std::make_shared<RecordingAppender>(state_);
    state_->logger->addAppender(state_->appender);
}

LogCapture::~LogCapture() {
    state_->logger->removeAppender(state_->appender);
    state_->logger->setLevel(state_->oldLevel);
    // State holds the appender and the appender holds State; without this reset the two would keep
    // each other alive after the capture ends.
    state_->appender.reset(); // it holds the state too
}

// Returns a copy taken under the lock, so callers can read it while other threads keep logging.
std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines())
        out.push_back(l.text);
    return out;
}

// Each line is the level's name, one space, then the message.
std::vector<std::string> LogCapture::leveled() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines())
        out.push_back(l.level + " " + l.text);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

} // namespace vdtest
