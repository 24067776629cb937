// A logger for the fuzz targets: every level is on, so each line is built, and nothing is written.
#include <FennicLogger.h>

struct FennicLogger {};

extern "C" FennicLogger* FennicLogger_getLogger(const char*) {
    static FennicLogger logger;
    return &logger;
}

extern "C" bool FennicLog_isLogLevel(FennicLogger*, FennicLogLevel) {
    return true;
}

void FennicLog(FennicLogger*, FennicLogLevel, const char*, int, const char*, const std::string&) {}
