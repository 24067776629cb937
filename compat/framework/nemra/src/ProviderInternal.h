// The provider's parts as its source files share them: the request queue of
// the provider's thread and the class object other processes reach.
#pragma once

#include <nemra/Click2XPluginFacade.h>

#include <windows.h>

#include <functional>

namespace nemra::detail {

// Queues a request for the provider's thread; false when it is not running.
bool post(std::function<void(Click2XPluginFacade*)> request);

// Registers the provider's class for the user under its ProgID and offers
// its class object to other processes. Called on the provider's thread,
// which is in the multithreaded apartment.
HRESULT offerClassObject();
// Takes the class object back; objects already handed out stay usable but
// refuse requests while the provider is stopped.
void withdrawClassObject();

} // namespace nemra::detail
