// SettingsServer.h - the agent as the COM local server of DovrelSettings:
// the object behind IDovrelSettings, its class object, the registration of
// the class for the user, and the server's start and end.
//
// The class object lives in the multithreaded apartment of the thread that
// calls initDovrelSettingsCOMServer and then runDovrelSettingsCOMServer;
// every call arrives on one of COM's worker threads. The server lives while
// the process's server references (one per object, one per LockServer)
// last: when they fall to 0, G_hEvent is set and runDovrelSettingsCOMServer
// returns. The objects forward to the config store and the settings stream
// set below, and to the tray.
#pragma once

#include <DovrelCommunication.h>
#include <DovrelSettings.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

class ConfigStore;

// The process's config store and its settings stream "DovrelSettingsQ",
// set by the start-up before the server starts (null: the stream counts as
// unavailable).
extern ConfigStore* g_dovrelConfigStore;
extern DovrelCommunication::IStream* g_dovrelSettingsQ;

// The event the server thread waits on: set when the last object or lock
// is gone. Auto-reset; the server thread is its only waiter.
extern HANDLE G_hEvent;

// Registers the type library and the class's keys; false when either
// failed (the keys of an earlier registration stay).
bool registerDovrelSettingsCOMServer();
// Removes the class's keys and the type library's registration; true also
// when there was nothing to remove.
bool unregisterDovrelSettingsCOMServer();
bool initDovrelSettingsCOMServer();
void runDovrelSettingsCOMServer();
// Gives back the server reference the start-up took with
// CoAddRefServerProcess before the class was offered. Unlike a client's, it
// never ends the server by itself: when it was the last reference and no
// client has yet held an object or a lock, the class object (which COM
// suspended as the count fell to 0) is offered again and the server waits
// for its first client; when clients have come and gone while it was held,
// the server ends now, as the last of them would have ended it.
void releaseStartUpServerReference();

// 0, 1, or the failing HRESULT of the type library's load (registered for
// the user); the program's base file name into `buffer` when one is given.
long PrepareServer(char* buffer, int size);
// The nine keys of the class and its ProgIDs under HKEY_CLASSES_ROOT; 0 or 1
// (a key that cannot be written takes back what this call wrote before it:
// the keys it made go, the default values it replaced come back, so an
// earlier registration stays as it was).
long RegisterServer(const char* moduleName, REFCLSID clsid, const char* friendlyName,
                    const char* versionIndependentProgId, const char* progId,
                    const char* threadingModel);
// Removes the three trees; always 0.
long UnregisterServer(REFCLSID clsid, const char* versionIndependentProgId, const char* progId);

class CFactory : public IClassFactory {
public:
    CFactory();
    virtual ~CFactory();
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    volatile LONG refCount_ = 1;
};

class DovrelSettingsImpl : public IDovrelSettings {
public:
    DovrelSettingsImpl();
    virtual ~DovrelSettingsImpl();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                            LCID locale, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID locale, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override;

    HRESULT STDMETHODCALLTYPE SetUCClientIsPreferredHead(INT bIsPreferred) override;
    HRESULT STDMETHODCALLTYPE SetEMCredentials(BSTR strUsername, BSTR strPassword,
                                               BSTR strTftpAddress) override;
    HRESULT STDMETHODCALLTYPE ChangeLocale(USHORT newLocale) override;
    HRESULT STDMETHODCALLTYPE onUserAuthenticationStatusChanged(BSTR strDeviceName,
                                                                BSTR strTftpAddress) override;
    HRESULT STDMETHODCALLTYPE TriggerDovrelSettingsLeftContextMenu(ULONG pid) override;

    // The type information of IDovrelSettings, taken with a reference.
    void setTypeInfo(ITypeInfo* info);

private:
    volatile LONG refCount_ = 1;
    ITypeInfo* typeInfo_ = nullptr;
};
