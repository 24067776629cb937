// FennicLogControl.h - set-up of the logging library, and line capture for tests.
//
// The library configures itself at its first line or level check (making a
// logger reads and writes nothing, so loggers that static initialisers make
// touch no machine):
// - lines go to "<machine root>/logs/<program>.log", rolled over at
//   kMaxLogFileBytes into <program>.log.1 ... .<kLogBackups>; the machine root
//   is $OSTWICK_MACHINE_ROOT, else $XDG_STATE_HOME/ostwick, else
//   ~/.local/state/ostwick;
// - levels per logger come from "<machine root>/config/fenniclogger.conf",
//   one "name = level" a line ('#' starts a comment; "root" names the root
//   logger; a level is 1-6 or fatal, error, warn(ing), info, debug, trace;
//   names with dots inherit from their parents, "a.b" from "a"). The root
//   logger is at info when the file does not say otherwise.
#ifndef FENNICLOGCONTROL_H
#define FENNICLOGCONTROL_H

#include "FennicLogger.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fenniclogger {

inline constexpr std::size_t kMaxLogFileBytes = 10 * 1024 * 1024;
inline constexpr int kLogBackups = 5;

// Reads the machine root and the configuration file again: every logger's
// level is reset to the file's, and the log file follows the machine root.
FENNICLOGGER_API void reconfigure();

// Sets one logger's level ("" or "root" for the root logger) until the next
// reconfigure().
FENNICLOGGER_API void setLevel(const std::string& loggerName, FennicLogLevel level);

// The file lines are written to; empty when it could not be opened.
FENNICLOGGER_API std::filesystem::path logFilePath();
// The configuration file read by reconfigure().
FENNICLOGGER_API std::filesystem::path configFilePath();

// One line as it was written.
struct CapturedLine {
    std::string logger;
    FennicLogLevel level;
    std::string text; // UTF-8
    std::string file;
    int line;
    std::string function;
};

// Records every line written, by any logger and thread, while it exists.
// Only lines that pass their logger's level are recorded.
class FENNICLOGGER_API FennicLogCapture {
public:
    FennicLogCapture();
    ~FennicLogCapture();
    FennicLogCapture(const FennicLogCapture&) = delete;
    FennicLogCapture& operator=(const FennicLogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    // Lines whose text contains `fragment`.
    std::vector<CapturedLine> find(std::string_view fragment) const;
    bool contains(std::string_view fragment) const { return !find(fragment).empty(); }
    void clear();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace fenniclogger

#endif // FENNICLOGCONTROL_H
