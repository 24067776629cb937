// HostSense.h - the hosted desktop's environment detection, as far as the
// settings agent calls it: which kind of machine the program runs on. A
// plain C interface.
#ifndef HOSTSENSE_H
#define HOSTSENSE_H

#if defined(_WIN32)
#if defined(HOSTSENSE_BUILDING)
#define HOSTSENSE_API __declspec(dllexport)
#else
#define HOSTSENSE_API __declspec(dllimport)
#endif
#else
#define HOSTSENSE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// 0 the environment is unknown, 1 a workstation, 2 a hosted virtual desktop.
HOSTSENSE_API int GetEnvironment(void);

#ifdef __cplusplus
}
#endif

#endif // HOSTSENSE_H
