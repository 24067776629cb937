// OstwickFeatureSetListener: hears the outcome of the plugin's requests to
// start and stop feature set 1200 (the presence and IM adapter) and logs it.
#pragma once

#include <FennicUnified/FeatureSet.h>

#include <memory>
#include <string>

class OstwickPlugin;

class OstwickFeatureSetListener : public FennicUnified::FeatureSetLifecycleCallback,
                                  public std::enable_shared_from_this<OstwickFeatureSetListener> {
public:
    // The plugin is kept but not used by the handlers.
    explicit OstwickFeatureSetListener(OstwickPlugin* plugin);
    ~OstwickFeatureSetListener() override;

    std::string getInterfaceName() override;
    void OnFeatureSetsStarted(std::shared_ptr<FennicUnified::FeatureSetIds> ids) override;
    void OnFeatureSetsStartFailed(std::shared_ptr<FennicUnified::FeatureSetIds> requested,
                                  std::shared_ptr<FennicUnified::FeatureSetIds> failed) override;
    void OnFeatureSetsStopped(std::shared_ptr<FennicUnified::FeatureSetIds> ids) override;

private:
    OstwickPlugin* plugin_;
};
