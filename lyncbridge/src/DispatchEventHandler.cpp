// The logger of the bridge's COM event sinks.
#include "DispatchEventHandler.h"

namespace LyncBridge {

namespace {
FennicLogger* const s_dispatchLogger = FennicLogger_getLogger("DispatchEventHandler");
}

FennicLogger* dispatchEventHandlerLogger() {
    return s_dispatchLogger;
}

} // namespace LyncBridge
