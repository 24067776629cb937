// NemraExtensionProvider: the click-to-call extension provider that runs
// inside the client. Started with the plugin's facade, it serves call
// requests from its own thread until it is stopped. While it runs, other
// processes reach it as a COM local server by its ProgID, with the
// interfaces IPhone and IClickToCallLogger (NemraExtensionProviderLib.comdesc
// beside this header describes them for the interface generator).
#pragma once

#include <nemra/Click2XPluginFacade.h>

#include <string>
#include <vector>

namespace FennicUnified {
class ServiceFactory;
}

#define NEMRA_API __attribute__((visibility("default")))

// The ProgID the provider's class is registered under, for the user, while
// the provider runs.
inline constexpr const wchar_t* kNemraExtensionProviderProgId =
    L"Korvane.Uc.NemraExtensionProvider.LocalServer.NemraExtensionProvider";

// Starts the provider with the facade, which it borrows until the stop, and
// offers its class object to other processes. False when the facade is
// missing, answers another version, the class object cannot be offered, or
// the provider already runs.
NEMRA_API bool StartNemraExtensionProvider(FennicUnified::ServiceFactory* serviceFactory,
                                           Click2XPluginFacade* facade);
// Stops the provider: its class object is withdrawn, requests not yet served
// are dropped, and the facade is not called any more once this returns.
// Objects other processes still hold refuse requests from then on. Does
// nothing when it is not running.
NEMRA_API void StopNemraExtensionProvider();

namespace nemra {

// Requests as the provider's COM server receives them; each is served on
// the provider's thread. False when the provider is not running.
NEMRA_API bool requestCall(const std::string& number);
NEMRA_API bool requestConference(const std::vector<std::string>& numbers);
NEMRA_API bool isRunning();
// Waits until every request made so far has been served (or dropped).
NEMRA_API void drain();

} // namespace nemra
