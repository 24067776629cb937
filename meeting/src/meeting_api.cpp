// The meeting API object's accessor, as the class factory reaches it.
#include "class_factory.h"

namespace mtgxml {

// The library does not hold a meeting API object yet: the factory reports
// that it cannot be made.
conIUnknown* MeetingApiObject() {
    return nullptr;
}

} // namespace mtgxml
