// DovrelObserverSafe.h - the observer of a client that initialises the
// integration library with initializeDovrelCSafe: the status report carries
// character pointers, valid during the call only, instead of std::string, so
// that no object of the library's run-time library crosses into the client.
// In that mode every registered observer must be one of these; the library
// finds this interface from the DovrelObserver pointer by a run-time cast
// and calls only its tarnelStatusUpdated below (the seventh virtual
// operation), never the std::string form.
#ifndef DOVREL_OBSERVER_SAFE_H
#define DOVREL_OBSERVER_SAFE_H

#include "DovrelObserver.h"

class DovrelObserverSafe : public DovrelObserver {
public:
    using DovrelObserver::tarnelStatusUpdated;
    virtual void tarnelStatusUpdated(bool connected, const char* deviceName,
                                     const char* directoryNumber) = 0;
};

#endif // DOVREL_OBSERVER_SAFE_H
