// dovrelsettings_recorder: a stand-in for the settings agent's COM local
// server in the tests. Started by COM with "-Embedding" (the class's
// LocalServer32 names it), it offers DovrelSettings and writes every call it
// receives as one line to "dovrelsettings-calls.txt" under the machine root:
//   started <its arguments>
//   ChangeLocale <n> | onUserAuthenticationStatusChanged <device>|<tftp> |
//   TriggerDovrelSettingsLeftContextMenu <pid> | SetUCClientIsPreferredHead <n> |
//   SetEMCredentials <user>|<password>|<tftp>
//   released                  (an object's last reference went)
// Texts are written in the ANSI code page, as the agent reads them. It ends
// once its last object and lock are gone (or after a minute without any).
//
// Words before "-Embedding" choose how it behaves:
//   exit   ends at once with code 3, without offering the class
//   wait   first waits (60 s at most) for the event
//          "Local\DovrelSettingsRecorderGo", then goes on (or ends, with exit)
//   fail   ChangeLocale and TriggerDovrelSettingsLeftContextMenu answer E_FAIL
#include <DovrelSettings.h>

#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <win32/control.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

bool g_fail = false;
HANDLE g_done = nullptr;
std::atomic<bool> g_served{false};
std::mutex g_fileLock;

void record(const std::string& line) {
    std::lock_guard lock(g_fileLock);
    const std::string path = std::string(CompatWin32_MachineRoot()) + "/dovrelsettings-calls.txt";
    if (FILE* file = std::fopen(path.c_str(), "ab")) {
        const std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

std::string ansi(BSTR text) {
    if (!text || SysStringLen(text) == 0)
        return std::string();
    const int length = static_cast<int>(SysStringLen(text));
    const int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

void serverReleased() {
    if (CoReleaseServerProcess() == 0)
        SetEvent(g_done);
}

class Settings final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                       public ATL::CComCoClass<Settings, &CLSID_DovrelSettings>,
                       public ATL::IDispatchWithoutTypeInfo<IDovrelSettings> {
public:
    Settings() {
        g_served = true;
        CoAddRefServerProcess();
    }
    ~Settings() {
        record("released");
        serverReleased();
    }
    BEGIN_COM_MAP(Settings)
    COM_INTERFACE_ENTRY(IDovrelSettings)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetUCClientIsPreferredHead(INT preferred) override {
        record("SetUCClientIsPreferredHead " + std::to_string(preferred));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEMCredentials(BSTR user, BSTR password, BSTR tftp) override {
        record("SetEMCredentials " + ansi(user) + "|" + ansi(password) + "|" + ansi(tftp));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ChangeLocale(USHORT locale) override {
        record("ChangeLocale " + std::to_string(locale));
        return g_fail ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE onUserAuthenticationStatusChanged(BSTR device, BSTR tftp) override {
        record("onUserAuthenticationStatusChanged " + ansi(device) + "|" + ansi(tftp));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TriggerDovrelSettingsLeftContextMenu(ULONG pid) override {
        record("TriggerDovrelSettingsLeftContextMenu " + std::to_string(pid));
        return g_fail ? E_FAIL : S_OK;
    }
};

class Factory final : public ATL::CComClassFactory {
public:
    Factory() : CComClassFactory(&Settings::CreateInstance) {}
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            CoAddRefServerProcess();
        else
            serverReleased();
        return S_OK;
    }
};

} // namespace

int main(int argc, char** argv) {
    bool embedding = false, exitAtOnce = false, wait = false;
    std::string words;
    for (int i = 1; i < argc; ++i) {
        words += (i > 1 ? " " : "") + std::string(argv[i]);
        embedding = embedding || std::strcmp(argv[i], "-Embedding") == 0;
        exitAtOnce = exitAtOnce || std::strcmp(argv[i], "exit") == 0;
        wait = wait || std::strcmp(argv[i], "wait") == 0;
        g_fail = g_fail || std::strcmp(argv[i], "fail") == 0;
    }
    record("started " + words);
    if (wait) {
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Local\\DovrelSettingsRecorderGo");
        WaitForSingleObject(go, 60000);
        CloseHandle(go);
    }
    if (exitAtOnce || !embedding)
        return 3;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* factory = new Factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_DovrelSettings, factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie)) ||
        FAILED(CoResumeClassObjects()))
        return 2;
    // Lives while it serves objects or locks: from the first object until the
    // count falls back to 0. A client that went away before it made one
    // leaves it a minute.
    while (WaitForSingleObject(g_done, 60000) == WAIT_TIMEOUT && g_served) {
    }
    CoRevokeClassObject(cookie);
    factory->Release();
    CloseHandle(g_done);
    CoUninitialize();
    return 0;
}
