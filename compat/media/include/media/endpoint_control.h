// Control of the simulated audio endpoints behind <mmdeviceapi.h>,
// <audioclient.h> and <endpointvolume.h>: not Windows interfaces. Tests use
// them; product code never does. C++; every name starts with CompatMedia_.
//
// The endpoints are per process. At load (and after
// CompatMedia_ResetAudioEndpoints) there are two active endpoints, both the
// default communications endpoint of their flow, both 48000 Hz 32-bit float
// stereo (extensible) with a 10 ms period on device clock 0:
//   render  "{0.0.0.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a01}"
//           "Speakers (Simulated Audio)"
//   capture "{0.0.1.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a02}"
//           "Microphone (Simulated Audio)"
//
// The machine's microphone: when machine.conf names an echo path or a
// near-end sound, the default capture endpoint captures what the default
// render endpoint plays through that echo path plus the near-end sound, as
// CompatMedia_SetCaptureLoopback does (at load and at every reset):
//   audio.microphone.echo_path = <sound file>  the impulse response
//   audio.microphone.near_end = <sound file>   what else the microphone hears
//   audio.microphone.near_end_loop = true      the near-end sound repeats
// Sound files are any format libsndfile reads (WAV, for one), at the capture
// endpoint's rate; their first channel is used. Relative paths are taken
// from the machine root.
//
// A started audio client runs a period thread on its endpoint's device clock
// (<media/device_clock.h>). At the end of each period a capture endpoint
// queues one packet of a period's frames from its source (at most a buffer
// of them; older packets are dropped and the next one is marked
// discontinuous), and a render endpoint plays a period's frames from the
// client's buffer (silence for what is missing) into its sink; then the
// client's event is signalled. Render buffers handed out by GetBuffer hold
// stale bytes, as on real hardware. Shared mode only; the buffer holds the
// requested duration, at least two periods.
#pragma once

#include <audioclient.h>
#include <media/types.h>
#include <mmdeviceapi.h>

#include <stddef.h>

typedef struct COMPAT_AUDIO_ENDPOINT {
    const char* id;           // UTF-8, unique
    const char* friendlyName; // UTF-8
    EDataFlow flow;           // eRender or eCapture
    DWORD state;              // DEVICE_STATE_*
    // The flow's default endpoint for every role (the last one added with
    // the flag wins).
    BOOL defaultCommunications;
    // Copied with its cbSize extra bytes; null: 48000 Hz float stereo.
    const WAVEFORMATEX* mixFormat;
    UINT clock;            // device clock
    REFERENCE_TIME period; // 100 ns units; 0: 10 ms
} COMPAT_AUDIO_ENDPOINT;

// Back to the two endpoints of load time; no faults, no running stream
// should be left.
MEDIA_API void CompatMedia_ResetAudioEndpoints(void);
// No endpoints at all.
MEDIA_API void CompatMedia_ClearAudioEndpoints(void);
// FALSE for a missing or duplicate id or a flow other than render/capture.
MEDIA_API BOOL CompatMedia_AddAudioEndpoint(const COMPAT_AUDIO_ENDPOINT* endpoint);
MEDIA_API BOOL CompatMedia_SetAudioEndpointState(const char* id, DWORD state);
// The default endpoint of `flow`, or none when `id` is null.
MEDIA_API BOOL CompatMedia_SetDefaultAudioEndpoint(EDataFlow flow, const char* id);
// The master volume scalar (0..1) that IAudioEndpointVolume reads and sets.
MEDIA_API BOOL CompatMedia_GetAudioEndpointVolume(const char* id, float* level);
MEDIA_API BOOL CompatMedia_SetAudioEndpointVolume(const char* id, float level);

// --- Capture sources (silence at first) -------------------------------------

MEDIA_API BOOL CompatMedia_SetCaptureSilence(const char* id);
// Frames in the endpoint's mix format (size a whole number of frames),
// copied; after the end, silence or (loop) the start again.
MEDIA_API BOOL CompatMedia_SetCaptureMemory(const char* id, const void* data, size_t size,
                                            BOOL loop);
// The same from a raw file, read at once.
MEDIA_API BOOL CompatMedia_SetCaptureFile(const char* id, const char* path, BOOL loop);
// What the render endpoint `render_id` plays, through an echo path, plus
// near-end speech: each captured channel is
//   sum_k impulse[k] * played[n - period - k] + near[n]
// where played is the first channel of what the render endpoint played at
// device frame n (one period of latency, both endpoints at the same rate and
// on the same clock) and near[] the mono float near-end signal (looped when
// `loop_near`, else silence after its end). Samples are written in the
// capture endpoint's format (float, or 16-bit PCM saturated).
MEDIA_API BOOL CompatMedia_SetCaptureLoopback(const char* id, const char* render_id,
                                              const float* impulse, size_t taps,
                                              const float* near_end, size_t near_frames,
                                              BOOL loop_near);

// --- Render sinks (memory at first) -----------------------------------------

// Everything played from now on is also appended to `path` (truncated now);
// null stops writing the file.
MEDIA_API BOOL CompatMedia_SetRenderFile(const char* id, const char* path);
// Copies up to `size` bytes of what was played since the last clear (the
// first 64 MiB are kept) and returns how many bytes there are in all.
MEDIA_API size_t CompatMedia_GetRenderedData(const char* id, void* buffer, size_t size);
MEDIA_API void CompatMedia_ClearRenderedData(const char* id);

// --- Fault injection --------------------------------------------------------

typedef enum COMPAT_AUDIO_CALL {
    COMPAT_AUDIO_CREATE_ENUMERATOR = 0, // the class factory's CreateInstance
    COMPAT_AUDIO_ENUM_ENDPOINTS,
    COMPAT_AUDIO_GET_COUNT,
    COMPAT_AUDIO_ITEM,
    COMPAT_AUDIO_GET_DEFAULT,
    COMPAT_AUDIO_GET_DEVICE,
    COMPAT_AUDIO_GET_ID,
    COMPAT_AUDIO_OPEN_PROPERTY_STORE,
    COMPAT_AUDIO_GET_VALUE,
    COMPAT_AUDIO_ACTIVATE,
    COMPAT_AUDIO_GET_MIX_FORMAT,
    COMPAT_AUDIO_INITIALIZE,
    COMPAT_AUDIO_GET_BUFFER_SIZE,
    COMPAT_AUDIO_GET_CURRENT_PADDING,
    COMPAT_AUDIO_GET_SERVICE,
    COMPAT_AUDIO_SET_EVENT_HANDLE,
    COMPAT_AUDIO_START,
    COMPAT_AUDIO_STOP,
    COMPAT_AUDIO_RESET,
    COMPAT_AUDIO_GET_BUFFER,
    COMPAT_AUDIO_RELEASE_BUFFER,
    COMPAT_AUDIO_GET_VOLUME,
    COMPAT_AUDIO_SET_VOLUME,
    COMPAT_AUDIO_CALL_COUNT
} COMPAT_AUDIO_CALL;

// Calls `nth` .. `nth` + count - 1 of `call` from now on (1: the next one)
// fail with `result` before doing anything, on endpoint `id` or (id null)
// on any endpoint and on the enumerator. An Initialize that fails with
// AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED leaves the aligned buffer size for
// GetBufferSize, as the system does. nth 0 cancels the faults of that call.
MEDIA_API BOOL CompatMedia_FailAudioCall(const char* id, COMPAT_AUDIO_CALL call, UINT nth,
                                         UINT count, HRESULT result);
// Calls of `call` made so far, on `id` or (null) in all.
MEDIA_API ULONG CompatMedia_AudioCallCount(const char* id, COMPAT_AUDIO_CALL call);

typedef enum COMPAT_AUDIO_FAULT {
    // Capture GetBuffer reports no packet (the packets stay queued).
    COMPAT_AUDIO_ZERO_PACKETS = 0,
    // Captured packets are flagged AUDCLNT_BUFFERFLAGS_SILENT and hold
    // garbage, as the flag allows.
    COMPAT_AUDIO_SILENT_GARBAGE,
    // The render endpoint plays nothing, so its padding fills up.
    COMPAT_AUDIO_FULL_PADDING,
    // The period's event is not signalled (the data still moves).
    COMPAT_AUDIO_EVENT_STALL,
    COMPAT_AUDIO_FAULT_COUNT
} COMPAT_AUDIO_FAULT;

// For the next `times` occurrences (GetBuffer calls for zero packets,
// periods for the others); -1 for ever; 0 cancels.
MEDIA_API BOOL CompatMedia_SetAudioFault(const char* id, COMPAT_AUDIO_FAULT fault, int times);

// Objects of the simulated audio interfaces alive now (enumerators,
// devices, collections, property stores, clients and their services,
// volumes).
MEDIA_API LONG CompatMedia_LiveAudioObjects(void);

// Registers compat/media as the in-process server of CLSID_MMDeviceEnumerator
// for the current user (what its DllRegisterServer does).
MEDIA_API HRESULT CompatMedia_RegisterAudioClasses(void);
