// Feature sets: the units of function that service plug-ins register with the
// framework and that the system service starts and stops by id.
#pragma once

#include <FennicUnified/UnifiedService.h>

#include <memory>
#include <vector>

namespace FennicUnified {

using FeatureSetIds = std::vector<unsigned int>;

// What the framework keeps in its feature-set registry.
class FeatureSet {
public:
    virtual ~FeatureSet();
};

// The lifecycle side of a feature set.
class FeatureSetAdapter {
public:
    virtual void StartFeatureSet(int type, std::shared_ptr<UnifiedCallback> callback) = 0;
    virtual void StopFeatureSet(int type, std::shared_ptr<UnifiedCallback> callback) = 0;
    virtual void Destroy() = 0;
    virtual bool IsFeatureSetStarted(int type) = 0;
    virtual bool IsFeatureSetProvisioned(int type) = 0;
    virtual std::vector<int> GetFeatureSetDependencies(int type) = 0;
    virtual ~FeatureSetAdapter();
};

// Hears the outcome of a start or stop request, on a framework thread.
class FeatureSetLifecycleCallback : public UnifiedCallback {
public:
    virtual void OnFeatureSetsStarted(std::shared_ptr<FeatureSetIds> ids) = 0;
    // The ids asked for, and those among them that could not be started.
    virtual void OnFeatureSetsStartFailed(std::shared_ptr<FeatureSetIds> requested,
                                          std::shared_ptr<FeatureSetIds> failed) = 0;
    virtual void OnFeatureSetsStopped(std::shared_ptr<FeatureSetIds> ids) = 0;
};

// Starts and stops feature sets by id. Requests return at once; the feature
// sets are started on the services dispatcher, which then tells the callback
// (also for an empty list).
class FeatureSetController {
public:
    virtual ~FeatureSetController();
    virtual void startFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                                  std::shared_ptr<FeatureSetIds> ids) = 0;
    virtual void stopFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                                 std::shared_ptr<FeatureSetIds> ids) = 0;
    // Ids started and not stopped since, in the order they started.
    virtual FeatureSetIds startedFeatureSets() const = 0;
};

} // namespace FennicUnified
