// DovrelObserver.h - what the client in the hosted desktop implements to
// hear from the thin client through the integration library. The client
// registers its observers with addDovrelObserver; the library calls these
// operations on its stream threads, never any other, and never deletes an
// observer.
#ifndef DOVREL_OBSERVER_H
#define DOVREL_OBSERVER_H

#include <string>

class DovrelObserver {
public:
    // The stream to the thin client became available (true) or went away.
    virtual void communicationStreamAvailabilityChange(bool available) = 0;
    // The call-control registration status the thin client reported. The
    // strings are built by the library: sound only when the client uses the
    // library's compiler and run-time library (else see DovrelObserverSafe).
    virtual void tarnelStatusUpdated(bool connected, std::string deviceName,
                                     std::string directoryNumber) = 0;
    // The thin client asks for SRTP data.
    virtual void onSrtpInfoRequired() = 0;
    // The thin client asks for the certificate files.
    virtual void certificatesRequired() = 0;
    // The device has no LSC and the thin client asks for one.
    virtual void onLSCRequired() = 0;
    virtual ~DovrelObserver() {}
};

#endif // DOVREL_OBSERVER_H
