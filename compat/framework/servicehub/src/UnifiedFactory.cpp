// The framework's registry, the service factory and the feature-set
// controller that starts feature sets on the services dispatcher.
#include <FennicUnified/BusinessObjects.h>
#include <FennicUnified/IMPresenceFeatureSet.h>
#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>

#include "LyncPhone.h"
#include "ServiceHubLog.h"

#include <FennicLogger.h>

#include <torvicoreutils/FileUtils.h>
#include <torvicoreutils/StringConversion.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace FennicUnified {
namespace {

FennicLogger* logger() {
    static FennicLogger* l = FennicLogger_getLogger("fennic-unified.ServiceHub");
    return l;
}

#define FACTORY_LOG(level, function, text)                                                         \
    SERVICEHUB_LOG(logger(), level, "src\\UnifiedFactory", function, text)

// Joins the ids with commas and no spaces, so {3, 7, 12} becomes "3,7,12" and an empty list gives
// an empty string; it only builds the text that request() records.
std::string idsText(const FeatureSetIds& ids) {
    std::ostringstream text;
    for (size_t i = 0; i < ids.size(); ++i)
        text << (i ? "," : "") << ids[i];
    return text.str();
}

// Starts or stops the feature sets of one request, then tells the listener.
class FeatureSetRequest : public fennic::Task {
public:
    // A null id list is replaced by an empty one, so execute() can loop over it and the listener
    // is never handed a null list.
    FeatureSetRequest(std::weak_ptr<UnifiedFactory> factory,
                      std::shared_ptr<FeatureSetLifecycleCallback> listener,
                      std::shared_ptr<FeatureSetIds> ids, bool start,
                      std::function<void(unsigned, bool)> note)
        : factory_(std::move(factory)), listener_(std::move(listener)),
          ids_(ids ? std::move(ids) : std::make_shared<FeatureSetIds>()), start_(start),
          note_(std::move(note)) {}

    // Runs on the dispatcher, on its worker or inside runPending(). Every id without an adapter
    // counts as failed. For example, a start of {1, 2} where only 1 is registered starts 1,
    // records it through note_, and then reports OnFeatureSetsStartFailed with ids {1, 2} and
    // failed {2}.
    void execute() override {
        auto factory = factory_.lock();
        auto failed = std::make_shared<FeatureSetIds>();
        auto done = std::make_shared<FeatureSetIds>();
        for (unsigned id : *ids_) {
            // A null adapter covers three cases: the factory is already gone, the id was never
            // registered by number, or the registered feature set is not a FeatureSetAdapter.
            auto adapter =
                factory ? std::dynamic_pointer_cast<FeatureSetAdapter>(factory->getFeatureSet(id))
                        : nullptr;
            if (!adapter) {
                failed->push_back(id);
                continue;
            }
            if (start_)
                adapter->StartFeatureSet(int(id), listener_);
            else
                adapter->StopFeatureSet(int(id), listener_);
            done->push_back(id);
            // Updates the controller's started list once for each id it starts or stops.
            note_(id, start_);
        }
        // Without a listener the outcome is kept only in the controller's started list.
        if (!listener_)
            return;
        // A stop reports the whole list as stopped even when some ids had no adapter. A start
        // reports success only when no id failed.
        if (!start_)
            listener_->OnFeatureSetsStopped(ids_);
        else if (failed->empty())
            listener_->OnFeatureSetsStarted(ids_);
        else
            listener_->OnFeatureSetsStartFailed(ids_, failed);
    }

private:
    std::weak_ptr<UnifiedFactory> factory_;
    std::shared_ptr<FeatureSetLifecycleCallback> listener_;
    std::shared_ptr<FeatureSetIds> ids_;
    bool start_;
    std::function<void(unsigned, bool)> note_;
};

// Both start and stop go through request(), which queues one FeatureSetRequest on the factory's
// dispatcher. Requests therefore run one at a time in the order they arrive. started_ is written
// from the dispatcher's thread and read from the caller's, which is why both sides take mutex_.
class FeatureSetControllerImpl : public FeatureSetController {
public:
    explicit FeatureSetControllerImpl(std::weak_ptr<UnifiedFactory> factory)
        : factory_(std::move(factory)) {}

    void startFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                          std::shared_ptr<FeatureSetIds> ids) override {
        request(std::move(listener), std::move(ids), true);
    }
    void stopFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                         std::shared_ptr<FeatureSetIds> ids) override {
        request(std::move(listener), std::move(ids), false);
    }
    // Returns a copy taken under the lock, so the caller may keep it while tasks go on changing
    // started_.
    FeatureSetIds startedFeatureSets() const override {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    // The call is recorded in ServiceRecords before the factory is checked. If the factory has
    // already gone, the request is still recorded, nothing is queued, and the listener is never
    // called.
    void request(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                 std::shared_ptr<FeatureSetIds> ids, bool start) {
        ServiceRecords::instance().add(std::string("SystemService.") +
                                       (start ? "startFeatureSets" : "stopFeatureSets") +
                                       " ids=" + (ids ? idsText(*ids) : std::string()));
        auto factory = factory_.lock();
        if (!factory)
            return;
        // The id is erased and then appended, so it appears at most once. A start moves it to the
        // end and a stop removes it: with {4, 9}, starting 4 gives {9, 4}, then stopping 9 gives
        // {4}.
        auto note = [this](unsigned id, bool started) {
            std::lock_guard lock(mutex_);
            std::erase(started_, id);
            if (started)
                started_.push_back(id);
        };
        // The task holds the factory only weakly, so a request still in the queue does not keep
        // the factory alive.
        factory->getServicesDispatcher()->enqueue(std::make_shared<FeatureSetRequest>(
            factory_, std::move(listener), std::move(ids), start, note));
    }

    std::weak_ptr<UnifiedFactory> factory_;
    mutable std::mutex mutex_;
    FeatureSetIds started_;
};

} // namespace

UnifiedService::~UnifiedService() = default;
// The business objects' base belongs to the framework's core: the services
// here handle presence objects of service plug-ins.
UnifiedBusinessObject::~UnifiedBusinessObject() = default;
UnifiedCallback::~UnifiedCallback() = default;
std::string UnifiedCallback::getInterfaceName() {
    return "UnifiedCallback";
}
FeatureSet::~FeatureSet() = default;
FeatureSetAdapter::~FeatureSetAdapter() = default;
PresenceFeatureSubset::~PresenceFeatureSubset() = default;
P2PChatFeatureSubset::~P2PChatFeatureSubset() = default;
PrivacyPolicyFeatureSubset::~PrivacyPolicyFeatureSubset() = default;
IMPresenceFeatureSet::~IMPresenceFeatureSet() = default;
FeatureSetController::~FeatureSetController() = default;

// Each factory gets its own dispatcher, and with it its own worker thread, as soon as it is
// constructed.
UnifiedFactory::UnifiedFactory() : dispatcher_(std::make_shared<ServicesDispatcher>()) {}
UnifiedFactory::~UnifiedFactory() = default;

void UnifiedFactory::registerService(const std::string& typeName,
                                     std::shared_ptr<UnifiedService> service) {
    std::lock_guard lock(mutex_);
    services_[typeName] = std::move(service);
}

// The name goes into triedServices_ before loading, so loadService is called at most once per
// name. Every later miss returns null at once. The lock is released while loading, so a loader may
// call registerService. The map is then searched again, because loading reports success only
// through what it registered.
std::shared_ptr<UnifiedService> UnifiedFactory::getService(const std::string& typeName) {
    {
        std::lock_guard lock(mutex_);
        auto found = services_.find(typeName);
        if (found != services_.end())
            return found->second;
        if (!triedServices_.insert(typeName).second)
            return nullptr;
    }
    if (!loadService(typeName))
        return nullptr;
    std::lock_guard lock(mutex_);
    auto found = services_.find(typeName);
    return found == services_.end() ? nullptr : found->second;
}

// Always reports failure after a debug log, so getService can only return services that were
// registered explicitly.
bool UnifiedFactory::loadService(const std::string& typeName) {
    FACTORY_LOG(FennicLogLevel_Debug, "UnifiedFactory::loadService",
                "No service plug-in provides " + typeName);
    return false;
}

// Names and numbers are kept in separate maps. A feature set registered by name is not found by
// number, and registering an existing key replaces the old entry.
void UnifiedFactory::registerFeatureSet(const std::string& typeName,
                                        std::shared_ptr<FeatureSet> featureSet) {
    std::lock_guard lock(mutex_);
    featureSetsByName_[typeName] = std::move(featureSet);
}

void UnifiedFactory::registerFeatureSet(unsigned int id, std::shared_ptr<FeatureSet> featureSet) {
    std::lock_guard lock(mutex_);
    featureSetsById_[id] = std::move(featureSet);
}

std::shared_ptr<FeatureSet> UnifiedFactory::getFeatureSet(const std::string& typeName) {
    {
        std::lock_guard lock(mutex_);
        auto found = featureSetsByName_.find(typeName);
        if (found != featureSetsByName_.end())
            return found->second;
        if (!triedFeatureSets_.insert(typeName).second)
            return nullptr;
    }
    if (!loadFeatureSet(typeName))
        return nullptr;
    std::lock_guard lock(mutex_);
    auto found = featureSetsByName_.find(typeName);
    return found == featureSetsByName_.end() ? nullptr : found->second;
}

// Lookup by number never tries to load anything; an unknown id simply gives null.
std::shared_ptr<FeatureSet> UnifiedFactory::getFeatureSet(unsigned int id) {
    std::lock_guard lock(mutex_);
    auto found = featureSetsById_.find(id);
    return found == featureSetsById_.end() ? nullptr : found->second;
}

bool UnifiedFactory::loadFeatureSet(const std::string& typeName) {
    FACTORY_LOG(FennicLogLevel_Debug, "UnifiedFactory::loadFeatureSet",
                "No service plug-in provides feature set " + typeName);
    return false;
}

std::shared_ptr<ServicesDispatcher> UnifiedFactory::getServicesDispatcher() {
    return dispatcher_;
}

// Loads the library, finds the named export and hands this factory to it. shared_from_this()
// requires the factory to be owned by a std::shared_ptr. The library is released only when the
// export is missing; after a successful inject it stays loaded, since the plug-in's code goes on
// running.
bool UnifiedFactory::loadServicePlugin(const std::wstring& library, const char* exportName) {
    std::string name = TorviCoreUtils::StringConversion::toUtf8(library);
    HMODULE module = LoadLibraryW(library.c_str());
    if (!module) {
        FACTORY_LOG(FennicLogLevel_Info, "UnifiedFactory::loadServicePlugin",
                    "No service plug-in " + name);
        return false;
    }
    auto inject = reinterpret_cast<InjectServicePluginFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, exportName)));
    if (!inject) {
        FACTORY_LOG(FennicLogLevel_Error, "UnifiedFactory::loadServicePlugin",
                    "Failed to load service plug-in " + name + ": no export " + exportName);
        FreeLibrary(module);
        return false;
    }
    inject(shared_from_this());
    FACTORY_LOG(FennicLogLevel_Info, "UnifiedFactory::loadServicePlugin",
                "Loaded service plug-in " + name);
    return true;
}

ServiceFactory::~ServiceFactory() = default;

ServiceFactoryImpl::ServiceFactoryImpl(std::shared_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)) {}

std::shared_ptr<UnifiedService> ServiceFactoryImpl::getService(const std::string& typeName) {
    return factory_->getService(typeName);
}

std::shared_ptr<UnifiedFactory> ServiceFactoryImpl::getUnifiedFactory() {
    return factory_;
}

namespace {
// Services are keyed by typeid(T).name() of the pointer's static type, so a lookup must use the
// same type to find them.
template <class T> void addService(UnifiedFactory& factory, std::shared_ptr<T> service) {
    factory.registerService(typeid(T).name(), std::move(service));
}

// The client's own configuration, "key = value" lines of the configuration
// folder's file, read once: below every other store, as the values an
// administrator's policy or the user may override.
class ConfigFileStore : public ConfigStore {
public:
    // '#' starts a comment anywhere on a line; key and value are trimmed.
    // Null when the file cannot be read.
    static std::shared_ptr<ConfigFileStore> read(const std::string& path) {
        std::ifstream in;
        TorviCoreUtils::FstreamUtils::open(in, path, std::ios::in);
        if (!in)
            return nullptr;
        auto store = std::make_shared<ConfigFileStore>();
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            // Everything after the first '#' is dropped, even inside a value: "server = host #
            // main" leaves "server = host".
            line = trimmed(line.substr(0, line.find('#')));
            if (line.empty())
                continue;
            // The line is split at the first '=', so "a = b=c" gives key "a" and value "b=c".
            const size_t equals = line.find('=');
            if (equals == std::string::npos) {
                FACTORY_LOG(FennicLogLevel_Warning, "ConfigFileStore::read",
                            path + ":" + std::to_string(number) + ": not \"key = value\"");
                continue;
            }
            // A repeated key overwrites the earlier value, and text before '=' that is empty after
            // trimming is stored under an empty key. Key and value are decoded from UTF-8 into
            // wide strings.
            store->values_[TorviCoreUtils::StringConversion::fromUtf8(
                trimmed(line.substr(0, equals)))] =
                TorviCoreUtils::StringConversion::fromUtf8(trimmed(line.substr(equals + 1)));
        }
        return store;
    }
    std::string getName() const override { return "ClientConfigurationFile"; }
    int getPriority() const override { return 0; }
    bool retrieveValue(const std::wstring& key, std::wstring& value) const override {
        auto found = values_.find(key);
        if (found == values_.end())
            return false;
        value = found->second;
        return true;
    }

private:
    // Strips spaces, tabs and carriage returns from both ends, so lines from CRLF files compare
    // cleanly: "  key \r" becomes "key". A line made only of blanks gives an empty string.
    static std::string trimmed(const std::string& text) {
        const char* blanks = " \t\r";
        const size_t first = text.find_first_not_of(blanks);
        if (first == std::string::npos)
            return {};
        return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    }

    std::map<std::wstring, std::wstring> values_;
};
} // namespace

// The configuration folder's path, a '/' and the file's name, with nothing checked for existence
// here.
std::string clientConfigurationFile() {
    return TorviCoreUtils::getConfigDirectory() + "/" + kClientConfigurationFile;
}

// The lambda runs once, on the first call, and C++ makes that initialization thread-safe. The
// configuration file's store is added before the services are registered. The telephony service is
// attached to the simulated phone before it becomes visible through the factory.
ServiceFactory* ServiceFactory::getInstance() {
    // Lives until the process ends: plugins and service plug-ins keep what it
    // hands out without further notice.
    static ServiceFactoryImpl* instance = [] {
        auto unified = std::make_shared<UnifiedFactory>();
        auto controller = std::make_shared<FeatureSetControllerImpl>(unified);
        auto config = std::make_shared<ConfigService>();
        if (auto file = ConfigFileStore::read(clientConfigurationFile()))
            config->addConfigStore(file);
        auto telephony = std::make_shared<TelephonyService>();
        attachSimulatedLyncPhone(telephony, unified);
        addService(*unified, telephony);
        addService(*unified, std::make_shared<SystemService>(controller));
        addService(*unified, config);
        addService(*unified, std::make_shared<ContactService>(unified));
        addService(*unified, std::make_shared<InstantMessageConversationService>(unified));
        addService(*unified, std::make_shared<ConversationService>());
        addService(*unified, std::make_shared<MeetingService>(unified));
        addService(*unified, std::make_shared<PresenceService>(unified));
        unified->registerFeatureSet(typeid(ConfigFeatureSet).name(),
                                    std::make_shared<ConfigFeatureSet>(config));
        return new ServiceFactoryImpl(unified);
    }();
    // The presence and IM adapter joins once the factory exists, so that it may
    // use the factory itself; a nested call finds it loading and goes on.
    static std::atomic<bool> pluginsLoaded{false};
    // exchange() sets the flag before loading, so the plug-in is tried only once, even if loading
    // fails.
    if (!pluginsLoaded.exchange(true))
        instance->getUnifiedFactory()->loadServicePlugin(L"IMPOstwick.dll", "InjectIMPOstwick");
    return instance;
}

} // namespace FennicUnified

namespace {

// Up to size - 1 bytes of the text and a terminating zero; its full length.
int copyText(const std::string& text, char* buffer, int size) {
    // A null buffer or a size of zero or less copies nothing, yet the full length is still
    // returned, so a caller can first ask for the size. With "hello" and size 3, the buffer gets
    // "he" plus the zero and the call returns 5; a result at or above size means the text was cut.
    if (buffer && size > 0) {
        size_t n = std::min(text.size(), size_t(size - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return int(text.size());
}
} // namespace

void* PellumServiceFactory_getInstance() {
    return FennicUnified::ServiceFactory::getInstance();
}

// Returns the full length of the records text, which may exceed what fitted in the buffer.
int ServiceHub_copyRecords(char* buffer, int size) {
    return copyText(FennicUnified::ServiceRecords::instance().text(), buffer, size);
}

// Each match becomes "jid<TAB>name<NEWLINE>". Null text or a missing contact service leaves the
// text empty, so 0 is returned.
int ServiceHub_searchContacts(const char* text, char* buffer, int size) {
    auto contacts = FennicUnified::ServiceFactory::getInstance()
                        ->getServiceByType<FennicUnified::ContactService>();
    std::string found;
    if (contacts && text) {
        for (const auto& contact : contacts->searchContacts(text))
            found += contact->getJid() + "\t" + contact->getDisplayName() + "\n";
    }
    return copyText(found, buffer, size);
}

// A null address returns false before the meeting service is used.
bool ServiceHub_inviteToMeeting(const char* address) {
    auto meetings = FennicUnified::ServiceFactory::getInstance()
                        ->getServiceByType<FennicUnified::MeetingService>();
    return address && meetings && meetings->inviteToMeeting(address);
}

// Any nonzero withVideo asks for video; a null number returns false before telephony is called.
bool ServiceHub_startCall(const char* number, int withVideo) {
    auto telephony = FennicUnified::ServiceFactory::getInstance()
                         ->getServiceByType<FennicUnified::TelephonyService>();
    return number && telephony && telephony->startCall(number, withVideo != 0);
}
