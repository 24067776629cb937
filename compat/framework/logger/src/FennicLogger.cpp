//===- FennicLogger.cpp - named loggers, levels and the rolling log file -===//
//
// Loggers are log4cxx loggers in the default hierarchy. The library state is
// created on first use (which may be during another module's static
// initialisation) and deliberately never destroyed: modules keep logger
// handles in statics and may log from their own static destructors. Once the
// process starts to exit, lines are dropped instead of touching log4cxx
// objects that may already be gone.
//
//===----------------------------------------------------------------------===//

#include "FennicLogControl.h"
#include "FennicLogger.h"
#include "Internal.h"

#include <compat/keyvalue.h>
#include <compat/machine_root.h>
#include <compat/utf8.h>

#include <log4cxx/helpers/pool.h>
#include <log4cxx/hierarchy.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/mdc.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/fixedwindowrollingpolicy.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>
#include <log4cxx/spi/location/locationinfo.h>
#include <log4cxx/spi/loggingevent.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

struct FennicLogger {
    log4cxx::LoggerPtr logger;
};

namespace fenniclogger {
namespace {

namespace fs = std::filesystem;
using log4cxx::LevelPtr;
using log4cxx::LoggerPtr;

const char* const kLayout =
    "%d{yyyy-MM-dd HH:mm:ss,SSS} %-5p [%t] %c %X{fennic.function} - %m (%F:%L)%n";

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

struct Library {
    std::mutex mutex; // guards everything below but the level table
    log4cxx::spi::LoggerRepositoryPtr repository;
    LoggerPtr root;
    std::array<LevelPtr, 7> levels; // indexed by FennicLogLevel
    std::map<std::string, std::unique_ptr<FennicLogger>> handles;
    FennicLogger rootHandle;
    std::shared_ptr<detail::CaptureAppender> capture;
    log4cxx::AppenderPtr file;
    // log4cxx 1.0 frees a rolling policy with the wrong size: appenders that
    // were replaced are closed but kept.
    std::vector<log4cxx::AppenderPtr> retired;
    fs::path filePath;
    fs::path configPath;
    std::atomic<bool> closed{false};

    const LevelPtr& level(FennicLogLevel level) const {
        return levels[std::clamp(static_cast<int>(level), 1, 6)];
    }

    Library();
    void configure();
    void openFile(const fs::path& root);
    void readConfig();
    void setLevel(const std::string& name, FennicLogLevel level);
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
    capture = std::make_shared<detail::CaptureAppender>();
    capture->setName("fennic.capture");
    root->addAppender(capture);
}

void Library::configure() {
    for (const LoggerPtr& logger : repository->getCurrentLoggers())
        logger->setLevel(nullptr);
    root->setLevel(level(FennicLogLevel_Info));
    fs::path rootDir = machineRoot();
    configPath = rootDir.empty() ? fs::path() : rootDir / "config" / "fenniclogger.conf";
    if (!configPath.empty())
        readConfig();
    openFile(rootDir);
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
    logger->setLevel(level(value));
}

void Library::openFile(const fs::path& rootDir) {
    if (file) {
        root->removeAppender(file);
        file->close();
        retired.push_back(std::move(file));
    }
    filePath.clear();
    if (rootDir.empty())
        return;
    std::error_code ec;
    fs::path dir = rootDir / "logs";
    fs::create_directories(rootDir, ec);
    // Logs hold the user's contacts and numbers: keep them to the user.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    if (!fs::is_directory(dir, ec) || ::access(dir.c_str(), W_OK) != 0)
        return;

    fs::path path = dir / (programName() + ".log");
    log4cxx::helpers::Pool pool;
    auto layout = std::make_shared<log4cxx::PatternLayout>(kLayout);
    auto rolling = std::make_shared<log4cxx::rolling::FixedWindowRollingPolicy>();
    rolling->setMinIndex(1);
    rolling->setMaxIndex(kLogBackups);
    rolling->setFileNamePattern(path.string() + ".%i");
    rolling->activateOptions(pool);
    auto trigger = std::make_shared<log4cxx::rolling::SizeBasedTriggeringPolicy>();
    trigger->setMaxFileSize(kMaxLogFileBytes);
    auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
    appender->setName("fennic.file");
    appender->setLayout(layout);
    appender->setFile(path.string());
    appender->setAppend(true);
    appender->setRollingPolicy(rolling);
    appender->setTriggeringPolicy(trigger);
    appender->activateOptions(pool);

    // Build once what formatting a line needs, so that those pieces exist
    // before the exit handler below is registered and outlive it.
    {
        log4cxx::MDC function(detail::kFunctionKey, "");
        auto event = std::make_shared<log4cxx::spi::LoggingEvent>(
            "fenniclogger", levels[FennicLogLevel_Info], "",
            log4cxx::spi::LocationInfo("", "", "", 0));
        log4cxx::LogString formatted;
        layout->format(formatted, event, pool);
    }

    root->addAppender(appender);
    file = appender;
    filePath = path;
}

Library& library() {
    static Library* lib = [] {
        auto* created = new Library;
        created->configure();
        std::atexit([] { library().closed.store(true, std::memory_order_release); });
        return created;
    }();
    return *lib;
}

const LoggerPtr* enabledLogger(FennicLogger* handle, FennicLogLevel level) {
    Library& lib = library();
    if (lib.closed.load(std::memory_order_acquire))
        return nullptr;
    const LoggerPtr& logger = handle ? handle->logger : lib.root;
    return logger->isEnabledFor(lib.level(level)) ? &logger : nullptr;
}

void writeLine(const LoggerPtr& logger, FennicLogLevel level, const char* file, int line,
               const char* function, const std::string& text) {
    const char* where = file ? file : "";
    const char* what = function ? function : "";
    log4cxx::MDC scoped(detail::kFunctionKey, what);
    logger->forcedLogLS(library().level(level), text,
                        log4cxx::spi::LocationInfo(where, where, what, line));
}

} // namespace

namespace detail {

FennicLogLevel levelFromLog4cxx(const log4cxx::LevelPtr& level) {
    int value = level ? level->toInt() : log4cxx::Level::INFO_INT;
    if (value >= log4cxx::Level::FATAL_INT)
        return FennicLogLevel_Fatal;
    if (value >= log4cxx::Level::ERROR_INT)
        return FennicLogLevel_Error;
    if (value >= log4cxx::Level::WARN_INT)
        return FennicLogLevel_Warning;
    if (value >= log4cxx::Level::INFO_INT)
        return FennicLogLevel_Info;
    if (value >= log4cxx::Level::DEBUG_INT)
        return FennicLogLevel_Debug;
    return FennicLogLevel_Trace;
}

CaptureAppender& captureAppender() {
    return *library().capture;
}

} // namespace detail

void reconfigure() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    lib.configure();
}

void setLevel(const std::string& loggerName, FennicLogLevel level) {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    lib.setLevel(loggerName, level);
}

std::filesystem::path logFilePath() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    return lib.filePath;
}

std::filesystem::path configFilePath() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    return lib.configPath;
}

} // namespace fenniclogger

using fenniclogger::enabledLogger;
using fenniclogger::library;

extern "C" FennicLogger* FennicLogger_getLogger(const char* name) {
    try {
        auto& lib = library();
        if (!name || !*name)
            return &lib.rootHandle;
        std::lock_guard lock(lib.mutex);
        auto& handle = lib.handles[name];
        if (!handle)
            handle.reset(new FennicLogger{lib.repository->getLogger(name)});
        return handle.get();
    } catch (...) {
        return nullptr; // a null handle logs through the root logger
    }
}

namespace {

// Writes the text that `makeText` builds, built only when the line passes
// the logger's level. Logging never throws at its caller.
template <class MakeText>
void logIfEnabled(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
                  const char* function, MakeText makeText) noexcept {
    try {
        if (const log4cxx::LoggerPtr* target = enabledLogger(logger, level))
            fenniclogger::writeLine(*target, level, file, line, function, makeText());
    } catch (...) {
    }
}

std::string formatText(const char* format, va_list args) {
    if (!format)
        return {};
    va_list again;
    va_copy(again, args);
    char buffer[512];
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string text;
    if (length < 0) {
        text = std::string("(unformattable) ") + format;
    } else if (static_cast<std::size_t>(length) < sizeof buffer) {
        text.assign(buffer, static_cast<std::size_t>(length));
    } else {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

} // namespace

extern "C" void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
                          const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logIfEnabled(logger, level, file, line, function, [&] { return formatText(format, args); });
    va_end(args);
}

void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
               const char* function, const std::string& message) {
    logIfEnabled(logger, level, file, line, function,
                 [&]() -> const std::string& { return message; });
}

void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file, int line,
               const char* function, const std::wstring& message) {
    logIfEnabled(logger, level, file, line, function, [&] { return compat::wideToUtf8(message); });
}

extern "C" bool FennicLog_isLogLevel(FennicLogger* logger, FennicLogLevel level) {
    try {
        return enabledLogger(logger, level) != nullptr;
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
