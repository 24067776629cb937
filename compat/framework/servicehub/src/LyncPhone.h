// The simulated Lync as the phone of the framework's telephony service:
// the calls the service places ring out there, and the calls there (an
// incoming one from a contact, say) are the service's calls.
#pragma once

#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>

#include <memory>

namespace FennicUnified {

// Makes the simulated Lync the service's phone line. Its reports reach the
// service on the factory's services dispatcher, in order, as the framework
// hears of its calls on its own thread.
void attachSimulatedLyncPhone(const std::shared_ptr<TelephonyService>& telephony,
                              const std::weak_ptr<UnifiedFactory>& factory);

} // namespace FennicUnified
