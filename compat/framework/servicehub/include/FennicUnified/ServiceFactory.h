// FennicUnified::ServiceFactory: the object the plugin runtime hands plugins
// under the name "PellumServiceFactory"; services are found by the run-time
// type name of their class.
#pragma once

#include <FennicUnified/UnifiedFactory.h>

#include <memory>
#include <string>
#include <typeinfo>

namespace FennicUnified {

class ServiceFactory {
public:
    // The process's one factory, with every service of the framework.
    static ServiceFactory* getInstance();

    virtual ~ServiceFactory();
    // The service registered under the type name, or an empty pointer.
    virtual std::shared_ptr<UnifiedService> getService(const std::string& typeName) = 0;

    // The service of class T, or an empty pointer when there is none or it is
    // of another class.
    template <class T> std::shared_ptr<T> getServiceByType() {
        return std::dynamic_pointer_cast<T>(getService(typeid(T).name()));
    }
};

class ServiceFactoryImpl : public ServiceFactory {
public:
    explicit ServiceFactoryImpl(std::shared_ptr<UnifiedFactory> factory);
    std::shared_ptr<UnifiedService> getService(const std::string& typeName) override;
    std::shared_ptr<UnifiedFactory> getUnifiedFactory();

private:
    std::shared_ptr<UnifiedFactory> factory_;
};

// The client's configuration file ("key = value" lines) in the framework's
// configuration folder, read once when the factory is made; its values are
// the configuration's last resort.
inline constexpr char kClientConfigurationFile[] = "client-config.txt";
std::string clientConfigurationFile();

} // namespace FennicUnified

// Plain exports, for modules that reach the framework by name: the factory
// (a FennicUnified::ServiceFactory*) and the services' records as text, one
// line per record; the answer is the full length, and at most size - 1 bytes
// and a terminating zero are copied.
extern "C" void* PellumServiceFactory_getInstance();
extern "C" int ServiceHub_copyRecords(char* buffer, int size);
// Starts a call through the telephony service (the runtime's calls for a
// selection).
extern "C" bool ServiceHub_startCall(const char* number, int withVideo);
// The contact service's search for the typed text: "<jid>\t<name>\n" per
// contact found, copied as ServiceHub_copyRecords copies.
extern "C" int ServiceHub_searchContacts(const char* text, char* buffer, int size);
// Invites the address to the meeting in progress; false without one.
extern "C" bool ServiceHub_inviteToMeeting(const char* address);
