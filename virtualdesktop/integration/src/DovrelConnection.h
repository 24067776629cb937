// DovrelConnection.h - the client's observers as the integration library
// keeps them, and the notifications it sends them.
//
// Threads: observers are added by the client's threads while notifications
// run on the two stream threads. The list is guarded by one lock, which is
// a leaf: a notification copies the list under it and calls the observers
// without it, so an observer may add observers (it is not called for the
// notification that is running) and a slow observer holds up nobody's
// registration.
#ifndef DOVREL_CONNECTION_H
#define DOVREL_CONNECTION_H

#include "DovrelObserver.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class DovrelConnection {
public:
    DovrelConnection() = default;
    virtual ~DovrelConnection() = default;
    DovrelConnection(const DovrelConnection&) = delete;
    DovrelConnection& operator=(const DovrelConnection&) = delete;

    // Appends `observer` (not owned; null and repeated entries too: a
    // repeated observer is called once per entry). Always 0.
    int _addDovrelObserver(DovrelObserver* observer);

    // Safe mode: the status goes only to DovrelObserverSafe observers, as
    // character pointers. Set after a successful initializeDovrelCSafe and
    // never cleared.
    void setSafe();
    bool isSafe() const;

    // Each calls one operation on every observer in registration order.
    // An entry that is null is passed over with an error line; in safe mode
    // so is an observer that is not a DovrelObserverSafe (such a client
    // promised that every observer is one).
    void notifyObserversCommunicationStreamAvailabilityChange(bool available);
    void notifyObserversTarnelStatusUpdated(bool connected, std::string deviceName,
                                           std::string directoryNumber);
    void notifyOnSrtpInfoRequired();
    void notifyOnLSCRequired();
    void notifyCertificatesRequired();

private:
    // Calls `call` (with the safe flag) for each entry to be called, in
    // order, on a copy of the list taken under the lock, without the lock.
    void forEachObserver(const std::function<void(DovrelObserver*, bool safe)>& call) const;

    std::vector<DovrelObserver*> observers_; // registration order
    bool safe_ = false;
    mutable std::mutex mutex_; // guards both
};

#endif // DOVREL_CONNECTION_H
