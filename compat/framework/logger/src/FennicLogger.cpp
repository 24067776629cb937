//===- FennicLogger.cpp - named loggers, levels and the log file ----------===//
//
// Loggers are log4cxx loggers in the default hierarchy: their levels, and
// the inheritance of levels by name, are log4cxx's. Each handle keeps the
// least grave level its logger writes, recomputed when levels change, so a
// line below it costs one comparison. A line that passes is built by the
// calling thread (LineLayout) and handed to the log file (LogFile), whose
// only shared work is the write.
//
// The library state is created on first use (which may be during another
// module's static initialisation) and deliberately never destroyed: modules
// keep logger handles in statics and may log from their own static
// destructors. Once the process starts to exit, lines are dropped; the
// close waits for the lines already under way, so nothing of log4cxx that a
// line uses (its pools go as the process exits) goes before the line is
// written.
//
// Making a logger reads nothing: the machine root, the configuration file
// and the log file are taken at the first line or level check (or control
// call). Loggers made by static initialisers therefore touch no machine,
// and a program that sets its machine root before its main (a test
// program's private machine) logs there.
//
//===----------------------------------------------------------------------===//

#include "FennicLogControl.h"
#include "FennicLogger.h"
#include "Internal.h"
#include "LineLayout.h"
#include "LogFile.h"

#include <compat/keyvalue.h>
#include <compat/machine_root.h>

#include <log4cxx/hierarchy.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

namespace fenniclogger {
namespace {

namespace fs = std::filesystem;
using log4cxx::LevelPtr;
using log4cxx::LoggerPtr;

// Set when the process starts to exit; from then on no line is written.
std::atomic<bool> s_closed{false};
// Set once the library has read the machine root and its configuration.
std::atomic<bool> s_configured{false};
// A handle's level before that: every level, so that the first check
// configures the library and asks again.
constexpr int kLevelNotRead = 6;

// Uses of log4cxx under way (LibraryInUse), counted on stripes of a cache
// line each, so that threads logging at once do not contend for one.
struct alignas(64) UseCount {
    std::atomic<int> value{0};
};
constexpr unsigned kUseStripes = 16;
UseCount s_usesUnderWay[kUseStripes];

std::atomic<int>& usesOfThisThread() {
    static std::atomic<unsigned> next{0};
    thread_local std::atomic<int>* const uses =
        &s_usesUnderWay[next.fetch_add(1, std::memory_order_relaxed) % kUseStripes].value;
    return *uses;
}

bool usesUnderWay() {
    for (const UseCount& count : s_usesUnderWay)
        if (count.value.load() != 0)
            return true;
    return false;
}

// The rule of the rest of the simulated machine; empty (no log file) when
// there is nowhere to keep files.
fs::path machineRoot() {
    return compat::machineRootFromEnvironment();
}

std::string programName() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::string name = ec ? std::string() : exe.filename().string();
    return name.empty() ? "fennic" : name;
}

std::optional<FennicLogLevel> parseLevel(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::map<std::string, FennicLogLevel> names = {
        {"1", FennicLogLevel_Fatal},         {"fatal", FennicLogLevel_Fatal},
        {"2", FennicLogLevel_Error},         {"error", FennicLogLevel_Error},
        {"3", FennicLogLevel_Warning},       {"warn", FennicLogLevel_Warning},
        {"warning", FennicLogLevel_Warning}, {"4", FennicLogLevel_Info},
        {"info", FennicLogLevel_Info},       {"5", FennicLogLevel_Debug},
        {"debug", FennicLogLevel_Debug},     {"6", FennicLogLevel_Trace},
        {"trace", FennicLogLevel_Trace},
    };
    auto it = names.find(text);
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

int clampLevel(int level) {
    return std::clamp(level, 1, 6);
}

// The process's end stops no thread while it holds the library's lock, nor
// while it writes a line: the clean-up logs too.
class LibraryLock : detail::UnstoppableRegion {
public:
    explicit LibraryLock(std::mutex& mutex) : m_lock(mutex) {}

private:
    std::lock_guard<std::mutex> m_lock;
};

// A use of log4cxx: a line from its level check to its write, the reading
// of the configuration, the making of a logger. False once the library has
// closed. Counted, sequentially consistent with closeAtExit(): either the
// close sees the use under way and waits for it, or the use sees the
// library closed and does nothing.
class LibraryInUse : detail::UnstoppableRegion {
public:
    LibraryInUse() : m_uses(usesOfThisThread()) {
        m_uses.fetch_add(1);
        m_open = !s_closed.load();
    }
    ~LibraryInUse() { m_uses.fetch_sub(1, std::memory_order_release); }
    LibraryInUse(const LibraryInUse&) = delete;
    LibraryInUse& operator=(const LibraryInUse&) = delete;
    explicit operator bool() const { return m_open; }

private:
    std::atomic<int>& m_uses;
    bool m_open;
};

// At the process's exit: no line from now on, and the uses under way
// finished. A line takes microseconds; one stuck longer than this (a log
// file on a disk that does not answer) is not waited for.
void closeAtExit() {
    s_closed.store(true);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (usesUnderWay() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct Library {
    std::mutex mutex; // guards everything below but the file, which guards itself
    log4cxx::spi::LoggerRepositoryPtr repository;
    LoggerPtr root;
    std::array<LevelPtr, 7> levels; // indexed by FennicLogLevel
    std::map<std::string, std::unique_ptr<FennicLogger>> handles;
    FennicLogger rootHandle;
    detail::LogFile file;
    fs::path filePath;
    fs::path configPath;

    Library();
    void configure();
    void openFile(const fs::path& root);
    void readConfig();
    void setLevel(const std::string& name, FennicLogLevel level);
    void updateLevel(FennicLogger& handle);
    void updateLevels();
};

Library::Library() {
    levels = {log4cxx::Level::getFatal(), log4cxx::Level::getFatal(), log4cxx::Level::getError(),
              log4cxx::Level::getWarn(),  log4cxx::Level::getInfo(),  log4cxx::Level::getDebug(),
              log4cxx::Level::getTrace()};
    repository = log4cxx::LogManager::getLoggerRepository();
    // This library is the configuration: keep log4cxx from looking for its
    // own configuration files (in the current directory among others).
    repository->setConfigured(true);
    root = repository->getRootLogger();
    rootHandle.logger = root;
    rootHandle.name = root->getName();
    rootHandle.writtenUpTo.store(kLevelNotRead, std::memory_order_relaxed);
}

void Library::configure() {
    for (const LoggerPtr& logger : repository->getCurrentLoggers())
        logger->setLevel(nullptr);
    root->setLevel(levels[FennicLogLevel_Info]);
    fs::path rootDir = machineRoot();
    configPath = rootDir.empty() ? fs::path() : rootDir / "config" / "fenniclogger.conf";
    if (!configPath.empty())
        readConfig();
    updateLevels();
    openFile(rootDir);
    s_configured.store(true, std::memory_order_release);
}

void Library::readConfig() {
    for (const compat::KeyValueLine& line : compat::readKeyValueFile(configPath)) {
        std::optional<FennicLogLevel> parsed;
        if (line.wellFormed)
            parsed = parseLevel(line.value);
        if (!parsed) {
            std::fprintf(stderr, "fenniclogger: %s:%d: not \"logger = level\", ignored\n",
                         configPath.c_str(), line.number);
            continue;
        }
        setLevel(line.key, *parsed);
    }
}

void Library::setLevel(const std::string& name, FennicLogLevel value) {
    LoggerPtr logger = name.empty() || name == "root" ? root : repository->getLogger(name);
    logger->setLevel(levels[clampLevel(value)]);
}

void Library::updateLevel(FennicLogger& handle) {
    int upTo = 0;
    while (upTo < 6 && handle.logger->isEnabledFor(levels[upTo + 1]))
        ++upTo;
    handle.writtenUpTo.store(upTo, std::memory_order_relaxed);
}

void Library::updateLevels() {
    updateLevel(rootHandle);
    for (auto& [name, handle] : handles)
        updateLevel(*handle);
}

void Library::openFile(const fs::path& rootDir) {
    filePath.clear();
    fs::path path;
    std::error_code ec;
    fs::path dir = rootDir / "logs";
    if (!rootDir.empty()) {
        fs::create_directories(rootDir, ec);
        // Logs hold the user's contacts and numbers: keep them to the user.
        if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && fs::is_directory(dir, ec) &&
            ::access(dir.c_str(), W_OK) == 0)
            path = dir / (programName() + ".log");
    }
    file.open(path);
    filePath = path;
}

Library& library() {
    static Library* lib = [] {
        auto* created = new Library;
        // Closed by a static's destructor: the loader runs it with this
        // library's own clean-up, before log4cxx's, which a line uses. (An
        // atexit handler registered while the libraries load may run after
        // log4cxx's clean-up, as ThreadSanitizer's interceptor has it.)
        static const struct ClosedAtExit {
            ~ClosedAtExit() { closeAtExit(); }
        } closed;
        // A forked child has only the forking thread: the other threads'
        // uses will never end there.
        pthread_atfork(nullptr, nullptr, [] {
            for (UseCount& count : s_usesUnderWay)
                count.value.store(0, std::memory_order_relaxed);
        });
        return created;
    }();
    return *lib;
}

// The library, configured (unless it has closed first); its mutex held
// while it is configured.
Library& configuredLibrary() {
    Library& lib = library();
    if (!s_configured.load(std::memory_order_acquire)) {
        const LibraryInUse use;
        if (use) {
            LibraryLock lock(lib.mutex);
            if (!s_configured.load(std::memory_order_relaxed))
                lib.configure();
        }
    }
    return lib;
}

FennicLogger& handleOf(FennicLogger* logger) {
    return logger ? *logger : library().rootHandle;
}

// Whether a line of `level` is written through `handle`.
bool written(const FennicLogger& handle, int level) {
    if (level > handle.writtenUpTo.load(std::memory_order_relaxed) ||
        s_closed.load(std::memory_order_acquire))
        return false;
    // Read again once the library is configured: the first read may have
    // been the level of a handle made before.
    if (!s_configured.load(std::memory_order_acquire))
        configuredLibrary();
    return level <= handle.writtenUpTo.load(std::memory_order_relaxed);
}

} // namespace

void reconfigure() {
    Library& lib = library();
    const LibraryInUse use;
    if (!use)
        return;
    LibraryLock lock(lib.mutex);
    lib.configure();
}

void setLevel(const std::string& loggerName, FennicLogLevel level) {
    Library& lib = configuredLibrary();
    const LibraryInUse use;
    if (!use)
        return;
    LibraryLock lock(lib.mutex);
    lib.setLevel(loggerName, level);
    lib.updateLevels();
}

std::filesystem::path logFilePath() {
    Library& lib = configuredLibrary();
    LibraryLock lock(lib.mutex);
    return lib.filePath;
}

std::filesystem::path configFilePath() {
    Library& lib = configuredLibrary();
    LibraryLock lock(lib.mutex);
    return lib.configPath;
}

} // namespace fenniclogger

using fenniclogger::library;

extern "C" FennicLogger* FennicLogger_getLogger(const char* name) {
    try {
        auto& lib = library();
        const fenniclogger::LibraryInUse use;
        // Once closed, the loggers' names are no use: no line is written.
        if (!name || !*name || !use)
            return &lib.rootHandle;
        fenniclogger::LibraryLock lock(lib.mutex);
        auto& handle = lib.handles[name];
        if (!handle) {
            handle = std::make_unique<FennicLogger>();
            handle->logger = lib.repository->getLogger(name);
            handle->name = handle->logger->getName();
            if (fenniclogger::s_configured.load(std::memory_order_relaxed))
                lib.updateLevel(*handle);
            else
                handle->writtenUpTo.store(fenniclogger::kLevelNotRead, std::memory_order_relaxed);
        }
        return handle.get();
    } catch (...) {
        return nullptr; // a null handle logs through the root logger
    }
}

namespace {

// Writes one line whose text `appendText` adds, built only when the line
// passes its logger's level. Logging never throws at its caller.
template <class AppendText>
void logIfWritten(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
                  const char* function, AppendText appendText) noexcept {
    try {
        FennicLogger& handle = fenniclogger::handleOf(logger);
        const int clamped = fenniclogger::clampLevel(level);
        if (!fenniclogger::written(handle, clamped))
            return;
        const fenniclogger::LibraryInUse use;
        if (!use)
            return;
        using namespace fenniclogger::detail;
        LogFile& logFile = library().file;
        LineBuffers buffers;
        std::string& text = buffers.line();
        appendLineStart(text, handle.name, clamped, function);
        const std::size_t textStart = text.size();
        appendText(text);
        const std::size_t textEnd = text.size();
        appendLineEnd(text, file, line);
        logFile.append(encodedForFile(text, buffers.scratch()));
        if (captures().active())
            captures().record({handle.name, static_cast<FennicLogLevel>(clamped),
                               text.substr(textStart, textEnd - textStart), file ? file : "",
                               line, function ? function : ""});
    } catch (...) {
    }
}

} // namespace

extern "C" void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
                          const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logIfWritten(logger, level, file, line, function, [&](std::string& text) {
        fenniclogger::detail::appendFormatted(text, format, args);
    });
    va_end(args);
}

void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
               const char* function, const std::string& message) {
    logIfWritten(logger, level, file, line, function,
                 [&](std::string& text) { text += message; });
}

void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
               const char* function, const std::wstring& message) {
    logIfWritten(logger, level, file, line, function,
                 [&](std::string& text) { fenniclogger::detail::appendWide(text, message); });
}

extern "C" bool FennicLog_isLogLevel(FennicLogger* logger, FennicLogLevel level) {
    try {
        return fenniclogger::written(fenniclogger::handleOf(logger),
                                     fenniclogger::clampLevel(level));
    } catch (...) {
        return false;
    }
}

extern "C" bool FennicLog_isDebugEnabled(FennicLogger* logger) {
    return FennicLog_isLogLevel(logger, FennicLogLevel_Debug);
}

extern "C" bool FennicLog_isTraceEnabled(FennicLogger* logger) {
    return FennicLog_isLogLevel(logger, FennicLogLevel_Trace);
}
