// Multimedia device enumeration: audio endpoints, their enumerator and
// collections, data flows and roles. C++. Implemented by compat/media over
// the simulated sound card (<media/endpoint_control.h>); the enumerator is
// created with CoCreateInstance(CLSID_MMDeviceEnumerator) once the class is
// registered (DllRegisterServer of compat/media, or
// CompatMedia_RegisterAudioClasses).
#pragma once

#include <propsys.h>
#include <windows.h>

typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0001 {
    eRender = 0,
    eCapture = 1,
    eAll = 2,
    EDataFlow_enum_count = 3
} EDataFlow;

typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0002 {
    eConsole = 0,
    eMultimedia = 1,
    eCommunications = 2,
    ERole_enum_count = 3
} ERole;

#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
#define DEVICE_STATEMASK_ALL 0x0000000f

// No endpoint of that kind or id.
#define E_NOTFOUND HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

struct IMMDevice : IUnknown {
    // Makes an object of interface `iid` on the endpoint (IAudioClient,
    // IAudioEndpointVolume).
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD dwClsCtx,
                                               PROPVARIANT* pActivationParams,
                                               void** ppInterface) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess,
                                                        IPropertyStore** ppProperties) = 0;
    // The endpoint id, CoTaskMemAlloc'd.
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* ppstrId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* pdwState) = 0;
};
OSTWICK_COM_UUID(IMMDevice, "D666063F-1587-4E43-81F1-B948E807363F");

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* pcDevices) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice** ppDevice) = 0;
};
OSTWICK_COM_UUID(IMMDeviceCollection, "0BD7A1BE-7A1A-44DB-8397-CC5392387B5E");

// Endpoint change notifications (not sent by the simulation).
struct IMMNotificationClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId,
                                                           DWORD dwNewState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                             LPCWSTR pwstrDefaultDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId,
                                                             const PROPERTYKEY key) = 0;
};
OSTWICK_COM_UUID(IMMNotificationClient, "7991EEC9-7E89-4D85-8390-6C703CEC60C0");

struct IMMDeviceEnumerator : IUnknown {
    // Endpoints of `dataFlow` whose state is in `dwStateMask`, in the order
    // they were added.
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                                         IMMDeviceCollection** ppDevices) = 0;
    // E_NOTFOUND when the flow has no default endpoint for the role.
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                              IMMDevice** ppEndpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
};
OSTWICK_COM_UUID(IMMDeviceEnumerator, "A95664D2-9614-4F35-A746-DE8DB63617E6");

DEFINE_GUID_CONSTANT(CLSID_MMDeviceEnumerator, "BCDE0395-E52F-467C-8E3D-C4579291692E");
inline constexpr IID IID_IMMDeviceEnumerator = __uuidof(IMMDeviceEnumerator);
inline constexpr IID IID_IMMDevice = __uuidof(IMMDevice);
inline constexpr IID IID_IMMDeviceCollection = __uuidof(IMMDeviceCollection);
