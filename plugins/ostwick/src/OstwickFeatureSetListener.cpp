// The feature-set listener: it only logs what the system service reports.
#include "OstwickFeatureSetListener.h"

#include "PluginLog.h"

namespace {

FennicLogger* const s_listenerLogger = FennicLogger_getLogger("OstwickFeatureSetListener");
const char kListenerSource[] = "src\\OstwickFeatureSetListener";

#define LISTENER_DEBUG(function, text)                                                             \
    PLUGIN_LOG(s_listenerLogger, FennicLogLevel_Debug, kListenerSource, function, text)

} // namespace

OstwickFeatureSetListener::OstwickFeatureSetListener(OstwickPlugin* plugin) : plugin_(plugin) {
    LISTENER_DEBUG("OstwickFeatureSetListener::OstwickFeatureSetListener",
                   "OstwickFeatureSetListener constructor...");
}

OstwickFeatureSetListener::~OstwickFeatureSetListener() {
    LISTENER_DEBUG("OstwickFeatureSetListener::~OstwickFeatureSetListener",
                   "OstwickFeatureSetListener destructor...");
}

std::string OstwickFeatureSetListener::getInterfaceName() {
    return "FeatureSetLifecycleCallback";
}

void OstwickFeatureSetListener::OnFeatureSetsStarted(
    std::shared_ptr<FennicUnified::FeatureSetIds>) {
    LISTENER_DEBUG("OstwickFeatureSetListener::OnFeatureSetsStarted", "On feature sets started.");
}

void OstwickFeatureSetListener::OnFeatureSetsStartFailed(
    std::shared_ptr<FennicUnified::FeatureSetIds>, std::shared_ptr<FennicUnified::FeatureSetIds>) {
    LISTENER_DEBUG("OstwickFeatureSetListener::OnFeatureSetsStartFailed",
                   "On feature sets start failed.");
}

void OstwickFeatureSetListener::OnFeatureSetsStopped(
    std::shared_ptr<FennicUnified::FeatureSetIds>) {
    LISTENER_DEBUG("OstwickFeatureSetListener::OnFeatureSetsStopped", "On feature sets stopped.");
}
