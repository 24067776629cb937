// DovrelIntegration.cpp - the library's exported functions: the handle
// object's life, the client's mutex, and each report handed to the object.
//
// The handle object lives in one process-wide pointer, made and taken under
// a lock of its own; the exports that take a handle use the object the
// client passes. The protobuf run time is a shared library that the client
// process may use itself: the library frees only its own messages and never
// shuts the run time down.
#include "DovrelIntegration.h"

#include "CKorvaneUcClientsDovrelCIntegration.h"
#include "IntegrationLog.h"

#include <shlobj.h>
#include <windows.h>

#include <cstring>
#include <mutex>

namespace {

// Obtained when the library is loaded, as the client may configure log4cxx
// before its first call.
const log4cxx::LoggerPtr g_loadedLogger = integrationLogger();

const wchar_t kProcessRunningMutex[] = L"Local\\KorvaneDovrelCIntegrationProcessRunning";
const char kAppDataFolder[] = "\\Korvane\\Unified Communications\\Virtualisation";

struct HandleState {
    std::mutex mutex;
    CKorvaneUcClientsDovrelCIntegration* object = nullptr;
    bool safe = false; // initializeDovrelCSafe made the mutex
};

HandleState& handleState() {
    static HandleState state;
    return state;
}

// The handle object, made when there is none.
CKorvaneUcClientsDovrelCIntegration* handleObject() {
    HandleState& state = handleState();
    std::lock_guard lock(state.mutex);
    if (!state.object) {
        state.object = new CKorvaneUcClientsDovrelCIntegration();
        if (state.safe)
            state.object->connection().setSafe();
    }
    return state.object;
}

// A copy of a caller's zero-terminated text; false for null.
bool textArgument(const char* text, std::string& out) {
    if (!text)
        return false;
    out = text;
    return true;
}

// A copy of `length` bytes; false for a negative length or a null pointer
// with a length.
bool bytesArgument(const char* data, int length, std::string& out) {
    if (length < 0 || (!data && length > 0))
        return false;
    out.assign(data ? data : "", static_cast<size_t>(length));
    return true;
}

// 6 for a null handle, 87 for a null text, else what `call` answers with
// the text copied.
template <class Call> int withText(DovrelCHandle handle, const char* text, Call call) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    std::string copy;
    if (!textArgument(text, copy))
        return ERROR_INVALID_PARAMETER;
    return call(*handle, std::move(copy));
}

// The initialisation: the mutex, then the object. `made` tells whether
// this call made the mutex.
int initialize(bool& made) {
    made = false;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kProcessRunningMutex);
    if (!mutex)
        return ERROR_INVALID_HANDLE;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // The first initialisation's handle keeps the mutex; this one is
        // not needed.
        CloseHandle(mutex);
        return ERROR_INVALID_HANDLE;
    }
    made = true; // owned by this thread from now on, never released
    return handleObject()->bothStreamsObtained() ? 0 : ERROR_INVALID_HANDLE;
}

} // namespace

extern "C" {

DovrelCHandle __cdecl GetDovrelCHandle(void) {
    return handleObject();
}

int __cdecl initializeDovrelC(void) {
    bool made;
    return initialize(made);
}

int __cdecl initializeDovrelCSafe(void) {
    bool made;
    const int result = initialize(made);
    if (made) {
        // Safe from now on, also for objects made after a shutdown; the
        // object exists, whatever its streams did.
        HandleState& state = handleState();
        std::lock_guard lock(state.mutex);
        state.safe = true;
        if (state.object)
            state.object->connection().setSafe();
    }
    return result;
}

int __cdecl ShutdownDovrelC(void) {
    CKorvaneUcClientsDovrelCIntegration* object;
    {
        HandleState& state = handleState();
        std::lock_guard lock(state.mutex);
        object = state.object;
        state.object = nullptr;
    }
    if (!object)
        return ERROR_INVALID_HANDLE;
    object->_ShutdownDovrelC();
    LOG4CXX_ERROR(integrationLogger(), "ShutdownDovrelC()");
    // Streams first (waiting for their running callbacks), then the
    // dispatcher: no callback runs into the freed object.
    delete object;
    return 0;
}

int __cdecl addDovrelObserver(DovrelCHandle handle, DovrelObserver* observer) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->connection()._addDovrelObserver(observer);
}

int __cdecl onAddressPropertyChanged(DovrelCHandle handle, const char* tftpAddress) {
    return withText(handle, tftpAddress, [](CKorvaneUcClientsDovrelCIntegration& o,
                                            std::string text) {
        return o._onAddressPropertyChanged(std::move(text));
    });
}

int __cdecl onSelectedPhoneDevicePropertyChanged(DovrelCHandle handle, const char* deviceName) {
    return withText(handle, deviceName, [](CKorvaneUcClientsDovrelCIntegration& o,
                                           std::string text) {
        return o._onSelectedPhoneDevicePropertyChanged(std::move(text));
    });
}

int __cdecl onHealthStatusPropertyChanged(DovrelCHandle handle, const char* status) {
    return withText(handle, status, [](CKorvaneUcClientsDovrelCIntegration& o, std::string text) {
        return o._onHealthStatusPropertyChanged(std::move(text));
    });
}

int __cdecl onMediaStartOptionPropertyChanged(DovrelCHandle handle, const char* option) {
    return withText(handle, option, [](CKorvaneUcClientsDovrelCIntegration& o, std::string text) {
        return o._onMediaStartOptionPropertyChanged(std::move(text));
    });
}

int __cdecl onLogLevelPropertyChanged(DovrelCHandle handle, const char* level) {
    return withText(handle, level, [](CKorvaneUcClientsDovrelCIntegration& o, std::string text) {
        return o._onLogLevelPropertyChanged(std::move(text));
    });
}

int __cdecl onLocalePropertyChanged(DovrelCHandle handle, const char* locale) {
    return withText(handle, locale, [](CKorvaneUcClientsDovrelCIntegration& o, std::string text) {
        return o._onLocalePropertyChanged(std::move(text));
    });
}

int __cdecl onCurrentLocalePropertyChanged(DovrelCHandle handle, unsigned int lcid) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_onCurrentLocalePropertyChanged(static_cast<unsigned short>(lcid & 0xFFFF));
}

int __cdecl onUcClientStartUp(DovrelCHandle handle, const char* clientName,
                              const char* clientVersion) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    std::string name, version;
    if (!textArgument(clientName, name) || !textArgument(clientVersion, version))
        return ERROR_INVALID_PARAMETER;
    return handle->_onUcClientStartUp(std::move(name), std::move(version));
}

int __cdecl onUserAuthenticationStatusChanged(DovrelCHandle handle, const char* deviceName,
                                              const char* tftpAddress) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    std::string device, address;
    if (!textArgument(deviceName, device) || !textArgument(tftpAddress, address))
        return ERROR_INVALID_PARAMETER;
    return handle->_onUserAuthenticationStatusChanged(std::move(device), std::move(address));
}

int __cdecl onVolumeChanged(DovrelCHandle handle, int volumeLevel) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_onVolumeChanged(volumeLevel);
}

int __cdecl onEmCredentialsAvailable(DovrelCHandle, const char*, const char*, const char*) {
    // The library keeps no credentials: nothing is copied, kept or sent.
    return ERROR_INVALID_HANDLE;
}

int __cdecl onUCClientIsPreferredHead(DovrelCHandle, bool) {
    return ERROR_INVALID_HANDLE;
}

int __cdecl getAppDataPath(char* buffer, unsigned int size) {
    if (!buffer)
        return ERROR_INVALID_PARAMETER;
    char folder[MAX_PATH];
    std::string path;
    if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                   folder)))
        path = std::string(folder) + kAppDataFolder;
    if (path.empty() || path.size() >= size)
        return ERROR_BAD_LENGTH;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}

int __cdecl triggerTestAudioSound(DovrelCHandle handle) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_triggerTestAudioSound();
}

int __cdecl triggerDovrelSettingsDeviceMenu(DovrelCHandle handle, int pid) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_triggerDovrelSettingsDeviceMenu(pid);
}

int __cdecl isSendIStreamAvailable(DovrelCHandle handle, bool* available) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    if (!available)
        return ERROR_INVALID_PARAMETER;
    *available = handle->isSendStreamAvailable();
    return 0;
}

int __cdecl onSrtpEvent(DovrelCHandle handle, const std::string& srtpString,
                        const std::string& srtpKey) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_onSrtpRetrievedEvent(srtpString, srtpKey);
}

int __cdecl onSrtpEventSafe(DovrelCHandle handle, const char* srtpString, int srtpStringLength,
                            const char* srtpKey, int srtpKeyLength) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    std::string text, key;
    if (!bytesArgument(srtpString, srtpStringLength, text) ||
        !bytesArgument(srtpKey, srtpKeyLength, key))
        return ERROR_INVALID_PARAMETER;
    return handle->_onSrtpRetrievedEvent(std::move(text), std::move(key));
}

int __cdecl onCertificateEvent(DovrelCHandle handle, const std::string& certificate) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_onCertificateEvent(certificate);
}

int __cdecl onCertificateEventSafe(DovrelCHandle handle, const char* certificate, int length) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    std::string data;
    if (!bytesArgument(certificate, length, data))
        return ERROR_INVALID_PARAMETER;
    return handle->_onCertificateEvent(std::move(data));
}

int __cdecl onRingtoneChange(DovrelCHandle handle, const std::string& ringtone) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_onRingtoneChangeEvent(ringtone);
}

int __cdecl onRingtoneChangeSafe(DovrelCHandle handle, const char* ringtone) {
    return withText(handle, ringtone, [](CKorvaneUcClientsDovrelCIntegration& o,
                                         std::string text) {
        return o._onRingtoneChangeEvent(std::move(text));
    });
}

int __cdecl onMuteRingtone(DovrelCHandle handle, const std::string& mute) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_onMuteRingtonesEvent(mute);
}

int __cdecl onMuteRingtoneSafe(DovrelCHandle handle, const char* mute) {
    return withText(handle, mute, [](CKorvaneUcClientsDovrelCIntegration& o, std::string text) {
        return o._onMuteRingtonesEvent(std::move(text));
    });
}

int __cdecl onDNDStateChange(DovrelCHandle handle, const std::string& dndState) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    return handle->_onDNDStateChangedEvent(dndState);
}

int __cdecl onDNDStateChangeSafe(DovrelCHandle handle, const char* dndState) {
    return withText(handle, dndState, [](CKorvaneUcClientsDovrelCIntegration& o,
                                         std::string text) {
        return o._onDNDStateChangedEvent(std::move(text));
    });
}

} // extern "C"
