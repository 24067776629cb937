// The settings agent's one logger, "dovrel_settings": every source file of
// the agent logs to it (the start-up configures it), with the source
// location of each line.
#pragma once

#include <log4cxx/logger.h>

namespace dovrelsettings {

inline const log4cxx::LoggerPtr& agentLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("dovrel_settings");
    return logger;
}

} // namespace dovrelsettings
