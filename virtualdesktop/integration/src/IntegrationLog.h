// IntegrationLog.h - the integration library's one logger,
// "DovrelCIntegration". The library writes to it and sets its level on the
// client's request; the client process configures log4cxx (appenders,
// layouts), never the library.
#ifndef INTEGRATION_LOG_H
#define INTEGRATION_LOG_H

#include <log4cxx/logger.h>

inline const log4cxx::LoggerPtr& integrationLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DovrelCIntegration");
    return logger;
}

#endif // INTEGRATION_LOG_H
