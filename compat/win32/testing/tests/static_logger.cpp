#include "static_logger.h"

#include <FennicLogger.h>

namespace {

FennicLogger* const s_logger = FennicLogger_getLogger("TestMachine");

} // namespace

void logThroughStaticLogger(const char* text) {
    FennicLog(s_logger, FennicLogLevel_Info, __FILE__, __LINE__, __func__, "%s", text);
}
