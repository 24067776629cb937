// Internet Explorer's context-menu entries for click-to-call.
#include "Click2CallLifecycleManager.h"

void Click2CallLifecycleManager::CreateClick2CallIERegistrySettings() {}
