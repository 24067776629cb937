// SettingsServer.cpp - DovrelSettings: the object, its class object, its
// registration and the server's life.
#include "SettingsServer.h"

#include "AgentLog.h"
#include "ConfigStore.h"
#include "Tray.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using dovrelsettings::agentLogger;

// Null until the start-up sets it; every method below checks it before use, so calls made before
// then (or without a store) return S_FALSE instead of storing.
ConfigStore* g_dovrelConfigStore = nullptr;
DovrelCommunication::IStream* g_dovrelSettingsQ = nullptr;
HANDLE G_hEvent = nullptr;

namespace {

// In characters; GetModuleFileNameA returns this full size when it had to cut the path, and that
// case is treated as a failure below.
constexpr DWORD kPathBufferSize = 16384;
constexpr int kWideNameLength = 1024;
constexpr int kBaseNameBufferSize = 1024;
// A registry key name holds at most 255 characters; the buffer in deleteTree adds one for the NUL.
constexpr DWORD kSubKeyNameLength = 256;
const char kFriendlyName[] = "Dovrel Settings";
const char kVersionIndependentProgId[] = "Component.DovrelSettings";
const char kProgId[] = "Component.DovrelSettings.1";

// Both are set by initDovrelSettingsCOMServer and cleared by runDovrelSettingsCOMServer on the
// same thread; the cookie is what CoRevokeClassObject needs to withdraw the class.
CFactory* g_factory = nullptr;
DWORD g_registrationCookie = 0;
// Set once a client has been handed an object or has locked the server:
// from then on a count of 0 means that the clients have gone.
std::atomic<bool> g_clientServed{false};

// Prints the 32 bits without a sign or "0x" prefix. For example, E_FAIL is logged as "80004005".
std::string hexResult(HRESULT result) {
    std::ostringstream text;
    text << std::hex << static_cast<unsigned long>(static_cast<DWORD>(result));
    return text.str();
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string clsidText(REFCLSID clsid) {
    // 38 characters plus the NUL fit in 40. Data1 = 0x1234 prints as "00001234", so every field
    // keeps its fixed width.
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(clsid.Data1), clsid.Data2, clsid.Data3,
                  clsid.Data4[0], clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4],
                  clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
    return text;
}

// A BSTR as text of the ANSI code page; a null BSTR is the empty text.
std::string ansiOf(BSTR text) {
    // The BSTR's own length is passed to both conversions, so embedded NULs are converted too and
    // no terminator is written into `out`.
    const int length = text ? static_cast<int>(SysStringLen(text)) : 0;
    if (length == 0)
        return std::string();
    // The first call only measures the ANSI size; the second fills a string of exactly that size.
    const int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], size, nullptr, nullptr);
    return out;
}

bool settingsStreamAvailable() {
    return g_dovrelSettingsQ && g_dovrelSettingsQ->isAvailable();
}

// The keys one registration writes under HKEY_CLASSES_ROOT, each with its
// default value, remembered so that a failed registration takes back what
// it wrote and only that: the keys it made go, the values it replaced in
// keys that were there come back. An earlier registration stays whole.
class ClassesKeyWrites {
public:
    // Creates HKEY_CLASSES_ROOT\<key> with `value` as its default value.
    bool set(const std::string& key, const std::string& value) {
        // Each write is recorded before the value is set, so undo also takes back a key whose
        // value could not be written.
        HKEY handle = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &handle, &disposition) != ERROR_SUCCESS) {
            LOG4CXX_ERROR(agentLogger(), "Could not create key: " << key << "/" << value);
            return false;
        }
        // A key that already existed keeps a copy of its old default value (type and bytes) for
        // undo; a key this call made needs none, because undo deletes it.
        Write write{key, disposition == REG_CREATED_NEW_KEY, false, 0, {}};
        if (!write.created)
            write.hadValue = readDefault(handle, write.type, write.previous);
        writes_.push_back(std::move(write));
        const LSTATUS status =
            RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) {
            LOG4CXX_ERROR(agentLogger(), "Could not create key: " << key << "/" << value);
            return false;
        }
        return true;
    }

    // Takes the writes back, the last first (a key made below one made
    // before it goes first).
    void undo() {
        // RegDeleteKeyA removes only keys without subkeys, so reverse order matters:
        // CLSID\{...}\LocalServer32 is deleted before CLSID\{...}, which this call made earlier.
        for (auto write = writes_.rbegin(); write != writes_.rend(); ++write) {
            if (write->created) {
                RegDeleteKeyA(HKEY_CLASSES_ROOT, write->key.c_str());
                continue;
            }
            HKEY handle = nullptr;
            if (RegOpenKeyExA(HKEY_CLASSES_ROOT, write->key.c_str(), 0, KEY_SET_VALUE, &handle) !=
                ERROR_SUCCESS)
                continue;
            // When the key had no default value (readDefault failed), the one this call wrote is
            // deleted instead of restored.
            if (write->hadValue)
                RegSetValueExA(handle, nullptr, 0, write->type, write->previous.data(),
                               static_cast<DWORD>(write->previous.size()));
            else
                RegDeleteValueW(handle, nullptr);
            RegCloseKey(handle);
        }
        writes_.clear();
    }

private:
    struct Write {
        std::string key;
        bool created;
        bool hadValue;
        DWORD type;
        std::vector<BYTE> previous;
    };

    // Two reads: the first asks for the size, the second fills a buffer of that size. The final
    // size is taken from the second read.
    static bool readDefault(HKEY handle, DWORD& type, std::vector<BYTE>& data) {
        DWORD size = 0;
        if (RegQueryValueExA(handle, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return false;
        data.resize(size);
        if (RegQueryValueExA(handle, nullptr, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            return false;
        data.resize(size);
        return true;
    }

    std::vector<Write> writes_;
};

// Deletes HKEY_CLASSES_ROOT-relative `key` of `parent` and everything
// below it, depth first.
LSTATUS deleteTree(HKEY parent, const std::string& key) {
    HKEY handle = nullptr;
    LSTATUS status = RegOpenKeyExA(parent, key.c_str(), 0, KEY_ALL_ACCESS, &handle);
    if (status != ERROR_SUCCESS)
        return status;
    // Index 0 is always enumerated because each child found there is deleted, which moves the next
    // child to index 0. The loop ends when none are left, or on the first child that cannot be
    // deleted.
    char child[kSubKeyNameLength + 1];
    for (;;) {
        DWORD length = sizeof child;
        if (RegEnumKeyExA(handle, 0, child, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        status = deleteTree(handle, child);
        if (status != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(handle);
    // Fails when a child could not be removed, since the key is not empty then; that status is
    // what the caller gets.
    return RegDeleteKeyA(parent, key.c_str());
}

// Whether the registry names the type library (version 1.0) at all.
bool typeLibraryRegistered() {
    // Any failure other than TYPE_E_LIBNOTREGISTERED still counts as registered, so
    // unregisterDovrelSettingsCOMServer reports an error only when the registry may still list the
    // library.
    ITypeLib* library = nullptr;
    const HRESULT loaded = LoadRegTypeLib(LIBID_DovrelSettings, 1, 0, 0, &library);
    if (library)
        library->Release();
    return loaded != TYPE_E_LIBNOTREGISTERED;
}

// An object's server reference is given back; the last one ends the server.
void releaseServerReference() {
    // CoReleaseServerProcess returns the new count. At 0, COM also suspends the class objects, so
    // no new client can arrive while the server thread wakes and shuts down.
    if (CoReleaseServerProcess() == 0 && G_hEvent)
        SetEvent(G_hEvent);
}

} // namespace

// Two cases at a count of 0. With no client yet, the start-up reference was the only one, and the
// suspended class is resumed so the first client can connect. If clients came and went, each of
// their releases left the start-up reference behind (count 1, no event), so this last release ends
// the server.
void releaseStartUpServerReference() {
    if (CoReleaseServerProcess() != 0)
        return;
    if (g_clientServed.load()) {
        if (G_hEvent)
            SetEvent(G_hEvent);
        return;
    }
    const HRESULT resumed = CoResumeClassObjects();
    if (FAILED(resumed))
        LOG4CXX_ERROR(agentLogger(),
                      "Error while executing 'CoResumeClassObjects': " << hexResult(resumed));
}

// --- Registration ---------------------------------------------------------------------

long PrepareServer(char* buffer, int size) {
    // On the heap because 16384 characters are too large for a comfortable stack buffer.
    std::vector<char> path(kPathBufferSize);
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), kPathBufferSize);
    if (length == 0 || length >= kPathBufferSize)
        return 1;
    const std::string full(path.data(), length);
    const size_t slash = full.find_last_of("\\/");
    // For example, "C:\Program Files\X\agent.exe" gives "agent.exe"; a path without separators is
    // used whole.
    const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    if (buffer && size > 0) {
        // Copies at most `size` bytes and then forces the last byte to NUL, so a name longer than
        // the buffer is cut to size - 1 characters.
        const size_t count = std::min(base.size() + 1, static_cast<size_t>(size));
        std::memcpy(buffer, base.c_str(), count);
        buffer[size - 1] = '\0';
    }
    LOG4CXX_DEBUG(agentLogger(), "PrepareServer - module base name is '" << base << "'");
    WCHAR wide[kWideNameLength];
    const int converted =
        base.empty() ? 0
                     : MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, base.c_str(), -1, wide,
                                           kWideNameLength);
    // A result of 0 means the conversion failed (also on a character invalid in the ANSI code
    // page); 1 means only the NUL was converted. Neither names a file.
    if (converted <= 1) {
        LOG4CXX_ERROR(agentLogger(), "PrepareServer - invalid character in process name");
        return 1;
    }
    ITypeLib* library = nullptr;
    // The library is loaded by the base name alone, and REGKIND_DEFAULT decides its registration;
    // only S_OK counts as success, and other success codes are returned as they are.
    const HRESULT loaded = LoadTypeLibEx(wide, REGKIND_DEFAULT, &library);
    if (loaded != S_OK)
        return loaded;
    library->Release();
    return 0;
}

long RegisterServer(const char* moduleName, REFCLSID clsid, const char* friendlyName,
                    const char* versionIndependentProgId, const char* progId,
                    const char* threadingModel) {
    std::vector<char> path(kPathBufferSize);
    const DWORD length =
        GetModuleFileNameA(GetModuleHandleA(moduleName), path.data(), kPathBufferSize);
    // A cut path (length at or above the buffer size) becomes empty rather than a wrong path.
    std::string modulePath(path.data(), length < kPathBufferSize ? length : 0);
    const std::string clsidKey = "CLSID\\" + clsidText(clsid);
    LOG4CXX_DEBUG(agentLogger(), "RegisterServer( " << moduleName << ", " << clsidText(clsid)
                                                    << ", " << friendlyName << ", "
                                                    << versionIndependentProgId << ", " << progId
                                                    << ", "
                                                    << (threadingModel ? threadingModel : "")
                                                    << " )");
    // A program (".exe" in any letter case) is a local server; its path is
    // quoted when it holds a blank, so that COM starts that file.
    std::string lowerName = moduleName;
    for (char& c : lowerName)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Only ASCII letters are lowered, so "Agent.EXE" matches while non-ASCII letters stay as they
    // are.
    const bool program = lowerName.find(".exe") != std::string::npos;
    if (program && modulePath.find(' ') != std::string::npos)
        modulePath = "\"" + modulePath + "\"";
    const std::string clsidValue = clsidText(clsid);
    const std::string vip = versionIndependentProgId;
    const std::string pid = progId;
    // Parents come before their children, so each subkey's parent exists by the time it is written
    // and undo can remove them child first. Both ProgID keys point back to the CLSID text, and
    // CurVer links the version-independent name to "Component.DovrelSettings.1".
    const std::pair<std::string, std::string> keys[] = {
        {clsidKey, friendlyName},
        {clsidKey + (program ? "\\LocalServer32" : "\\InprocServer32"), modulePath},
        {clsidKey + "\\ProgID", pid},
        {clsidKey + "\\VersionIndependentProgID", vip},
        {vip, friendlyName},
        {vip + "\\CLSID", clsidValue},
        {vip + "\\CurVer", pid},
        {pid, friendlyName},
        {pid + "\\CLSID", clsidValue},
    };
    ClassesKeyWrites writes;
    // Stops at the first key that cannot be written; earlier keys of this call are undone, and
    // keys written by an earlier registration are untouched.
    for (const auto& [key, value] : keys) {
        if (!writes.set(key, value)) {
            writes.undo();
            return 1;
        }
    }
    return 0;
}

long UnregisterServer(REFCLSID clsid, const char* versionIndependentProgId, const char* progId) {
    const std::string clsidValue = clsidText(clsid);
    LOG4CXX_DEBUG(agentLogger(), "UnregisterServer( " << clsidValue << ", "
                                                      << versionIndependentProgId << ", "
                                                      << progId << ") ");
    // Each tree's result is ignored: a tree that is absent or only partly removed does not change
    // the 0 returned.
    deleteTree(HKEY_CLASSES_ROOT, "CLSID\\" + clsidValue);
    deleteTree(HKEY_CLASSES_ROOT, versionIndependentProgId);
    deleteTree(HKEY_CLASSES_ROOT, progId);
    return 0;
}

bool registerDovrelSettingsCOMServer() {
    LOG4CXX_INFO(agentLogger(), "Registering Dovrel Settings COM server");
    char baseName[kBaseNameBufferSize] = {};
    // The base name found here is what RegisterServer passes to GetModuleHandleA to find this
    // program's path.
    if (PrepareServer(baseName, kBaseNameBufferSize) != 0) {
        LOG4CXX_ERROR(agentLogger(), "Failed to load/register type library");
        return false;
    }
    // The last argument, the threading model, is null; the ".exe" base name makes the class a
    // LocalServer32 entry.
    if (RegisterServer(baseName, CLSID_DovrelSettings, kFriendlyName, kVersionIndependentProgId,
                       kProgId, nullptr) != 0) {
        LOG4CXX_ERROR(agentLogger(), "Failed to register");
        return false;
    }
    return true;
}

bool unregisterDovrelSettingsCOMServer() {
    LOG4CXX_INFO(agentLogger(), "Unregistering Dovrel Settings COM server");
    // Keys go first. The type library's failure matters only while typeLibraryRegistered still
    // finds it.
    UnregisterServer(CLSID_DovrelSettings, kVersionIndependentProgId, kProgId);
    // A type library that is not registered is unregistered already.
    if (UnRegisterTypeLib(LIBID_DovrelSettings, 1, 0, 0, SYS_WIN32) != S_OK &&
        typeLibraryRegistered()) {
        LOG4CXX_ERROR(agentLogger(), "Failed to unregister type-lib");
        return false;
    }
    return true;
}

// --- The server's life ---------------------------------------------------------------

bool initDovrelSettingsCOMServer() {
    LOG4CXX_DEBUG(agentLogger(), "initDovrelSettingsCOMServer()");
    // Its result is not checked here; the type library is needed again by CFactory::CreateInstance
    // through LoadRegTypeLib.
    PrepareServer(nullptr, 0);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Auto-reset and created before the class is offered, so a client release or unlock that
    // reaches 0 early still finds an event to set.
    G_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!G_hEvent)
        return false;
    // Starts with a reference count of 1 from its own field initialiser; CoRegisterClassObject
    // takes COM's reference in addition.
    g_factory = new CFactory();
    // REGCLS_MULTIPLEUSE lets this one class object serve every client. REGCLS_SUSPENDED keeps it
    // hidden until CoResumeClassObjects, so clients arrive only once registration has fully
    // succeeded.
    HRESULT result = CoRegisterClassObject(CLSID_DovrelSettings, g_factory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                                           &g_registrationCookie);
    if (FAILED(result)) {
        LOG4CXX_ERROR(agentLogger(),
                      "Error while executing 'CoRegisterClassObject': " << hexResult(result));
        return false;
    }
    result = CoResumeClassObjects();
    if (FAILED(result)) {
        LOG4CXX_ERROR(agentLogger(),
                      "Error while executing 'CoResumeClassObjects': " << hexResult(result));
        return false;
    }
    return true;
}

void runDovrelSettingsCOMServer() {
    LOG4CXX_DEBUG(agentLogger(), "blocking on G_hEvent");
    // Returns only after a server reference count of 0 has set the event, from LockServer(FALSE),
    // an object's destructor or releaseStartUpServerReference.
    WaitForSingleObject(G_hEvent, INFINITE);
    CloseHandle(G_hEvent);
    G_hEvent = nullptr;
    // Revoking first drops COM's reference to the class object; the Release below then drops the
    // one from `new`, which deletes the factory.
    CoRevokeClassObject(g_registrationCookie);
    g_registrationCookie = 0;
    g_factory->Release();
    g_factory = nullptr;
    // Pairs with the CoInitializeEx in initDovrelSettingsCOMServer, which must have run on this
    // same thread.
    CoUninitialize();
}

// --- CFactory ------------------------------------------------------------------------

CFactory::CFactory() {
    LOG4CXX_TRACE(agentLogger(), "CFactory::CFactory");
}

CFactory::~CFactory() {
    LOG4CXX_TRACE(agentLogger(), "CFactory::~CFactory");
}

HRESULT STDMETHODCALLTYPE CFactory::QueryInterface(REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    // IUnknown and IClassFactory both resolve to the same pointer, and each successful query adds
    // one reference.
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        LOG4CXX_TRACE(agentLogger(), "CFactory::QueryInterface()");
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    LOG4CXX_TRACE(agentLogger(), "CFactory::QueryInterface( # UNKNOWN INTERFACE #)");
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CFactory::AddRef() {
    LOG4CXX_TRACE(agentLogger(), "CFactory::AddRef()");
    // Interlocked because in the multithreaded apartment calls arrive on several COM worker
    // threads at once.
    const LONG count = InterlockedIncrement(&refCount_);
    LOG4CXX_TRACE(agentLogger(), "ref count = " << count);
    return static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE CFactory::Release() {
    LOG4CXX_TRACE(agentLogger(), "CFactory::Release()");
    const LONG count = InterlockedDecrement(&refCount_);
    LOG4CXX_TRACE(agentLogger(), "ref count = " << count);
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    LOG4CXX_TRACE(agentLogger(), "CFactory::CreateInstance()");
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    // The new object holds one reference and, from its constructor, one server reference.
    auto* settings = new (std::nothrow) DovrelSettingsImpl();
    if (!settings)
        return E_OUTOFMEMORY;
    ITypeLib* library = nullptr;
    // A failure here releases that first reference, which deletes the object and gives back its
    // server reference.
    if (FAILED(LoadRegTypeLib(LIBID_DovrelSettings, 1, 0, 0, &library))) {
        LOG4CXX_ERROR(agentLogger(), "CFactory::CreateInstance LoadRegTypeLib failed");
        settings->Release();
        return E_FAIL;
    }
    ITypeInfo* info = nullptr;
    const HRESULT found = library->GetTypeInfoOfGuid(IID_IDovrelSettings, &info);
    library->Release();
    if (FAILED(found)) {
        LOG4CXX_ERROR(agentLogger(), "CFactory::CreateInstance GetTypeInfoOfGuid failed");
        settings->Release();
        return found;
    }
    // The object keeps its own reference to the type information, so the local one is released at
    // once.
    settings->setTypeInfo(info);
    info->Release();
    // On success the client holds the only remaining reference once the creation reference is
    // released below; the first success marks the server as having served a client.
    const HRESULT result = settings->QueryInterface(riid, object);
    if (SUCCEEDED(result))
        g_clientServed.store(true);
    settings->Release();
    return result;
}

HRESULT STDMETHODCALLTYPE CFactory::LockServer(BOOL lock) {
    LOG4CXX_DEBUG(agentLogger(), "CFactory::LockServer(" << lock << ")");
    // A lock counts as a server reference just like an object does, so the server outlives all
    // objects while it is held.
    if (lock) {
        CoAddRefServerProcess();
        g_clientServed.store(true);
    } else if (CoReleaseServerProcess() == 0) {
        LOG4CXX_DEBUG(agentLogger(), "CFactory::LockServer - no more references");
        if (G_hEvent)
            SetEvent(G_hEvent);
    }
    return S_OK;
}

// --- DovrelSettingsImpl --------------------------------------------------------------

DovrelSettingsImpl::DovrelSettingsImpl() {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettings COM interface starting (refcount: 1)");
    // Every object keeps the server alive until its destructor gives this reference back through
    // releaseServerReference.
    CoAddRefServerProcess();
}

DovrelSettingsImpl::~DovrelSettingsImpl() {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettings COM interface shutting down");
    releaseServerReference();
}

void DovrelSettingsImpl::setTypeInfo(ITypeInfo* info) {
    // The new pointer is referenced before the old one is released, so passing the pointer already
    // held does not free it.
    if (info)
        info->AddRef();
    if (typeInfo_)
        typeInfo_->Release();
    typeInfo_ = info;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::QueryInterface(REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    // All three interfaces are answered with the same IDovrelSettings pointer, which serves as
    // IUnknown and IDispatch as well.
    const char* name = riid == IID_IUnknown         ? "IID_IUnknown"
                       : riid == IID_IDispatch      ? "IID_IDispatch"
                       : riid == IID_IDovrelSettings ? "IID_IDovrelSettings"
                                                     : nullptr;
    if (!name) {
        LOG4CXX_ERROR(agentLogger(), "DovrelSettingsImpl::QueryInterface( # UNKNOWN INTERFACE # )");
        *object = nullptr;
        return E_NOINTERFACE;
    }
    LOG4CXX_TRACE(agentLogger(), "DovrelSettingsImpl::QueryInterface( " << name << " )");
    *object = static_cast<IDovrelSettings*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE DovrelSettingsImpl::AddRef() {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettingsImpl::AddRef()");
    const LONG count = InterlockedIncrement(&refCount_);
    LOG4CXX_TRACE(agentLogger(), "Increment ref count: " << count);
    return static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE DovrelSettingsImpl::Release() {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettingsImpl::Release()");
    const LONG count = InterlockedDecrement(&refCount_);
    LOG4CXX_TRACE(agentLogger(), "Decrease ref count: " << count);
    if (count > 0)
        return static_cast<ULONG>(count);
    LOG4CXX_INFO(agentLogger(), "DovrelSettings has no more references. Exit.");
    // The type information reference is dropped before deletion; the destructor then gives back
    // the object's server reference.
    setTypeInfo(nullptr);
    delete this;
    return 0;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::GetTypeInfoCount(UINT* count) {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettingsImpl::GetTypeInfoCount()");
    if (!count)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettingsImpl::GetTypeInfo( ... )");
    if (!info)
        return E_POINTER;
    *info = typeInfo_;
    if (typeInfo_)
        typeInfo_->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count,
                                                            LCID, DISPID* ids) {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettingsImpl::GetIDsOfNames( ... )");
    // Names are mapped through the type information set at creation; calls arrive late-bound
    // through IDispatch.
    return DispGetIDsOfNames(typeInfo_, names, count, ids);
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::Invoke(DISPID id, REFIID, LCID, WORD flags,
                                                     DISPPARAMS* params, VARIANT* result,
                                                     EXCEPINFO* exception, UINT* argumentError) {
    LOG4CXX_TRACE(agentLogger(), "DovrelSettingsImpl::Invoke( ... )");
    // DispInvoke uses the same type information to find the method for `id` in IDovrelSettings's
    // vtable and calls it on this object.
    return DispInvoke(static_cast<IDovrelSettings*>(this), typeInfo_, id, flags, params, result,
                      exception, argumentError);
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::SetUCClientIsPreferredHead(INT bIsPreferred) {
    LOG4CXX_DEBUG(agentLogger(),
                  "DovrelSettingsImpl::SetUCClientIsPreferredHead(" << bIsPreferred << ")");
    const bool preferred = bIsPreferred != 0;
    // The config store is given the value before the stream is checked, so it is handed over even
    // when this call returns S_FALSE.
    if (g_dovrelConfigStore)
        g_dovrelConfigStore->whenStreamIsAvailable_SendFollowing_UCClientIsPreferredHeadValue(
            preferred);
    if (!settingsStreamAvailable()) {
        LOG4CXX_ERROR(agentLogger(), "Stream isn't available");
        return S_FALSE;
    }
    DovsMessage message;
    message.set_ucclientispreferredhead(preferred);
    // sendDovsMessage returns 0 on success; anything else is reported as S_FALSE.
    return sendDovsMessage(g_dovrelSettingsQ, message) == 0 ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::SetEMCredentials(BSTR strUsername, BSTR strPassword,
                                                               BSTR strTftpAddress) {
    // The password is converted only after the stream check and never logged; only the username
    // and address appear in the debug line.
    const std::string username = ansiOf(strUsername);
    const std::string tftpAddress = ansiOf(strTftpAddress);
    LOG4CXX_DEBUG(agentLogger(), "DovrelSettingsImpl::SetEMCredentials("
                                     << username << ", ### HIDDEN ###" << ", " << tftpAddress
                                     << ")");
    // With no stream, nothing is stored either: the store call comes after this check.
    if (!settingsStreamAvailable()) {
        LOG4CXX_ERROR(agentLogger(),
                      "DovrelSettingsImpl::SetEMCredentials - Stream isn't available");
        return S_FALSE;
    }
    const std::string password = ansiOf(strPassword);
    DovsMessage message;
    EmCredentials* credentials = message.mutable_emcredentials();
    credentials->set_username(username);
    credentials->set_password(password);
    credentials->set_tftpaddress(tftpAddress);
    // Stored first: a refused send still leaves the credentials in the file.
    // S_OK only when they were both stored and sent.
    const bool stored =
        g_dovrelConfigStore &&
        g_dovrelConfigStore->storeEmCredentails(username, password, tftpAddress);
    const bool sent = sendDovsMessage(g_dovrelSettingsQ, message) == 0;
    return stored && sent ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::ChangeLocale(USHORT newLocale) {
    SetLocale(newLocale);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::onUserAuthenticationStatusChanged(
    BSTR strDeviceName, BSTR strTftpAddress) {
    const std::string deviceName = ansiOf(strDeviceName);
    const std::string tftpAddress = ansiOf(strTftpAddress);
    LOG4CXX_DEBUG(agentLogger(), "DovrelSettingsImpl::onUserAuthenticationStatusChanged("
                                     << deviceName << " , " << tftpAddress << ")");
    if (!g_dovrelConfigStore)
        return S_FALSE;
    // The health watch calls this with two empty strings when the client's mutex shows that the
    // client has ended; the store decides whether to send now or hold the data for when the stream
    // is available.
    return g_dovrelConfigStore->sendAuthenticationDataOrCacheForStreamAvailable(deviceName,
                                                                               tftpAddress) == 0
               ? S_OK
               : S_FALSE;
}

HRESULT STDMETHODCALLTYPE DovrelSettingsImpl::TriggerDovrelSettingsLeftContextMenu(ULONG pid) {
    // Always S_OK, whatever the tray does with the process id.
    triggerDeviceMenuAndSetForeground(pid);
    return S_OK;
}
