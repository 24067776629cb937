// DovrelConnection.cpp - the observers' list and the notifications.
#include "DovrelConnection.h"

#include "DovrelObserverSafe.h"

#include "IntegrationLog.h"

namespace {

// The observer to call, or null (with the error line) when `entry` is to be
// passed over: a null entry, or in safe mode one that is not safe.
DovrelObserver* callable(DovrelObserver* entry, bool safe) {
    // A null pointer passed to _addDovrelObserver stays in the list, so this error line repeats on
    // every notification until the list is rebuilt.
    if (!entry) {
        LOG4CXX_ERROR(integrationLogger(), "Oberserver is NULL");
        return nullptr;
    }
    // In safe mode an observer that is a plain DovrelObserver is skipped here. This is what makes
    // the downcast in notifyObserversTarnelStatusUpdated non-null.
    if (safe && !dynamic_cast<DovrelObserverSafe*>(entry)) {
        LOG4CXX_ERROR(integrationLogger(),
                      "Observer is not a DovrelObserverSafe in safe mode; not called");
        return nullptr;
    }
    return entry;
}

} // namespace

// There is no duplicate or null check. Each call adds one entry, so registering an observer twice
// makes it run twice per notification.
int DovrelConnection::_addDovrelObserver(DovrelObserver* observer) {
    LOG4CXX_DEBUG(integrationLogger(), "Adding DovrelObserver");
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
    return 0;
}

void DovrelConnection::setSafe() {
    std::lock_guard lock(mutex_);
    // The flag is one-way: nothing here resets it.
    safe_ = true;
}

bool DovrelConnection::isSafe() const {
    std::lock_guard lock(mutex_);
    return safe_;
}

void DovrelConnection::forEachObserver(
    const std::function<void(DovrelObserver*, bool safe)>& call) const {
    // Observers added while this loop runs are left out of this round. They are called from the
    // next notification on.
    std::vector<DovrelObserver*> observers;
    bool safe;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
        // The flag is read under the same lock as the list, so a setSafe that runs mid-round
        // cannot mix modes within one notification.
        safe = safe_;
    }
    for (DovrelObserver* entry : observers)
        if (DovrelObserver* o = callable(entry, safe))
            call(o, safe);
}

void DovrelConnection::notifyObserversCommunicationStreamAvailabilityChange(bool available) {
    LOG4CXX_DEBUG(integrationLogger(), "notifyObserversCommunicationStreamAvailabilityChange("
                                          << (available ? 1 : 0) << ")");
    forEachObserver(
        [&](DovrelObserver* o, bool) { o->communicationStreamAvailabilityChange(available); });
}

// The strings are taken by value, so the lambda's by-reference capture and the c_str pointers stay
// valid for every observer call in the round.
void DovrelConnection::notifyObserversTarnelStatusUpdated(bool connected, std::string deviceName,
                                                          std::string directoryNumber) {
    LOG4CXX_DEBUG(integrationLogger(), "notifyObserversTarnelStatusUpdated("
                                          << (connected ? 1 : 0) << ", " << deviceName << ", "
                                          << directoryNumber << ")");
    forEachObserver([&](DovrelObserver* o, bool safe) {
        if (safe) {
            LOG4CXX_DEBUG(integrationLogger(), "Calling safe observer method.");
            // The pointer comes from callable with safe set, so the cast has already succeeded
            // once and cannot yield null here.
            dynamic_cast<DovrelObserverSafe*>(o)->tarnelStatusUpdated(
                connected, deviceName.c_str(), directoryNumber.c_str());
        } else {
            o->tarnelStatusUpdated(connected, deviceName, directoryNumber);
        }
    });
}

void DovrelConnection::notifyOnSrtpInfoRequired() {
    LOG4CXX_INFO(integrationLogger(), "notifyOnSrtpInfoRequired");
    // This notification has no safe-only variant, so the flag is ignored and both modes make the
    // same call.
    forEachObserver([](DovrelObserver* o, bool) { o->onSrtpInfoRequired(); });
}

void DovrelConnection::notifyOnLSCRequired() {
    LOG4CXX_INFO(integrationLogger(), "notifyOnLSCRequired");
    forEachObserver([](DovrelObserver* o, bool) { o->onLSCRequired(); });
}

void DovrelConnection::notifyCertificatesRequired() {
    LOG4CXX_INFO(integrationLogger(), "notifyCertificatesRequired");
    forEachObserver([](DovrelObserver* o, bool) {
        LOG4CXX_DEBUG(integrationLogger(), "Checking Certificates Function");
        o->certificatesRequired();
    });
}
