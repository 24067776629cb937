// The click-to-call object as callers use it: this program stands for the
// client and runs the real extension provider with a facade that records
// what reaches it; child processes (standing for the browser) create the
// object through COM and call it. Also the satellite candidates and the
// module's registration per machine and per user.
#include "ClickToCallSupport.h"

#include <NemraExtensionProviderLib.h>
#include <PhoneImpl.h>
#include <nemra/NemraExtensionProvider.h>

#include <FennicLogControl.h>

#include <atlcom.h>
#include <objbase.h>
#include <objidl.h>
#include <oleauto.h>
#include <win32/control.h>
#include <win32/msgbox.h>
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const CLSID kPhoneImplClsid = {
    0x0389FBBA, 0x6E36, 0x4F5D, {0x9B, 0x9D, 0xC7, 0x02, 0xE3, 0x80, 0x7B, 0x7F}};
// The proxy/stub class merged into the module: IPhoneImpl's IID.
const CLSID kProxyStubClsid = IID_IPhoneImpl;
const wchar_t* const kProxyStubClassKey = L"CLSID\\{2E725A9F-2E18-4F45-B3F2-B8A8AA9C40B2}";
const wchar_t* const kPhoneImplInterfaceKey = L"Interface\\{2E725A9F-2E18-4F45-B3F2-B8A8AA9C40B2}";
// A class another process offers, whose class object hands out one
// PhoneImpl object of that process.
const CLSID kOfferedClsid = {
    0x5C0F3E21, 0x7A4B, 0x4D2E, {0x8F, 0x61, 0x2B, 0x9D, 0x40, 0xC7, 0x15, 0xE3}};

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}
std::string narrow(const std::wstring& s) {
    return clicktocall::ToUtf8(s.c_str(), s.size());
}

void setText(HKEY hive, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void setLogging(DWORD on) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, clicktocall::kLoggingKey, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, clicktocall::kLoggingValue, 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&on), sizeof(on));
    RegCloseKey(key);
}

bool keyExists(HKEY hive, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::wstring textOf(HKEY hive, const std::wstring& path, const wchar_t* name = nullptr) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"<missing>";
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? buffer : L"<missing>";
}

// --- The client's side of the provider, in this process ----------------------

// The plugin's facade as the provider sees it: what it was asked to do.
class RecordingFacade final : public Click2XPluginFacade {
public:
    void startConference(std::vector<std::string>&) override {}
    void startCall(std::string& number) override {
        std::lock_guard<std::mutex> lock(mutex);
        numbers.push_back(number);
    }
    long forwardRequest(long, long) override { return 0; }
    long forwardListRequest(long value) override {
        std::lock_guard<std::mutex> lock(mutex);
        conferences.push_back(value);
        return 0;
    }
    void reserved1(long) override {}
    void reserved2(long) override {}
    void runOnMainThread(std::shared_ptr<Executable>) override {}
    void runOnMainThreadAndWait(std::shared_ptr<Executable>) override {}
    int getFacadeVersion() override { return kClick2XPluginFacadeVersion; }

    std::mutex mutex;
    std::vector<std::string> numbers;
    std::vector<long> conferences;
};

// A provider's local server that refuses every call with its own failure,
// offered under the provider's class while the real one is stopped.
class RefusingProvider final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                               public ATL::IDispatchWithoutTypeInfo<IPhone>,
                               public IClassFactory {
public:
    static constexpr HRESULT kRefusal = static_cast<HRESULT>(0x80041234);
    BEGIN_COM_MAP(RefusingProvider)
    COM_INTERFACE_ENTRY(IPhone)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE StartCall(BSTR) override { return kRefusal; }
    HRESULT STDMETHODCALLTYPE StartPhoneConference(LONG) override { return kRefusal; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// --- The browser: a child process that creates the object through COM -------

// Exit codes of the browser child: what the call answered, plus ten for
// each message box it showed.
int outcomeCode(HRESULT hr) {
    switch (hr) {
    case S_OK:
        return 0;
    case E_FAIL:
        return 1;
    case E_INVALIDARG:
        return 2;
    case static_cast<HRESULT>(0x80070426):
        return 3;
    case static_cast<HRESULT>(0x80041234):
        return 4;
    default:
        return 9;
    }
}

// args: "call" <number> | "conference" <n> | "twice" <number>; the texts of
// the message box it shows are written to the file named in args[2], if any.
WIN32_TEST_CHILD(browser) {
    CoInitialize(nullptr);
    IPhone* phone = nullptr;
    HRESULT hr = CoCreateInstance(kPhoneImplClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPhone,
                                  reinterpret_cast<void**>(&phone));
    if (FAILED(hr) || !phone)
        return 99;
    BSTR number = SysAllocString(wide(args[1]).c_str());
    if (args[0] == "conference") {
        hr = phone->StartPhoneConference(std::stol(args[1]));
    } else {
        hr = phone->StartCall(number);
        if (args[0] == "twice" && SUCCEEDED(hr))
            hr = phone->StartCall(number);
    }
    SysFreeString(number);
    phone->Release();
    // The caller's own COM initialisation survives the calls.
    if (CoInitialize(nullptr) != S_FALSE)
        return 98;
    CoUninitialize();
    UINT boxes = CompatWin32_MessageBoxCount();
    if (boxes && args.size() > 2) {
        wchar_t text[256], caption[256];
        HWND owner = reinterpret_cast<HWND>(1);
        UINT type = 99;
        CompatWin32_MessageBoxAt(0, text, caption, 256, &owner, &type);
        if (owner || type != MB_OK)
            return 97;
        FILE* f = fopen(args[2].c_str(), "w");
        fprintf(f, "%s\n%s\n", narrow(text).c_str(), narrow(caption).c_str());
        fclose(f);
    }
    CoUninitialize();
    return outcomeCode(hr) + 10 * static_cast<int>(boxes);
}

// StartCall(number) called by name, as a script calls it: the call's
// result, or kNoStartCall when the name is not StartCall's (1).
constexpr HRESULT kNoStartCall = static_cast<HRESULT>(0x80040DEF);
HRESULT startCallByName(IDispatch* object, const std::string& number) {
    std::wstring name = L"StartCall";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr) || id != 1)
        return kNoStartCall;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(wide(number).c_str());
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    hr = object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    VariantClear(&arg);
    VariantClear(&result);
    return hr;
}

// A script in the browser: the object created by its ProgID and called by
// name through IDispatch. args: the number.
WIN32_TEST_CHILD(script) {
    CoInitialize(nullptr);
    CLSID clsid{};
    IDispatch* object = nullptr;
    if (FAILED(CLSIDFromProgID(L"INemraExtensionProvider.Phone", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&object))))
        return 99;
    HRESULT hr = startCallByName(object, args[0]);
    if (hr == kNoStartCall)
        return 98;
    object->Release();
    CoUninitialize();
    return outcomeCode(hr);
}

// The class object of kOfferedClsid: every instance is the one object.
class OfferedObject final : public IClassFactory {
public:
    explicit OfferedObject(IUnknown* object) : object_(object) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        return outer ? CLASS_E_NOAGGREGATION : object_->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    IUnknown* object_;
};

// A process that creates PhoneImpl from the module and offers it under
// kOfferedClsid until told to stop.
WIN32_TEST_CHILD(phoneServer) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IUnknown* phone = nullptr;
    if (FAILED(CoCreateInstance(kPhoneImplClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&phone))))
        return 99;
    OfferedObject offered(phone);
    const int code = win32testing::offerUntilStopped(kOfferedClsid, &offered, args);
    phone->Release();
    CoUninitialize();
    return code;
}

// A process that asks the offered object for IPhoneImpl and calls StartCall
// by name through it. It registers no marshaler of IPhoneImpl: only the
// proxy/stub class the registry names can carry the interface. args: the
// number. Exit code: outcomeCode of the call, or 20 when IPhoneImpl could
// not be had.
WIN32_TEST_CHILD(phoneClient) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IClassFactory* factory = nullptr;
    if (FAILED(CoGetClassObject(kOfferedClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory))))
        return 99;
    IPhoneImpl* phone = nullptr;
    HRESULT hr =
        factory->CreateInstance(nullptr, IID_IPhoneImpl, reinterpret_cast<void**>(&phone));
    factory->Release();
    if (FAILED(hr) || !phone) {
        CoUninitialize();
        return 20;
    }
    hr = startCallByName(phone, args[0]);
    phone->Release();
    CoUninitialize();
    return outcomeCode(hr);
}

using RegisterFunction = HRESULT (*)();
using InstallFunction = HRESULT (*)(BOOL, LPCWSTR);

// The module, loaded here for its registration entry points.
HMODULE phoneModule() {
    static HMODULE module = LoadLibraryW(wide(PHONEIMPL_MODULE).c_str());
    return module;
}
template <class F> F entry(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(phoneModule(), name));
}

class ClickToCall : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    static void TearDownTestSuite() { CoUninitialize(); }
    void SetUp() override {
        ASSERT_NE(phoneModule(), nullptr);
        ASSERT_EQ(entry<InstallFunction>("DllInstall")(TRUE, L"user"), S_OK);
        setLogging(0);
        // The client signs in: the provider registers its class and
        // offers it.
        ASSERT_TRUE(StartNemraExtensionProvider(nullptr, &facade_));
    }
    void TearDown() override {
        StopNemraExtensionProvider();
        if (semaphore_)
            CloseHandle(semaphore_);
        entry<InstallFunction>("DllInstall")(FALSE, L"user");
    }
    void clientRuns() {
        semaphore_ = CreateSemaphoreW(nullptr, 0, 1, clicktocall::kSemaphoreName);
        ASSERT_NE(semaphore_, nullptr);
    }
    int browser(const std::vector<std::string>& args,
                const win32testing::Environment& environment = {}) {
        return win32testing::spawnChild("browser", args, environment).wait();
    }
    // What reached the facade; requests are served on the provider's thread.
    std::vector<std::string> numbers() {
        nemra::drain();
        std::lock_guard<std::mutex> lock(facade_.mutex);
        return facade_.numbers;
    }
    std::vector<long> conferences() {
        nemra::drain();
        std::lock_guard<std::mutex> lock(facade_.mutex);
        return facade_.conferences;
    }
    // The object's log lines as they landed in the client's log, as
    // "level|file|line|function|text"; taken away.
    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        for (const auto& line : log_.lines()) {
            if (line.logger == "NemraExtensionProvider.ClickToCall")
                lines.push_back(std::to_string(line.level) + "|" + line.file + "|" +
                                std::to_string(line.line) + "|" + line.function + "|" + line.text);
        }
        log_.clear();
        return lines;
    }

    HANDLE semaphore_ = nullptr;
    RecordingFacade facade_;
    fenniclogger::FennicLogCapture log_;
};

TEST_F(ClickToCall, CallFromAnotherProcessReachesTheProviderNormalised) {
    clientRuns();
    EXPECT_EQ(browser({"call", "1-555-HELLO"}), 0);
    EXPECT_EQ(browser({"call", "%2B1 (0)555 0100"}), 0);
    EXPECT_EQ(browser({"twice", "+1(555)0100"}), 0);
    EXPECT_EQ(browser({"conference", "42"}), 0);
    EXPECT_EQ(win32testing::spawnChild("script", {"1 800 FLOWERS"}).wait(), 0);
    EXPECT_EQ(numbers(), (std::vector<std::string>{"155543556", "+15550100", "+15550100",
                                                   "+15550100", "18003569377"}));
    EXPECT_EQ(conferences(), std::vector<long>{42});
    EXPECT_TRUE(logLines().empty()); // logging is off
}

// IPhoneImpl of an object in one process used from another, neither of
// which registers a marshaler of it: both take the proxy/stub class merged
// into the module through the registry. Without its registration the
// interface cannot leave the object's process.
TEST_F(ClickToCall, PhoneImplCrossesProcessesThroughTheRegisteredProxyStub) {
    clientRuns();
    struct Case {
        const char* name;
        bool registered;
        int client;
    } cases[] = {
        {"registered", true, 0},
        {"interface not registered", false, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.registered) {
            ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, kPhoneImplInterfaceKey), ERROR_SUCCESS);
        }
        win32testing::OfferingChild server("phoneServer");
        EXPECT_TRUE(server.offering());
        EXPECT_EQ(win32testing::spawnChild("phoneClient", {"1-555-HELLO"}).wait(), c.client);
        EXPECT_EQ(server.stop(), 0);
    }
    EXPECT_EQ(numbers(), (std::vector<std::string>{"155543556"}));
}

TEST_F(ClickToCall, ProviderFailuresAndNothingToDialComeBackAsFailures) {
    clientRuns();
    EXPECT_EQ(browser({"call", ""}), 2);
    EXPECT_EQ(browser({"call", "()-"}), 2);
    // Signed out: the semaphore stays, but the provider offers no class.
    StopNemraExtensionProvider();
    EXPECT_EQ(browser({"call", "5550100"}), 1);
    EXPECT_EQ(browser({"conference", "7"}), 1);
    // A provider's own failure comes back unchanged.
    auto* refusing = new RefusingProvider;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_NemraExtensionProvider,
                                    static_cast<IClassFactory*>(refusing), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    refusing->Release();
    EXPECT_EQ(browser({"call", "5550100"}), 4);
    EXPECT_EQ(browser({"conference", "7"}), 4);
    // No class registered under the provider's ProgID.
    RegDeleteTreeW(HKEY_CURRENT_USER,
                   (std::wstring(L"Software\\Classes\\") + clicktocall::kProviderProgId).c_str());
    EXPECT_EQ(browser({"call", "5550100"}), 1);
    EXPECT_EQ(browser({"conference", "7"}), 1);
    CoRevokeClassObject(cookie);
    EXPECT_TRUE(numbers().empty());
    EXPECT_TRUE(conferences().empty());
}

TEST_F(ClickToCall, ClientNotRunningShowsTheMessageBoxAndFails) {
    fs::path dir = fs::path(win32testing::machineRoot()) / "install";
    fs::create_directories(dir / "dll/wrapper/l10n");
    fs::copy_file(fs::path(SATELLITE_FOLDER) / "libClickToCallSatellite_en.so",
                  dir / "dll/wrapper/l10n/Korvane.ClickToCall.PhoneImpl.en.dll",
                  fs::copy_options::overwrite_existing);
    setText(HKEY_LOCAL_MACHINE, clicktocall::kInstallKey, L"INSTALLDIR",
            L"\"" + wide(dir.string()) + L"/\"");
    std::string texts = (dir / "texts.txt").string();
    auto shown = [&] {
        FILE* f = fopen(texts.c_str(), "r");
        char line1[256] = {}, line2[256] = {};
        if (!f)
            return std::string("<no box>");
        if (!fgets(line1, sizeof line1, f) || !fgets(line2, sizeof line2, f))
            line1[0] = 0;
        fclose(f);
        fs::remove(texts);
        return std::string(line1) + line2;
    };
    EXPECT_EQ(browser({"call", "5550100", texts}), 13);
    EXPECT_EQ(shown(), "The client is not running.\nCall (en)\n");
    EXPECT_EQ(browser({"conference", "1", texts}), 13);
    EXPECT_EQ(shown(), "The client is not running.\nCall (en)\n");
    // A user in French Canada, with only the French satellite beside English.
    fs::copy_file(fs::path(SATELLITE_FOLDER) / "libClickToCallSatellite_fr.so",
                  dir / "dll/wrapper/l10n/Korvane.ClickToCall.PhoneImpl.fr.dll",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(browser({"call", "5550100", texts}, {{"LANG", "fr_CA.UTF-8"}}), 13);
    EXPECT_EQ(shown(), "Le client ne fonctionne pas.\nAppel (fr)\n");
    // No satellite at all: the box shows empty texts.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, clicktocall::kInstallKey);
    EXPECT_EQ(browser({"call", "5550100", texts}), 13);
    EXPECT_EQ(shown(), "\n\n");
    EXPECT_TRUE(numbers().empty());
    EXPECT_TRUE(conferences().empty());
}

TEST_F(ClickToCall, LoggingNeedsBothTheSwitchAndTheRunningClient) {
    struct Case {
        bool running;
        DWORD on;
        bool logs;
    } cases[] = {{false, 0, false}, {false, 1, false}, {true, 0, false}, {true, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.running) + "/" + std::to_string(c.on));
        if (c.running)
            clientRuns();
        setLogging(c.on);
        browser({"call", "1-555-HELLO"});
        std::vector<std::string> lines = logLines();
        if (semaphore_)
            CloseHandle(std::exchange(semaphore_, nullptr));
        if (!c.logs) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "3|logger|29|InitLog|*----------------- ClickToCall Logger "
                                 "Initialised -----------------*");
        auto has = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        EXPECT_TRUE(has("4|PhoneImpl|33|CPhoneImpl::Initialise|UC Application is alive, asking "
                        "for the COM object."));
        EXPECT_TRUE(has("4|dependencies\\common\\Semaphore|90|CheckSemaphore|Semaphore exists."));
        EXPECT_TRUE(has("4|PhoneImpl|152|CPhoneImpl::TransformNumber|1-555-HELLO"));
        EXPECT_TRUE(has("4|PhoneImpl|168|CPhoneImpl::TransformNumber|155543556"));
        EXPECT_TRUE(has("4|PhoneImpl|94|CPhoneImpl::StartCall|Start Call ->"));
        EXPECT_TRUE(has("4|PhoneImpl|57|CPhoneImpl::~CPhoneImpl|Releasing the object."));
    }
}

// --- Satellite texts ----------------------------------------------------------

class Satellites : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(win32testing::machineRoot()) / "satellites";
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "dll/wrapper/l10n");
        setText(HKEY_LOCAL_MACHINE, clicktocall::kInstallKey, L"INSTALLDIR",
                wide(dir_.string()) + L"/");
    }
    void install(const std::string& satellite, const std::string& suffix) {
        fs::copy_file(fs::path(SATELLITE_FOLDER) / ("libClickToCallSatellite_" + satellite + ".so"),
                      dir_ / ("dll/wrapper/l10n/Korvane.ClickToCall.PhoneImpl." + suffix + ".dll"),
                      fs::copy_options::overwrite_existing);
    }
    // The caption of the satellite chosen for the locale, "" when none.
    std::string chosen(const std::wstring& language, const std::wstring& country) {
        HMODULE module = clicktocall::LoadSatelliteModuleFor(language, country);
        if (!module)
            return "";
        wchar_t text[64] = {};
        LoadStringW(module, 102, text, 64);
        FreeLibrary(module);
        return narrow(text);
    }
    fs::path dir_;
};

TEST_F(Satellites, CandidatesByLocaleThenEnglish) {
    EXPECT_EQ(chosen(L"fr", L"CA"), ""); // nothing installed
    install("en", "en");
    EXPECT_EQ(chosen(L"de", L"DE"), "Call (en)");
    install("fr", "fr");
    EXPECT_EQ(chosen(L"fr", L"CA"), "Appel (fr)");
    install("frca", "fr-CA");
    EXPECT_EQ(chosen(L"fr", L"CA"), "Appel (fr-CA)");
    EXPECT_EQ(chosen(L"fr", L"FR"), "Appel (fr)");
    install("en", "en-US");
    fs::remove(dir_ / "dll/wrapper/l10n/Korvane.ClickToCall.PhoneImpl.en.dll");
    EXPECT_EQ(chosen(L"de", L"DE"), "Call (en)");

    // The folder quoted, as installers store it; missing or empty: none.
    setText(HKEY_LOCAL_MACHINE, clicktocall::kInstallKey, L"INSTALLDIR",
            L"\"" + wide(dir_.string()) + L"/\"");
    EXPECT_EQ(chosen(L"fr", L"CA"), "Appel (fr-CA)");
    setText(HKEY_LOCAL_MACHINE, clicktocall::kInstallKey, L"INSTALLDIR", L"");
    EXPECT_EQ(chosen(L"fr", L"CA"), "");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, clicktocall::kInstallKey);
    EXPECT_EQ(chosen(L"fr", L"CA"), "");
}

TEST_F(Satellites, MissingTextsAreNullAndNoSatelliteGivesEmptyTexts) {
    {
        clicktocall::LocalizedErrorTexts texts; // nothing installed
        BSTR message = texts.message();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(SysStringLen(message), 0u);
        SysFreeString(message);
    }
    install("message_only", "en");
    clicktocall::LocalizedErrorTexts texts;
    BSTR message = texts.message();
    BSTR caption = texts.caption();
    EXPECT_EQ(narrow(message ? message : L""), "Only a message.");
    EXPECT_EQ(caption, nullptr);
    SysFreeString(message);
    SysFreeString(caption);
}

// --- Registration ---------------------------------------------------------------

TEST(Registration, PerMachineAndPerUserStayApart) {
    ASSERT_NE(phoneModule(), nullptr);
    const std::wstring machine = L"Software\\Classes\\";
    const std::wstring clsidKey = L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}";
    struct Case {
        const char* name;
        std::function<HRESULT()> install, uninstall;
        HKEY written, untouched;
    } cases[] = {
        {"DllRegisterServer", [] { return entry<RegisterFunction>("DllRegisterServer")(); },
         [] { return entry<RegisterFunction>("DllUnregisterServer")(); }, HKEY_LOCAL_MACHINE,
         HKEY_CURRENT_USER},
        {"user", [] { return entry<InstallFunction>("DllInstall")(TRUE, L"USER"); },
         [] { return entry<InstallFunction>("DllInstall")(FALSE, L"uSeR"); }, HKEY_CURRENT_USER,
         HKEY_LOCAL_MACHINE},
        {"users", [] { return entry<InstallFunction>("DllInstall")(TRUE, L"users"); },
         [] { return entry<InstallFunction>("DllInstall")(FALSE, L"users"); }, HKEY_LOCAL_MACHINE,
         HKEY_CURRENT_USER},
        // Without the right to write the machine's classes, what is written
        // through HKEY_CLASSES_ROOT goes to the user's.
        {"DllRegisterServer, no administrator",
         [] {
             CompatWin32_SetMachineSetting("hklm.writable", "false");
             return entry<RegisterFunction>("DllRegisterServer")();
         },
         [] {
             HRESULT hr = entry<RegisterFunction>("DllUnregisterServer")();
             CompatWin32_SetMachineSetting("hklm.writable", "true");
             return hr;
         },
         HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE},
    };
    // The proxy/stub class of IPhoneImpl, as the module registers it.
    const std::wstring psClass = kProxyStubClassKey, psInterface = kPhoneImplInterfaceKey;
    const struct {
        std::wstring key;
        const wchar_t* name;
        std::string value;
    } proxyStubKeys[] = {
        {psInterface, nullptr, "IPhoneImpl"},
        {psInterface + L"\\NumMethods", nullptr, "7"},
        {psInterface + L"\\ProxyStubClsid32", nullptr, "{2E725A9F-2E18-4F45-B3F2-B8A8AA9C40B2}"},
        {psClass, nullptr, "PSFactoryBuffer"},
        {psClass + L"\\InProcServer32", nullptr, PHONEIMPL_MODULE},
        {psClass + L"\\InProcServer32", L"ThreadingModel", "Both"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::wstring& key : {clsidKey, psClass, psInterface}) {
            RegDeleteTreeW(HKEY_CURRENT_USER, (machine + key).c_str());
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (machine + key).c_str());
        }
        ASSERT_EQ(c.install(), S_OK);
        for (const auto& k : proxyStubKeys)
            EXPECT_EQ(narrow(textOf(c.written, machine + k.key, k.name)), k.value)
                << narrow(k.key);
        EXPECT_FALSE(keyExists(c.untouched, machine + psClass));
        EXPECT_FALSE(keyExists(c.untouched, machine + psInterface));
        EXPECT_EQ(narrow(textOf(c.written, machine + clsidKey)), "PhoneImpl Class");
        EXPECT_EQ(narrow(textOf(c.written, machine + clsidKey + L"\\InprocServer32")),
                  PHONEIMPL_MODULE);
        EXPECT_EQ(
            narrow(textOf(c.written, machine + clsidKey + L"\\InprocServer32", L"ThreadingModel")),
            "Apartment");
        EXPECT_EQ(narrow(textOf(c.written, machine + L"INemraExtensionProvider.Phone\\CurVer")),
                  "INemraExtensionProvider.Phone.1");
        EXPECT_EQ(narrow(textOf(c.written, machine + L"AppID\\Korvane.ClickToCall.PhoneImpl.DLL",
                                L"AppID")),
                  "{9E2A9A96-A957-4F1E-BF64-A74EBA7607A5}");
        EXPECT_TRUE(
            keyExists(c.written, machine + L"TypeLib\\{60F6DA9A-2364-4585-AFF7-B8D83C1B6091}"));
        EXPECT_FALSE(keyExists(c.untouched, machine + clsidKey));
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"INemraExtensionProvider.Phone", &clsid), S_OK);
        EXPECT_EQ(clsid, kPhoneImplClsid);

        ASSERT_EQ(c.uninstall(), S_OK);
        EXPECT_FALSE(keyExists(c.written, machine + clsidKey));
        EXPECT_FALSE(keyExists(c.written, machine + psClass));
        EXPECT_FALSE(keyExists(c.written, machine + psInterface));
        EXPECT_FALSE(keyExists(c.written, machine + L"INemraExtensionProvider.Phone"));
        EXPECT_FALSE(keyExists(c.written, machine + L"INemraExtensionProvider.Phone.1"));
        EXPECT_FALSE(keyExists(c.written, machine + L"AppID\\Korvane.ClickToCall.PhoneImpl.DLL"));
        EXPECT_FALSE(
            keyExists(c.written, machine + L"TypeLib\\{60F6DA9A-2364-4585-AFF7-B8D83C1B6091}"));
        EXPECT_TRUE(keyExists(c.written, machine + L"CLSID"));
        EXPECT_TRUE(keyExists(c.written, machine + L"AppID"));
    }
}

std::vector<LCID> g_registrationLocales;

void WINAPI recordLocale(LCID locale) {
    g_registrationLocales.push_back(locale);
}

TEST(Registration, RunsInTheSystemLocaleAndGivesTheThreadItsOwnBack) {
    ASSERT_NE(phoneModule(), nullptr);
    const LCID german = MAKELCID(0x0407, SORT_DEFAULT), french = MAKELCID(0x040c, SORT_DEFAULT);
    CompatWin32_SetMachineSetting("system.langid", "0x0407");
    ASSERT_TRUE(SetThreadLocale(french));
    g_registrationLocales.clear();
    CompatWin32_ObserveThreadLocale(recordLocale);
    EXPECT_EQ(entry<RegisterFunction>("DllRegisterServer")(), S_OK);
    EXPECT_EQ(GetThreadLocale(), french);
    EXPECT_EQ(entry<RegisterFunction>("DllUnregisterServer")(), S_OK);
    EXPECT_EQ(GetThreadLocale(), french);
    EXPECT_EQ(entry<InstallFunction>("DllInstall")(TRUE, L"user"), S_OK);
    EXPECT_EQ(entry<InstallFunction>("DllInstall")(FALSE, L"user"), S_OK);
    CompatWin32_ObserveThreadLocale(nullptr);
    EXPECT_EQ(g_registrationLocales, (std::vector<LCID>{german, french, german, french, german,
                                                        french, german, french}));
    SetThreadLocale(LOCALE_USER_DEFAULT);
    CompatWin32_SetMachineSetting("system.langid", nullptr);
}

TEST(Registration, ModuleNamesItselfInItsStringTable) {
    HMODULE data =
        LoadLibraryExW(wide(PHONEIMPL_MODULE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    wchar_t name[64] = {};
    EXPECT_GT(LoadStringW(data, 100, name, 64), 0);
    EXPECT_EQ(narrow(name), "Korvane.ClickToCall.PhoneImpl");
    FreeLibrary(data);
}

TEST(Registration, ClassObjectAndUnloading) {
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    auto get = entry<GetClassObject>("DllGetClassObject");
    IClassFactory* factory = nullptr;
    EXPECT_EQ(
        get(CLSID_NemraExtensionProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(get(kPhoneImplClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(entry<RegisterFunction>("DllCanUnloadNow")(), S_FALSE);
    IDispatch* dispatch = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    dispatch->Release();
    object->Release();
    factory->Release();
    EXPECT_EQ(entry<RegisterFunction>("DllCanUnloadNow")(), S_OK);
}

// The module's class objects: the proxy/stub class's (IPSFactoryBuffer)
// and PhoneImpl's; a held proxy/stub class object keeps the module loaded.
TEST(Registration, ProxyStubClassObjectAndUnloading) {
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    auto get = entry<GetClassObject>("DllGetClassObject");
    auto canUnload = entry<RegisterFunction>("DllCanUnloadNow");
    const struct {
        const char* name;
        CLSID clsid;
        IID iid;
        HRESULT result;
        HRESULT unloadWhileHeld;
    } cases[] = {
        {"proxy/stub class", kProxyStubClsid, IID_IPSFactoryBuffer, S_OK, S_FALSE},
        {"proxy/stub class as IUnknown", kProxyStubClsid, IID_IUnknown, S_OK, S_FALSE},
        {"PhoneImpl", kPhoneImplClsid, IID_IClassFactory, S_OK, S_OK},
        {"PhoneImpl as a proxy/stub class", kPhoneImplClsid, IID_IPSFactoryBuffer, E_NOINTERFACE,
         S_OK},
        {"another class", CLSID_NemraExtensionProvider, IID_IPSFactoryBuffer,
         CLASS_E_CLASSNOTAVAILABLE, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(canUnload(), S_OK);
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(get(c.clsid, c.iid, reinterpret_cast<void**>(&object)), c.result);
        EXPECT_EQ(object != nullptr, c.result == S_OK);
        EXPECT_EQ(canUnload(), c.unloadWhileHeld);
        if (object)
            object->Release();
        EXPECT_EQ(canUnload(), S_OK);
    }
}

// An object that aggregates PhoneImpl: its IUnknown controls the inner
// object's interfaces.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    IUnknown* inner = nullptr;
    ULONG refs = 1;
};

TEST(Registration, AggregatedObjectAnswersThroughItsOuterObject) {
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(entry<GetClassObject>("DllGetClassObject")(kPhoneImplClsid, IID_IClassFactory,
                                                         reinterpret_cast<void**>(&factory)),
              S_OK);
    Outer outer;
    IPhone* phone = nullptr;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IPhone, reinterpret_cast<void**>(&phone)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    ASSERT_EQ(outer.QueryInterface(IID_IPhone, reinterpret_cast<void**>(&phone)), S_OK);
    EXPECT_EQ(outer.refs, 2u); // the reference went to the outer object
    IUnknown* identity = nullptr;
    ASSERT_EQ(phone->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(phone->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    dispatch->Release();
    phone->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(entry<RegisterFunction>("DllCanUnloadNow")(), S_FALSE);
    outer.inner->Release(); // the outer object's end
    EXPECT_EQ(entry<RegisterFunction>("DllCanUnloadNow")(), S_OK);
    factory->Release();
}

} // namespace
