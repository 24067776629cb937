// The conversation windows that the simulated client opens.
#include "Simulator.h"

namespace lyncsim {

void startConversationWindow(int) {
    // Windows come with the messaging layer.
}

}  // namespace lyncsim
