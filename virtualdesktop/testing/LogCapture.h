// Records what a log4cxx logger (the agent's "dovrel_settings", the
// integration library's "DovrelCIntegration") writes while a LogCapture
// lives: every level, with the level's name and the source location.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vdtest {

struct LogLine {
    std::string level; // "DEBUG", "INFO", "WARN", "ERROR", ...
    std::string text;
    std::string file;
    int line = 0;
};

class LogCapture {
public:
    explicit LogCapture(const std::string& logger);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The texts alone, in order.
    std::vector<std::string> texts() const;
    // "LEVEL text" for each line, in order.
    std::vector<std::string> leveled() const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace vdtest
