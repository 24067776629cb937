// FennicUnified::UnifiedFactory: the framework's registry of services and
// feature sets, by run-time type name (and feature sets also by id), with the
// services dispatcher.
#pragma once

#include <FennicUnified/FeatureSet.h>
#include <FennicUnified/ServicesDispatcher.h>
#include <FennicUnified/UnifiedService.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeinfo>

namespace FennicUnified {

class UnifiedFactory;
// The export of a service plug-in.
typedef void (*InjectServicePluginFunction)(std::shared_ptr<UnifiedFactory> factory);

class UnifiedFactory : public std::enable_shared_from_this<UnifiedFactory> {
public:
    UnifiedFactory();
    virtual ~UnifiedFactory();

    // Services. A name absent from the registry is tried once with
    // loadService; then the registry is asked again.
    void registerService(const std::string& typeName, std::shared_ptr<UnifiedService> service);
    std::shared_ptr<UnifiedService> getService(const std::string& typeName);
    template <class T> std::shared_ptr<T> getServiceByType() {
        return std::dynamic_pointer_cast<T>(getService(typeid(T).name()));
    }
    // Service plug-ins are not loaded by name here: answers false.
    virtual bool loadService(const std::string& typeName);

    // Feature sets; a new entry under a key replaces the earlier one.
    void registerFeatureSet(const std::string& typeName, std::shared_ptr<FeatureSet> featureSet);
    void registerFeatureSet(unsigned int id, std::shared_ptr<FeatureSet> featureSet);
    std::shared_ptr<FeatureSet> getFeatureSet(const std::string& typeName);
    std::shared_ptr<FeatureSet> getFeatureSet(unsigned int id);
    template <class T> std::shared_ptr<T> getFeatureSetByType() {
        return std::dynamic_pointer_cast<T>(getFeatureSet(typeid(T).name()));
    }
    virtual bool loadFeatureSet(const std::string& typeName);

    std::shared_ptr<ServicesDispatcher> getServicesDispatcher();

    // Loads a service plug-in and hands this factory to its plain export
    // (InjectIMPOstwick and the like), which registers what it provides. The
    // library stays loaded. False when the library or the export is missing.
    bool loadServicePlugin(const std::wstring& library, const char* exportName);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<UnifiedService>> services_;
    std::set<std::string> triedServices_;
    std::map<std::string, std::shared_ptr<FeatureSet>> featureSetsByName_;
    std::map<unsigned int, std::shared_ptr<FeatureSet>> featureSetsById_;
    std::set<std::string> triedFeatureSets_;
    std::shared_ptr<ServicesDispatcher> dispatcher_;
};

} // namespace FennicUnified
