// DirectSound 8: device creation and enumeration, the playback object with
// its primary and secondary buffers, the capture object with its capture
// buffers. Buffers are circular; their cursors move with the device's clock
// while they play or capture. C++ only (COM interfaces).
#pragma once

#include <media/types.h>

#include <mmreg.h>
#include <windows.h>

// Results.
#define _FACDS 0x878
#define MAKE_DSHRESULT(code) MAKE_HRESULT(1, _FACDS, code)
#define DS_OK S_OK
#define DSERR_ALLOCATED MAKE_DSHRESULT(10)
#define DSERR_CONTROLUNAVAIL MAKE_DSHRESULT(30)
#define DSERR_INVALIDPARAM E_INVALIDARG
#define DSERR_INVALIDCALL MAKE_DSHRESULT(50)
#define DSERR_GENERIC E_FAIL
#define DSERR_PRIOLEVELNEEDED MAKE_DSHRESULT(70)
#define DSERR_OUTOFMEMORY E_OUTOFMEMORY
#define DSERR_BADFORMAT MAKE_DSHRESULT(100)
#define DSERR_UNSUPPORTED E_NOTIMPL
#define DSERR_NODRIVER MAKE_DSHRESULT(120)
#define DSERR_ALREADYINITIALIZED MAKE_DSHRESULT(130)
#define DSERR_NOAGGREGATION CLASS_E_NOAGGREGATION
#define DSERR_BUFFERLOST MAKE_DSHRESULT(150)
#define DSERR_OTHERAPPHASPRIO MAKE_DSHRESULT(160)
#define DSERR_UNINITIALIZED MAKE_DSHRESULT(170)
#define DSERR_NOINTERFACE E_NOINTERFACE

// Cooperative levels.
#define DSSCL_NORMAL 0x00000001
#define DSSCL_PRIORITY 0x00000002
#define DSSCL_EXCLUSIVE 0x00000003
#define DSSCL_WRITEPRIMARY 0x00000004

// Buffer capabilities.
#define DSBCAPS_PRIMARYBUFFER 0x00000001
#define DSBCAPS_STATIC 0x00000002
#define DSBCAPS_LOCHARDWARE 0x00000004
#define DSBCAPS_LOCSOFTWARE 0x00000008
#define DSBCAPS_CTRLVOLUME 0x00000080
#define DSBCAPS_GLOBALFOCUS 0x00008000
#define DSBCAPS_GETCURRENTPOSITION2 0x00010000

// Playback buffer flags and status.
#define DSBPLAY_LOOPING 0x00000001
#define DSBSTATUS_PLAYING 0x00000001
#define DSBSTATUS_BUFFERLOST 0x00000002
#define DSBSTATUS_LOOPING 0x00000004
#define DSBSTATUS_TERMINATED 0x00000020
#define DSBLOCK_FROMWRITECURSOR 0x00000001
#define DSBLOCK_ENTIREBUFFER 0x00000002

// Capture buffer flags and status.
#define DSCBSTART_LOOPING 0x00000001
#define DSCBSTATUS_CAPTURING 0x00000001
#define DSCBSTATUS_LOOPING 0x00000002
#define DSCBLOCK_ENTIREBUFFER 0x00000001

#define DSBSIZE_MIN 4
#define DSBSIZE_MAX 0x0FFFFFFF

typedef const GUID* LPCGUID;

typedef struct _DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    GUID guid3DAlgorithm;
} DSBUFFERDESC, *LPDSBUFFERDESC;
typedef const DSBUFFERDESC* LPCDSBUFFERDESC;

typedef struct _DSCEFFECTDESC DSCEFFECTDESC, *LPDSCEFFECTDESC;

typedef struct _DSCBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    DWORD dwFXCount;
    LPDSCEFFECTDESC lpDSCFXDesc;
} DSCBUFFERDESC, *LPDSCBUFFERDESC;
typedef const DSCBUFFERDESC* LPCDSCBUFFERDESC;

// A playback buffer: the primary buffer (the device's output format) or a
// secondary buffer whose audio the device plays.
struct IDirectSoundBuffer : IUnknown {
    // Either pointer may be null.
    STDMETHOD(GetCurrentPosition)(LPDWORD pdwCurrentPlayCursor, LPDWORD pdwCurrentWriteCursor) = 0;
    STDMETHOD(GetFormat)
    (LPWAVEFORMATEX pwfxFormat, DWORD dwSizeAllocated, LPDWORD pdwSizeWritten) = 0;
    STDMETHOD(GetStatus)(LPDWORD pdwStatus) = 0;
    // Up to two regions: from dwOffset to the end of the buffer, then from
    // its start when the locked range wraps.
    STDMETHOD(Lock)
    (DWORD dwOffset, DWORD dwBytes, LPVOID* ppvAudioPtr1, LPDWORD pdwAudioBytes1,
     LPVOID* ppvAudioPtr2, LPDWORD pdwAudioBytes2, DWORD dwFlags) = 0;
    STDMETHOD(Play)(DWORD dwReserved1, DWORD dwPriority, DWORD dwFlags) = 0;
    STDMETHOD(SetCurrentPosition)(DWORD dwNewPosition) = 0;
    STDMETHOD(SetFormat)(LPCWAVEFORMATEX pcfxFormat) = 0;
    STDMETHOD(Stop)() = 0;
    STDMETHOD(Unlock)
    (LPVOID pvAudioPtr1, DWORD dwAudioBytes1, LPVOID pvAudioPtr2, DWORD dwAudioBytes2) = 0;
    STDMETHOD(Restore)() = 0;
};
OSTWICK_COM_UUID(IDirectSoundBuffer, "279AFA85-4981-11CE-A521-0020AF0BE560");
inline constexpr IID IID_IDirectSoundBuffer = __uuidof(IDirectSoundBuffer);

// A secondary buffer's DirectSound 8 interface.
struct IDirectSoundBuffer8 : IDirectSoundBuffer {};
OSTWICK_COM_UUID(IDirectSoundBuffer8, "6825A449-7524-4D82-920F-50E36AB3AB1E");
inline constexpr IID IID_IDirectSoundBuffer8 = __uuidof(IDirectSoundBuffer8);

// A playback device.
struct IDirectSound : IUnknown {
    STDMETHOD(CreateSoundBuffer)
    (LPCDSBUFFERDESC pcDSBufferDesc, IDirectSoundBuffer** ppDSBuffer, LPUNKNOWN pUnkOuter) = 0;
    STDMETHOD(SetCooperativeLevel)(HWND hwnd, DWORD dwLevel) = 0;
};
OSTWICK_COM_UUID(IDirectSound, "279AFA83-4981-11CE-A521-0020AF0BE560");
inline constexpr IID IID_IDirectSound = __uuidof(IDirectSound);

struct IDirectSound8 : IDirectSound {};
OSTWICK_COM_UUID(IDirectSound8, "C50A7E93-F395-4834-9EF6-7FA99DE50966");
inline constexpr IID IID_IDirectSound8 = __uuidof(IDirectSound8);

// A capture buffer.
struct IDirectSoundCaptureBuffer : IUnknown {
    // Either pointer may be null.
    STDMETHOD(GetCurrentPosition)(LPDWORD pdwCapturePosition, LPDWORD pdwReadPosition) = 0;
    STDMETHOD(GetFormat)
    (LPWAVEFORMATEX pwfxFormat, DWORD dwSizeAllocated, LPDWORD pdwSizeWritten) = 0;
    STDMETHOD(GetStatus)(LPDWORD pdwStatus) = 0;
    STDMETHOD(Lock)
    (DWORD dwOffset, DWORD dwBytes, LPVOID* ppvAudioPtr1, LPDWORD pdwAudioBytes1,
     LPVOID* ppvAudioPtr2, LPDWORD pdwAudioBytes2, DWORD dwFlags) = 0;
    STDMETHOD(Start)(DWORD dwFlags) = 0;
    STDMETHOD(Stop)() = 0;
    STDMETHOD(Unlock)
    (LPVOID pvAudioPtr1, DWORD dwAudioBytes1, LPVOID pvAudioPtr2, DWORD dwAudioBytes2) = 0;
};
OSTWICK_COM_UUID(IDirectSoundCaptureBuffer, "B0210782-89CD-11D0-AF08-00A0C925CD16");
inline constexpr IID IID_IDirectSoundCaptureBuffer = __uuidof(IDirectSoundCaptureBuffer);

struct IDirectSoundCaptureBuffer8 : IDirectSoundCaptureBuffer {};
OSTWICK_COM_UUID(IDirectSoundCaptureBuffer8, "00990DF4-0DBB-4872-833E-6D303E80AEB6");
inline constexpr IID IID_IDirectSoundCaptureBuffer8 = __uuidof(IDirectSoundCaptureBuffer8);

// A capture device. DirectSound 8 has no interface of its own for it.
struct IDirectSoundCapture : IUnknown {
    STDMETHOD(CreateCaptureBuffer)
    (LPCDSCBUFFERDESC pcDSCBufferDesc, IDirectSoundCaptureBuffer** ppDSCBuffer,
     LPUNKNOWN pUnkOuter) = 0;
};
OSTWICK_COM_UUID(IDirectSoundCapture, "B0210781-89CD-11D0-AF08-00A0C925CD16");
inline constexpr IID IID_IDirectSoundCapture = __uuidof(IDirectSoundCapture);
typedef IDirectSoundCapture IDirectSoundCapture8;
#define IID_IDirectSoundCapture8 IID_IDirectSoundCapture

typedef IDirectSound* LPDIRECTSOUND;
typedef IDirectSound8* LPDIRECTSOUND8;
typedef IDirectSoundBuffer* LPDIRECTSOUNDBUFFER;
typedef IDirectSoundBuffer8* LPDIRECTSOUNDBUFFER8;
typedef IDirectSoundCapture* LPDIRECTSOUNDCAPTURE;
typedef IDirectSoundCapture8* LPDIRECTSOUNDCAPTURE8;
typedef IDirectSoundCaptureBuffer* LPDIRECTSOUNDCAPTUREBUFFER;
typedef IDirectSoundCaptureBuffer8* LPDIRECTSOUNDCAPTUREBUFFER8;

// The system's default devices, as device GUIDs that GetDeviceID resolves.
DEFINE_GUID_CONSTANT(DSDEVID_DefaultPlayback, "DEF00000-9C6D-47ED-AAF1-4DDA8F2B5C03");
DEFINE_GUID_CONSTANT(DSDEVID_DefaultCapture, "DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C03");
DEFINE_GUID_CONSTANT(DSDEVID_DefaultVoicePlayback, "DEF00002-9C6D-47ED-AAF1-4DDA8F2B5C03");
DEFINE_GUID_CONSTANT(DSDEVID_DefaultVoiceCapture, "DEF00003-9C6D-47ED-AAF1-4DDA8F2B5C03");

// One entry of an enumeration: the first has no GUID (the primary driver);
// returning FALSE ends the enumeration.
typedef BOOL(CALLBACK* LPDSENUMCALLBACKW)(LPGUID lpGuid, LPCWSTR lpcstrDescription,
                                          LPCWSTR lpcstrModule, LPVOID lpContext);

// A null GUID opens the default device (DSDEVID_DefaultPlayback or
// DSDEVID_DefaultCapture); the DSDEVID_ aliases open the device they stand
// for; an unknown GUID answers DSERR_NODRIVER.
MEDIA_API HRESULT WINAPI DirectSoundCreate8(LPCGUID pcGuidDevice, LPDIRECTSOUND8* ppDS8,
                                            LPUNKNOWN pUnkOuter);
MEDIA_API HRESULT WINAPI DirectSoundCaptureCreate8(LPCGUID pcGuidDevice,
                                                   LPDIRECTSOUNDCAPTURE8* ppDSC8,
                                                   LPUNKNOWN pUnkOuter);
MEDIA_API HRESULT WINAPI DirectSoundEnumerateW(LPDSENUMCALLBACKW pDSEnumCallback, LPVOID pContext);
MEDIA_API HRESULT WINAPI DirectSoundCaptureEnumerateW(LPDSENUMCALLBACKW pDSEnumCallback,
                                                      LPVOID pContext);
// The device GUID behind one of the DSDEVID_ aliases; any other GUID comes
// back unchanged.
MEDIA_API HRESULT WINAPI GetDeviceID(LPCGUID pGuidSrc, LPGUID pGuidDest);

#define DirectSoundEnumerate DirectSoundEnumerateW
#define DirectSoundCaptureEnumerate DirectSoundCaptureEnumerateW
typedef LPDSENUMCALLBACKW LPDSENUMCALLBACK;
