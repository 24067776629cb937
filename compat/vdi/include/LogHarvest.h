// LogHarvest.h - the hosted desktop's log-collection component, as far as
// the settings agent calls it: asking for the thin client's log level to be
// set. A plain C interface.
#ifndef LOGHARVEST_H
#define LOGHARVEST_H

#if defined(_WIN32)
#if defined(LOGHARVEST_BUILDING)
#define LOGHARVEST_API __declspec(dllexport)
#else
#define LOGHARVEST_API __declspec(dllimport)
#endif
#else
#define LOGHARVEST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// How a request ended: 2 the level was set on the thin client, 3 setting it
// failed.
typedef int Status;
typedef void (*SetLogLevelCallback)(Status status);

// Asks for the thin client's log level `level`, waiting at most
// `timeoutMs` milliseconds for it; `callback` (when not null) hears how it
// ended, once, before the call returns. Returns 0 when the request was
// made.
LOGHARVEST_API int SetLogLevelEx(int level, SetLogLevelCallback callback, int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif // LOGHARVEST_H
