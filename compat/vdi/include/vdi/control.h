// Control of the stream component and the log-collection component, and
// the test hooks of compat/vdi: not interfaces of the components. Tests and
// tools use them; product code never does. C and C++; every name starts
// with CompatVdi_. The settings are per process.
//
// The stream component's results are Windows error numbers:
//   CreateStream  ERROR_INVALID_PARAMETER (87): null out-pointer, a name that
//                 is empty or longer than the component takes (80 bytes
//                 once every byte other than A-Z a-z 0-9 - _ counts three),
//                 a side other than 0 or 1;
//                 ERROR_ALREADY_EXISTS (183): a process of the user has the
//                 stream open already (this one included);
//                 ERROR_PATH_NOT_FOUND (3): no per-user runtime folder, or
//                 its socket could not be made;
//                 ERROR_NOT_ENOUGH_MEMORY (8): no thread for the stream.
//   send          ERROR_INVALID_PARAMETER (87): null data with a length, or
//                 a block above 1 MiB (1,048,576 bytes);
//                 ERROR_BROKEN_PIPE (109): no thin client connected, or the
//                 connection failed while sending (it is then dropped);
//                 ERROR_TIMEOUT (1460): the far end took no byte of the block
//                 within the send time-out (the connection stays; a block
//                 cut off by the time-out drops it).
#pragma once

#include <win32/types.h>

#define VDI_API EXTERN_C __attribute__((visibility("default")))

// How long a send may wait for the far end (and for other senders on the
// same stream) before it fails: 5000 ms unless set; 0 restores that.
VDI_API void CompatVdi_SetSendTimeout(DWORD milliseconds);

// Holds every send on the stream `name` of this process at its start, before
// it touches the stream, until CompatVdi_ReleaseSends(): a send in flight for
// as long as a test needs. Sends held for another stream go on.
VDI_API void CompatVdi_HoldSends(const char* name);
// Lets the held sends go on; none is held from now on.
VDI_API void CompatVdi_ReleaseSends(void);
// How many sends are held now.
VDI_API int CompatVdi_HeldSends(void);

// The path of the socket through which the thin client reaches the stream
// `name` (whether or not it is open now). Returns the path's length, 0 when
// there is none (no runtime folder, or an invalid name); the path is cut
// to fit `size` and always terminated.
VDI_API int CompatVdi_StreamSocketPath(const char* name, char* buffer, int size);

// --- The log-collection component (LogHarvest) -------------------------------

// The status SetLogLevelEx answers with from now on: 2 (level set, the
// default) or 3 (failed); any other value is passed on as it is.
VDI_API void CompatVdi_SetLogLevelAnswer(int status);
// How many SetLogLevelEx requests this process made, and the level and
// time-out of the last one (0 before any).
VDI_API int CompatVdi_LogLevelRequests(int* lastLevel, int* lastTimeoutMs);

// --- The environment detection (HostSense) -----------------------------------

// The kind of machine GetEnvironment answers with from now on, in every
// process of the simulated machine: 0 unknown, 1 workstation, 2 hosted
// virtual desktop (the answer while none was set); any other value is
// passed on as it is. Returns 1 when the setting was stored.
VDI_API int CompatVdi_SetHostEnvironment(int environment);
