// Stands for the running client in the Windows run of the click-to-call
// object: the client's running flag (the semaphore "Global\Korvane.ClickToCall")
// and the extension provider's COM local server, whose IPhone records every
// call it is handed, one line each, in a record file (UTF-8):
//   "StartCall<TAB><number>" or "StartPhoneConference<TAB><argument>".
//
//   phone_standin register       registers the server's class (this program
//                                as its local server) under the provider's
//                                ProgID, and its type library (resource 1),
//                                through which COM carries IPhone between
//                                processes
//   phone_standin unregister     removes both
//   phone_standin serve <record> <ready file>
//                                sets the flag, offers the class object,
//                                then creates <ready file>; serves until
//                                "stop" (at most 300 s)
//   phone_standin stop           ends the serving stand-in
//
// Exit status 0, else 1 with the reason on stderr.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <NemraExtensionProviderLib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// The same name the object's test uses as the client's running flag.
constexpr const wchar_t* kSemaphore = L"Global\\Korvane.ClickToCall";
constexpr const wchar_t* kProgId =
    L"Korvane.Uc.NemraExtensionProvider.LocalServer.NemraExtensionProvider";
// A named manual-reset event through which the stop command reaches the serving process.
constexpr const wchar_t* kStopEvent = L"OstwickPhoneStandInStop";
constexpr DWORD kLongestServeMs = 300000;

// Prints the code in decimal and hex, e.g. for 5 "(5, 0x00000005)", and returns 1, the failure
// status.
int fail(const char* what, long code = 0) {
    std::fprintf(stderr, "phone_standin: %s (%ld, 0x%08lX)\n", what, code,
                 static_cast<unsigned long>(code));
    return 1;
}

// A null module gives this program's own path; n is the number of characters copied.
std::wstring programPath() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

// 40 characters hold the braced text form, 38 characters and the terminator.
std::wstring guidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// The length is explicit, so no terminator is converted or counted: for L"ab" with length 2, n is
// 2 and the result has 2 bytes. A zero length returns empty without calling the converter at all.
std::string utf8(const wchar_t* text, UINT length) {
    int n = length ? WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr)
                   : 0;
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                            nullptr);
    return out;
}

// --- the record ------------------------------------------------------------

std::mutex g_recordLock;
// Opened by serve before the class object is offered, so every call that records finds it open.
HANDLE g_record = INVALID_HANDLE_VALUE;

// One line, written through before the call returns.
void record(const std::string& line) {
    // The server runs in the multithreaded apartment, so calls may arrive on several threads at
    // once; the lock keeps each line whole.
    std::lock_guard<std::mutex> lock(g_recordLock);
    std::string text = line + "\n";
    DWORD written = 0;
    // The handle was opened with FILE_APPEND_DATA, so each write lands at the end of the file.
    WriteFile(g_record, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// --- the local server's object ---------------------------------------------

std::atomic<LONG> g_objects{0};

// Loads the type library from this program's own file on each call, without registering it; the
// caller must Release the result, and null means the library or IPhone's entry could not be
// loaded.
ITypeInfo* phoneTypeInfo() {
    ITypeLib* lib = nullptr;
    if (FAILED(LoadTypeLibEx(programPath().c_str(), REGKIND_NONE, &lib)))
        return nullptr;
    ITypeInfo* info = nullptr;
    if (FAILED(lib->GetTypeInfoOfGuid(IID_IPhone, &info)))
        info = nullptr;
    lib->Release();
    return info;
}

class Phone final : public IPhone {
public:
    // Counts live objects; serve reports a failure at exit if any remain.
    Phone() { ++g_objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // The same pointer answers all three IIDs, so the object keeps one COM identity.
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IPhone)
            return E_NOINTERFACE;
        *ppv = static_cast<IPhone*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) {
            --g_objects;
            // The destructor is private, so dropping the last reference is the only way an object
            // is deleted.
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info)
            return E_POINTER;
        *info = index == 0 ? phoneTypeInfo() : nullptr;
        return *info ? S_OK : DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        ITypeInfo* info = phoneTypeInfo();
        if (!info)
            return E_UNEXPECTED;
        HRESULT hr = DispGetIDsOfNames(info, names, count, ids);
        info->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo,
                                     UINT* argErr) override {
        ITypeInfo* info = phoneTypeInfo();
        if (!info)
            return E_UNEXPECTED;
        // DispInvoke unpacks the arguments by the type information and calls the matching IPhone
        // method of this object, so scripted calls end in StartCall or StartPhoneConference.
        HRESULT hr = DispInvoke(static_cast<IPhone*>(this), info, id, flags, params, result,
                                excepInfo, argErr);
        info->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE StartCall(BSTR number) override {
        // A null BSTR counts as empty, recording "StartCall" and a tab with nothing after it.
        record("StartCall\t" + utf8(number, number ? SysStringLen(number) : 0));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StartPhoneConference(LONG conference) override {
        // StartPhoneConference(3) records "StartPhoneConference\t3".
        record("StartPhoneConference\t" + std::to_string(conference));
        return S_OK;
    }

private:
    ~Phone() = default;
    // Starts at 1: whoever creates the object holds the first reference.
    std::atomic<ULONG> refs_{1};
};

// serve keeps one static instance, so references are not counted: AddRef and Release return fixed
// values and never delete, which is also why QueryInterface adds none.
class PhoneFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // The creation reference is dropped after QueryInterface: on success the caller holds the
        // only reference, on failure the object deletes itself.
        Phone* phone = new Phone();
        HRESULT hr = phone->QueryInterface(riid, ppv);
        phone->Release();
        return hr;
    }
    // The server's lifetime follows the stop event, so locks are accepted and ignored.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// --- the commands ----------------------------------------------------------

LSTATUS setDefault(const std::wstring& key, const std::wstring& value) {
    // Sets the key's default value, creating the key if absent; the byte size counts the
    // terminator.
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

int registerServer() {
    const std::wstring clsid = guidText(CLSID_NemraExtensionProvider);
    const std::wstring program = programPath();
    // Each step returns at the first failure, leaving the keys already written in place.
    if (LSTATUS s = setDefault(kProgId, L"NemraExtensionProvider Class"))
        return fail("cannot write the ProgID", s);
    if (LSTATUS s = setDefault(std::wstring(kProgId) + L"\\CLSID", clsid))
        return fail("cannot write the ProgID's class", s);
    if (LSTATUS s = setDefault(L"CLSID\\" + clsid, L"NemraExtensionProvider Class"))
        return fail("cannot write the class", s);
    // Quoted so a program path with spaces reaches COM as one path.
    if (LSTATUS s = setDefault(L"CLSID\\" + clsid + L"\\LocalServer32", L"\"" + program + L"\""))
        return fail("cannot write the local server", s);
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(program.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr))
        return fail("cannot load the type library", hr);
    // Copied because RegisterTypeLib takes a non-const path.
    std::wstring path = program;
    hr = RegisterTypeLib(lib, path.data(), nullptr);
    lib->Release();
    return FAILED(hr) ? fail("cannot register the type library", hr) : 0;
}

int unregisterServer() {
    const std::wstring clsid = guidText(CLSID_NemraExtensionProvider);
    // The type library goes first; if that fails, the keys stay.
    HRESULT hr = UnRegisterTypeLib(LIBID_NemraExtensionProviderLib, 1, 0, 0, SYS_WIN64);
    if (FAILED(hr))
        return fail("cannot unregister the type library", hr);
    for (const std::wstring& key : {std::wstring(kProgId), L"CLSID\\" + clsid}) {
        LSTATUS s = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        // A key already gone counts as removed, so unregister may run twice.
        if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND)
            return fail("cannot remove a key", s);
    }
    return 0;
}

int serve(const wchar_t* recordPath, const wchar_t* readyPath) {
    // OPEN_ALWAYS keeps the lines of earlier serves, and FILE_SHARE_READ lets others read the
    // record while it is written.
    g_record = CreateFileW(recordPath, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_record == INVALID_HANDLE_VALUE)
        return fail("cannot open the record", static_cast<long>(GetLastError()));
    // Manual-reset, so once set it stays signalled for the wait below.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopEvent);
    HANDLE flag = CreateSemaphoreW(nullptr, 0, 1, kSemaphore);
    if (!stop || !flag)
        return fail("cannot create the stop event or the running flag",
                    static_cast<long>(GetLastError()));
    // In the multithreaded apartment incoming calls run on COM's threads while this thread only
    // waits, with no message loop.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return fail("no COM", hr);
    static PhoneFactory factory;
    DWORD cookie = 0;
    // REGCLS_MULTIPLEUSE lets this one registration serve every creation from every client.
    hr = CoRegisterClassObject(CLSID_NemraExtensionProvider, &factory, CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr))
        return fail("cannot offer the class object", hr);
    // Created only after the class object is offered, so whoever waits for this file can create
    // objects at once.
    HANDLE ready = CreateFileW(readyPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return fail("cannot write the ready file", static_cast<long>(GetLastError()));
    CloseHandle(ready);
    // WAIT_OBJECT_0 on stop, WAIT_TIMEOUT after 300 s; the teardown below runs either way.
    DWORD waited = WaitForSingleObject(stop, kLongestServeMs);
    // Revoked before CoUninitialize so no creation reaches an apartment being torn down; closing
    // the flag then ends the client's running state.
    CoRevokeClassObject(cookie);
    CoUninitialize();
    CloseHandle(flag);
    CloseHandle(stop);
    CloseHandle(g_record);
    if (waited != WAIT_OBJECT_0)
        return fail("not stopped within its time");
    return g_objects.load() == 0 ? 0 : fail("objects still alive at the end", g_objects.load());
}

int stopServing() {
    // The event exists only while a serve runs, so opening it fails when nothing serves.
    HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, kStopEvent);
    if (!stop)
        return fail("no stand-in serves", static_cast<long>(GetLastError()));
    SetEvent(stop);
    CloseHandle(stop);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // A missing command is empty and falls through to the usage message.
    const std::wstring command = argc > 1 ? argv[1] : L"";
    // Each command needs its exact argument count; any other count falls through to usage.
    if (command == L"register" && argc == 2)
        return registerServer();
    if (command == L"unregister" && argc == 2)
        return unregisterServer();
    if (command == L"serve" && argc == 4)
        return serve(argv[2], argv[3]);
    if (command == L"stop" && argc == 2)
        return stopServing();
    // COM starts a registered local server with -Embedding or /Embedding; this program refuses to
    // serve when started that way.
    if (_wcsicmp(command.c_str(), L"-Embedding") == 0 || _wcsicmp(command.c_str(), L"/Embedding") == 0)
        return fail("started by COM: this stand-in serves only when the stage starts it");
    // Usage errors exit with 2, apart from the 1 that fail returns.
    std::fprintf(stderr, "usage: phone_standin register | unregister | serve <record> <ready file> | stop\n");
    return 2;
}
