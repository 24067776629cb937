// ProtobufLog.h - sends the protobuf runtime's own log lines into a module's
// logger instead of the standard error stream.
//
// The runtime reports, for instance, a text field that does not hold UTF-8
// (the thin client's texts are 8-bit bytes of the sender's code page and
// pass unchanged) and a parse that misses a required field. Its lines name
// message types and fields, never their contents.
//
// The runtime keeps one handler per process: call routeProtobufLog once,
// while the module starts and before messages are parsed on other threads.
#ifndef VIRTUALDESKTOP_PROTOBUFLOG_H
#define VIRTUALDESKTOP_PROTOBUFLOG_H

#include <google/protobuf/stubs/logging.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <string>

namespace dovrel {

namespace protobuf_log_detail {

inline log4cxx::LoggerPtr& target() {
    static log4cxx::LoggerPtr logger;
    return logger;
}

inline void handler(google::protobuf::LogLevel level, const char* file, int line,
                    const std::string& message) {
    const log4cxx::LoggerPtr& logger = target();
    if (!logger)
        return;
    log4cxx::LevelPtr to = log4cxx::Level::getError();
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        to = log4cxx::Level::getInfo();
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        to = log4cxx::Level::getWarn();
        break;
    case google::protobuf::LOGLEVEL_FATAL:
        to = log4cxx::Level::getFatal();
        break;
    default:
        break;
    }
    if (logger->isEnabledFor(to))
        logger->forcedLog(to, "protobuf: " + message,
                          log4cxx::spi::LocationInfo(file, file, "protobuf", line));
}

} // namespace protobuf_log_detail

// From now on the runtime's lines go to `logger` (the module's logger).
inline void routeProtobufLog(const log4cxx::LoggerPtr& logger) {
    protobuf_log_detail::target() = logger;
    google::protobuf::SetLogHandler(&protobuf_log_detail::handler);
}

} // namespace dovrel

#endif // VIRTUALDESKTOP_PROTOBUFLOG_H
