// A Lync client bridge that cannot start, as when its dispatcher window
// cannot be made: the program copy in apptest-nobridge finds it before the
// real one.
#include <LyncBridge/ILyncModelHandler.h>

#include <stdexcept>

extern "C" LYNCBRIDGE_API LyncBridge::ILyncModelHandler* GetLyncModelHandler() {
    throw std::runtime_error("The bridge's dispatcher window could not be created.");
}
