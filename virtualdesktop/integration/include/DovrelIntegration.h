// DovrelIntegration.h - the integration library's whole interface: the 31
// C functions (caller pops the arguments) that the unified-communications
// client in the hosted desktop calls to report its state to the thin client
// and to hear from it through its observers.
//
// Order of use: initializeDovrelC (or initializeDovrelCSafe) once, on a
// thread that lives as long as the client (it owns the mutex that tells the
// settings agent the client runs); GetDovrelCHandle; addDovrelObserver for
// each observer; the property and trigger functions whenever the client's
// state changes; ShutdownDovrelC last, never from inside an observer call.
//
// Results are Windows error numbers: 0 done; 6 a null handle, no handle
// object, a failed initialisation, an operation the library does not carry
// out, or an authentication status held for the settings agent; 87 an empty
// address or device name (the kept one is sent again), an unknown log level,
// a null text or a bad length; 24 a path that does not fit.
//
// Texts are zero-terminated 8-bit strings passed on as bytes; the library
// copies every argument before it returns. The functions that take a
// std::string need the client to be built with the library's compiler and
// run-time library; each has a twin ending in "Safe" that takes character
// pointers instead, and initializeDovrelCSafe makes the status reach
// DovrelObserverSafe observers as character pointers.
#ifndef DOVREL_INTEGRATION_H
#define DOVREL_INTEGRATION_H

#include "DovrelObserver.h"

#include <string>

#if defined(_WIN32)
#if defined(DOVRELINTEGRATION_BUILDING)
#define DOVRELINTEGRATION_API __declspec(dllexport)
#else
#define DOVRELINTEGRATION_API __declspec(dllimport)
#endif
#else
#define DOVRELINTEGRATION_API __attribute__((visibility("default")))
#ifndef __cdecl
#define __cdecl
#endif
#endif

// The library's one object per process; opaque to the client.
class CKorvaneUcClientsDovrelCIntegration;
typedef CKorvaneUcClientsDovrelCIntegration* DovrelCHandle;

extern "C" {

// The handle object, made first when there is none (without the mutex).
DOVRELINTEGRATION_API DovrelCHandle __cdecl GetDovrelCHandle(void);
// Creates the mutex "Local\KorvaneDovrelCIntegrationProcessRunning" owned
// by the calling thread and never released, then the handle object when
// there is none: 0 when both streams to the thin client were opened, 6
// when one was not or the mutex could not be made or already existed
// (a second call, or a second client in the session).
DOVRELINTEGRATION_API int __cdecl initializeDovrelC(void);
// initializeDovrelC; once it made the mutex, the status reaches the
// observers as character pointers (DovrelObserverSafe), for this object and
// every later one, and only DovrelObserverSafe observers are called.
DOVRELINTEGRATION_API int __cdecl initializeDovrelCSafe(void);
// Ends the streams and the settings dispatcher and deletes the handle
// object: 0, or 6 when there was none. The mutex stays.
DOVRELINTEGRATION_API int __cdecl ShutdownDovrelC(void);

// Appends an observer (not owned; kept until ShutdownDovrelC).
DOVRELINTEGRATION_API int __cdecl addDovrelObserver(DovrelCHandle handle,
                                                    DovrelObserver* observer);

DOVRELINTEGRATION_API int __cdecl onAddressPropertyChanged(DovrelCHandle handle,
                                                           const char* tftpAddress);
DOVRELINTEGRATION_API int __cdecl onSelectedPhoneDevicePropertyChanged(DovrelCHandle handle,
                                                                       const char* deviceName);
DOVRELINTEGRATION_API int __cdecl onHealthStatusPropertyChanged(DovrelCHandle handle,
                                                                const char* status);
DOVRELINTEGRATION_API int __cdecl onMediaStartOptionPropertyChanged(DovrelCHandle handle,
                                                                    const char* option);
// "DEBUG", "INFO" or "ERROR": also the level of the library's logger.
DOVRELINTEGRATION_API int __cdecl onLogLevelPropertyChanged(DovrelCHandle handle,
                                                            const char* level);
DOVRELINTEGRATION_API int __cdecl onLocalePropertyChanged(DovrelCHandle handle,
                                                          const char* locale);
// A Windows locale identifier; its low 16 bits count.
DOVRELINTEGRATION_API int __cdecl onCurrentLocalePropertyChanged(DovrelCHandle handle,
                                                                 unsigned int lcid);
DOVRELINTEGRATION_API int __cdecl onUcClientStartUp(DovrelCHandle handle, const char* clientName,
                                                    const char* clientVersion);
// 0 when handed to the settings agent, 6 when held until it can be.
DOVRELINTEGRATION_API int __cdecl onUserAuthenticationStatusChanged(DovrelCHandle handle,
                                                                    const char* deviceName,
                                                                    const char* tftpAddress);
DOVRELINTEGRATION_API int __cdecl onVolumeChanged(DovrelCHandle handle, int volumeLevel);
// Not carried out by this library (nothing is kept or sent): always 6.
DOVRELINTEGRATION_API int __cdecl onEmCredentialsAvailable(DovrelCHandle handle,
                                                           const char* userName,
                                                           const char* password,
                                                           const char* tftpAddress);
DOVRELINTEGRATION_API int __cdecl onUCClientIsPreferredHead(DovrelCHandle handle,
                                                            bool preferred);
// The library's folder "<local application data>\Korvane\Unified
// Communications\Virtualisation" into `buffer` (`size` bytes) with its
// terminator: 0, 24 when the folder is not known or does not fit, 87 for a
// null buffer. Needs no handle.
DOVRELINTEGRATION_API int __cdecl getAppDataPath(char* buffer, unsigned int size);
DOVRELINTEGRATION_API int __cdecl triggerTestAudioSound(DovrelCHandle handle);
// Asks the settings agent to open its device menu (`pid` passed on).
DOVRELINTEGRATION_API int __cdecl triggerDovrelSettingsDeviceMenu(DovrelCHandle handle, int pid);
// Whether the stream to the thin client is available now.
DOVRELINTEGRATION_API int __cdecl isSendIStreamAvailable(DovrelCHandle handle, bool* available);

DOVRELINTEGRATION_API int __cdecl onSrtpEvent(DovrelCHandle handle, const std::string& srtpString,
                                              const std::string& srtpKey);
// Lengths in bytes (the texts may hold zero bytes): 87 when negative, or
// non-zero with a null pointer.
DOVRELINTEGRATION_API int __cdecl onSrtpEventSafe(DovrelCHandle handle, const char* srtpString,
                                                  int srtpStringLength, const char* srtpKey,
                                                  int srtpKeyLength);
DOVRELINTEGRATION_API int __cdecl onCertificateEvent(DovrelCHandle handle,
                                                     const std::string& certificate);
DOVRELINTEGRATION_API int __cdecl onCertificateEventSafe(DovrelCHandle handle,
                                                         const char* certificate, int length);
DOVRELINTEGRATION_API int __cdecl onRingtoneChange(DovrelCHandle handle,
                                                   const std::string& ringtone);
DOVRELINTEGRATION_API int __cdecl onRingtoneChangeSafe(DovrelCHandle handle, const char* ringtone);
DOVRELINTEGRATION_API int __cdecl onMuteRingtone(DovrelCHandle handle, const std::string& mute);
DOVRELINTEGRATION_API int __cdecl onMuteRingtoneSafe(DovrelCHandle handle, const char* mute);
DOVRELINTEGRATION_API int __cdecl onDNDStateChange(DovrelCHandle handle,
                                                   const std::string& dndState);
DOVRELINTEGRATION_API int __cdecl onDNDStateChangeSafe(DovrelCHandle handle, const char* dndState);

} // extern "C"

#endif // DOVREL_INTEGRATION_H
