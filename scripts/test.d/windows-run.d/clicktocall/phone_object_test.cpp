// The click-to-call object as a Windows client meets it, under Windows' COM
// (Wine's): created in-process by its ProgID and through its class factory,
// when the module may unload, its merged proxy/stub carrying IPhoneImpl to
// another apartment, and the two calls when the client runs without the
// extension provider's local server and when it does not run at all (the
// message box, texts from the language satellite).
//
// com_cases.py runs this program after registering the module with
// regsvr32 and before the local server's stand-in is registered.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <NemraExtensionProviderLib.h>
#include <PhoneImpl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// The HRESULT the object must return when it finds no client running; the last test compares
// StartCall's result against it.
constexpr HRESULT kClientNotRunning = static_cast<HRESULT>(0x80070426);
constexpr const wchar_t* kRunningFlag = L"Global\\Korvane.ClickToCall";
constexpr const wchar_t* kInstallKey =
    L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\Click To Call";

// Each char becomes one wchar_t and each '/' a backslash, so "C:/x/y.dll" becomes L"C:\\x\\y.dll".
std::wstring windowsPath(const char* path) {
    std::wstring out;
    for (const char* c = path; *c; ++c)
        out.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
    return out;
}

// The first call measures the UTF-8 text with its terminator: for "ab", n is 3, the string gets 2
// characters and the second call writes all 3, the terminator landing on the string's own. An n of
// 0 (failure) or 1 (empty text) leaves the string empty.
std::wstring widen(const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

// Built once at static initialisation from the build-supplied path, so every test checks against
// the same module path.
const std::wstring kModule = windowsPath(PHONEIMPL_MODULE);

// A minimal COM pointer that owns one reference and releases it on destruction.
template <class T> struct Ptr {
    T* p = nullptr;
    ~Ptr() { reset(); }
    void reset() {
        if (p)
            p->Release();
        p = nullptr;
    }
    // Releases any held interface before handing out its slot, so one Ptr can take several results
    // in turn, as none does in the class-factory test, without leaking a reference.
    void** out() {
        reset();
        return reinterpret_cast<void**>(&p);
    }
    T* operator->() const { return p; }
};

// Owns one BSTR for the length of a call; SysFreeString runs when the holder leaves scope.
struct Bstr {
    BSTR b;
    explicit Bstr(const wchar_t* text) : b(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(b); }
};

// The module's own exports, as COM calls them.
struct ModuleExports {
    // Declared first, so it is initialised before the two GetProcAddress members that read it;
    // LoadLibraryW adds its own reference to the module, and the destructor drops only that one.
    HMODULE module = LoadLibraryW(kModule.c_str());
    decltype(&DllGetClassObject) getClassObject = reinterpret_cast<decltype(&DllGetClassObject)>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    decltype(&DllCanUnloadNow) canUnloadNow = reinterpret_cast<decltype(&DllCanUnloadNow)>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ~ModuleExports() {
        if (module)
            FreeLibrary(module);
    }
};

// An outer object for aggregation: only its identity matters.
struct Outer final : IUnknown {
    // Answers only IUnknown, so the object under test can use it only as its controlling unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Fixed counts: the Outer lives on the test's stack, so references are not counted and Release
    // never deletes it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

TEST(PhoneImplObject, CreatedInProcessByItsProgIds) {
    for (const wchar_t* progId : {L"INemraExtensionProvider.Phone", L"INemraExtensionProvider.Phone.1"}) {
        CLSID clsid{};
        // Both the version-independent and the versioned ProgID must resolve, and each to the
        // phone's class.
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << "not registered: " << progId;
        EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_PhoneImpl));
    }
    Ptr<IDispatch> dispatch;
    ASSERT_EQ(CoCreateInstance(CLSID_PhoneImpl, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               dispatch.out()),
              S_OK);
    // The module COM loaded must be the one at kModule's path; a module of the same name from
    // elsewhere gives a null handle here.
    EXPECT_NE(GetModuleHandleW(kModule.c_str()), nullptr) << "COM loaded another module";

    // One identity over IPhone, IPhoneImpl and IDispatch; nothing else.
    Ptr<IPhone> phone;
    Ptr<IPhoneImpl> impl;
    Ptr<IUnknown> a, b;
    ASSERT_EQ(dispatch->QueryInterface(IID_IPhone, phone.out()), S_OK);
    ASSERT_EQ(dispatch->QueryInterface(IID_IPhoneImpl, impl.out()), S_OK);
    // By COM's identity rule IUnknown queried from any interface of one object is the same
    // pointer, so comparing a and b shows IPhone and IPhoneImpl belong to one object.
    ASSERT_EQ(phone->QueryInterface(IID_IUnknown, a.out()), S_OK);
    ASSERT_EQ(impl->QueryInterface(IID_IUnknown, b.out()), S_OK);
    EXPECT_EQ(a.p, b.p);
    Ptr<IUnknown> none;
    EXPECT_EQ(dispatch->QueryInterface(IID_IClassFactory, none.out()), E_NOINTERFACE);

    // IDispatch over IPhone's type information, which the module carries
    // (the provider's library is not registered yet).
    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    struct {
        const wchar_t* name;
        DISPID id;
    } names[] = {{L"StartCall", 1}, {L"StartPhoneConference", 2}, {L"startcall", 1}};
    for (auto& n : names) {
        LPOLESTR name = const_cast<LPOLESTR>(n.name);
        DISPID id = -1;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK)
            << n.name;
        EXPECT_EQ(id, n.id) << n.name;
    }
    // A name not in IPhone's type information must be refused with DISP_E_UNKNOWNNAME.
    LPOLESTR unknown = const_cast<LPOLESTR>(L"Dial");
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &unknown, 1, LOCALE_USER_DEFAULT, &id),
              DISP_E_UNKNOWNNAME);
}

TEST(PhoneImplObject, ClassFactoryAndWhenTheModuleMayUnload) {
    // Calls the module's exports directly rather than through COM, so DllCanUnloadNow answers only
    // for what this test holds.
    ModuleExports dll;
    ASSERT_NE(dll.module, nullptr);
    ASSERT_NE(dll.getClassObject, nullptr);
    ASSERT_NE(dll.canUnloadNow, nullptr);

    Ptr<IClassFactory> factory;
    ASSERT_EQ(dll.getClassObject(CLSID_PhoneImpl, IID_IClassFactory, factory.out()), S_OK);
    EXPECT_EQ(dll.canUnloadNow(), S_OK) << "the class object alone holds nothing";
    Ptr<IUnknown> none;
    // The module serves only its own class; asking it for the provider's class must fail.
    EXPECT_EQ(dll.getClassObject(CLSID_NemraExtensionProvider, IID_IClassFactory, none.out()),
              CLASS_E_CLASSNOTAVAILABLE);

    {
        Ptr<IPhone> phone;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPhone, phone.out()), S_OK);
        EXPECT_EQ(dll.canUnloadNow(), S_FALSE) << "an object lives";
    }
    EXPECT_EQ(dll.canUnloadNow(), S_OK) << "the object is gone";

    // A lock keeps the module from unloading with no object alive, until the matching
    // LockServer(FALSE).
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(dll.canUnloadNow(), S_FALSE) << "the server is locked";
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(dll.canUnloadNow(), S_OK);

    // Aggregated, the object gives its inner unknown, and only that.
    Outer outer;
    // An aggregated object may only be asked for IUnknown at creation; any other IID must fail
    // with CLASS_E_NOAGGREGATION.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IPhone, none.out()), CLASS_E_NOAGGREGATION);
    {
        Ptr<IUnknown> inner;
        ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, inner.out()), S_OK);
        // The inner unknown must be the object's own, not a pointer back to the outer object.
        EXPECT_NE(inner.p, static_cast<IUnknown*>(&outer));
        EXPECT_EQ(dll.canUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(dll.canUnloadNow(), S_OK);

    // The proxy/stub class merged into the module (its class id is
    // IPhoneImpl's): while its factory is held the module stays.
    {
        Ptr<IPSFactoryBuffer> proxyStub;
        // The proxy/stub factory is looked up by IPhoneImpl's IID used as a class id.
        ASSERT_EQ(dll.getClassObject(IID_IPhoneImpl, IID_IPSFactoryBuffer, proxyStub.out()), S_OK);
        EXPECT_EQ(dll.canUnloadNow(), S_FALSE) << "the proxy/stub factory is held";
    }
    EXPECT_EQ(dll.canUnloadNow(), S_OK);
}

// Waits for a thread while the calling thread's apartment answers calls.
void pumpUntilEnded(std::thread& thread, HANDLE ended) {
    // The main thread is a single-threaded apartment, so calls the other thread makes through its
    // proxy arrive here as window messages; a plain join would wait forever.
    for (;;) {
        // Wakes with WAIT_OBJECT_0 when the event is set, WAIT_OBJECT_0 + 1 when messages arrive,
        // or after 30 s; anything else counts as a timeout.
        DWORD r = MsgWaitForMultipleObjects(1, &ended, FALSE, 30000, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0)
            break;
        if (r != WAIT_OBJECT_0 + 1) {
            ADD_FAILURE() << "the other apartment did not finish within 30 s";
            // Detached so the test can go on; joining a thread that may never end would block the
            // whole run.
            thread.detach();
            return;
        }
        MSG msg;
        // Dispatches every queued message, which runs the incoming calls, before waiting again.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    thread.join();
}

TEST(PhoneImplObject, MergedProxyStubCarriesIPhoneImplToAnotherApartment) {
    Ptr<IPhoneImpl> object;
    ASSERT_EQ(CoCreateInstance(CLSID_PhoneImpl, nullptr, CLSCTX_INPROC_SERVER, IID_IPhoneImpl,
                               object.out()),
              S_OK);
    IStream* stream = nullptr;
    // The stream carries the marshalled interface to the other thread, where
    // CoGetInterfaceAndReleaseStream consumes it.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IPhoneImpl, object.p, &stream), S_OK);

    // The other thread writes these; they are read only after pumpUntilEnded has joined it.
    HRESULT unmarshalled = E_UNEXPECTED, counted = E_UNEXPECTED, named = E_UNEXPECTED;
    UINT count = 0;
    DISPID id = -1;
    bool sameObject = true;
    HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        // A multithreaded apartment differs from the main thread's, so unmarshalling there must
        // yield a proxy.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        Ptr<IPhoneImpl> proxy;
        unmarshalled = CoGetInterfaceAndReleaseStream(stream, IID_IPhoneImpl, proxy.out());
        if (SUCCEEDED(unmarshalled)) {
            // A proxy has its own address; an equal pointer would mean COM handed over the object
            // itself.
            sameObject = proxy.p == object.p;
            // IDispatch's methods through IPhoneImpl's proxy, delegated to
            // the system's IDispatch proxy.
            counted = proxy->GetTypeInfoCount(&count);
            LPOLESTR name = const_cast<LPOLESTR>(L"StartPhoneConference");
            named = proxy->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
        }
        // Released before CoUninitialize, while the apartment still exists; the release travels
        // back through the main thread's pump.
        proxy.reset();
        CoUninitialize();
        // Set last, so the main thread stops pumping only after this apartment is torn down.
        SetEvent(ended);
    });
    pumpUntilEnded(other, ended);
    CloseHandle(ended);

    ASSERT_EQ(unmarshalled, S_OK);
    EXPECT_FALSE(sameObject) << "the other apartment got the object itself, not a proxy";
    EXPECT_EQ(counted, S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(named, S_OK);
    // 2 is StartPhoneConference's DISPID, as the first test also checks.
    EXPECT_EQ(id, 2);
}

TEST(PhoneImplCalls, ClientRunningWithoutTheLocalServerFails) {
    CLSID provider{};
    ASSERT_NE(CLSIDFromProgID(L"Korvane.Uc.NemraExtensionProvider.LocalServer.NemraExtensionProvider",
                              &provider),
              S_OK)
        << "the local server must not be registered for this case";
    // Creates the running flag (initial count 0, maximum 1) so the object sees a running client;
    // it exists until CloseHandle below.
    HANDLE flag = CreateSemaphoreW(nullptr, 0, 1, kRunningFlag);
    ASSERT_NE(flag, nullptr);
    Ptr<IPhone> phone;
    ASSERT_EQ(CoCreateInstance(CLSID_PhoneImpl, nullptr, CLSCTX_INPROC_SERVER, IID_IPhone,
                               phone.out()),
              S_OK);
    Bstr number(L"1-555-HELLO");
    // With the client running but no provider's server to reach, both calls must report E_FAIL.
    EXPECT_EQ(phone->StartCall(number.b), E_FAIL);
    EXPECT_EQ(phone->StartPhoneConference(3), E_FAIL);
    // Closing the only handle removes the flag, which the next test requires to be absent.
    CloseHandle(flag);
}

// A message box of this process: its caption and text, closed with OK.
struct AnsweredBox {
    // Filled by answerBox on the answering thread and read by the test only after that thread is
    // joined.
    std::wstring caption, text;
    bool seen = false;
};

// Skips windows of other processes and windows not of the dialog class "#32770", which message
// boxes use; returning TRUE keeps EnumWindows going, FALSE stops it at the first box.
BOOL CALLBACK answerBox(HWND window, LPARAM param) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t className[32] = {};
    GetClassNameW(window, className, 32);
    if (process != GetCurrentProcessId() || wcscmp(className, L"#32770") != 0)
        return TRUE;
    auto* box = reinterpret_cast<AnsweredBox*>(param);
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    box->caption = text;
    text[0] = 0;
    GetDlgItemTextW(window, 0xFFFF, text, 512); // the message box's text
    box->text = text;
    box->seen = true;
    // Posted, not sent, so this thread never waits on the box's modal loop; the box's own thread
    // handles the OK and closes it.
    PostMessageW(window, WM_COMMAND, IDOK, 0);
    return FALSE;
}

TEST(PhoneImplCalls, ClientNotRunningShowsTheSatellitesTextsAndDialsNothing) {
    // A 1×1 hidden window shows whether windows can be made at all in this environment.
    HWND probe = CreateWindowW(L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (!probe)
        GTEST_SKIP() << "no window can be made here (Wine without a display driver; the stage "
                        "sets the null one), so nobody could answer the message box";
    DestroyWindow(probe);

    // A leftover flag would make the object treat the client as running and show no box.
    HANDLE flag = OpenSemaphoreW(READ_CONTROL, FALSE, kRunningFlag);
    ASSERT_EQ(flag, nullptr) << "the client's running flag exists";
    // The satellites' folder as the click-to-call component stores it, in
    // quotes, in the 32-bit registry view the object reads.
    HKEY key = nullptr;
    // KEY_WOW64_32KEY writes to the 32-bit registry view; the key is created if it is absent.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::wstring folder = L"\"" + windowsPath(SATELLITE_INSTALL_DIR) + L"\"";
    // The size in bytes counts the terminator: a 10-character folder takes (10 + 1) × 2 = 22
    // bytes.
    RegSetValueExW(key, L"INSTALLDIR", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    Ptr<IPhone> phone;
    ASSERT_EQ(CoCreateInstance(CLSID_PhoneImpl, nullptr, CLSCTX_INPROC_SERVER, IID_IPhone,
                               phone.out()),
              S_OK);
    // The box is modal on this thread; another one answers it.
    AnsweredBox box;
    std::atomic<bool> done{false};
    // Polls 600 times with 50 ms pauses, about 30 s, while StartCall below blocks until the box
    // closes.
    std::thread answerer([&] {
        for (int i = 0; i < 600 && !done; ++i) {
            EnumWindows(answerBox, reinterpret_cast<LPARAM>(&box));
            if (box.seen)
                return;
            Sleep(50);
        }
        // With no box the call never returns and the test could not end, so the process exits with
        // status 3 instead.
        if (!done) {
            std::fprintf(stderr, "no message box appeared within 30 s; the call still waits\n");
            std::fflush(stderr);
            ExitProcess(3);
        }
    });
    Bstr number(L"1-555-HELLO");
    HRESULT hr = phone->StartCall(number.b);
    // Set once StartCall returns, so an answerer still polling stops.
    done = true;
    answerer.join();
    HKEY vendor = nullptr;
    // Removes the whole vendor key from the 32-bit view before any check, so a failing expectation
    // below leaves nothing behind: RegDeleteTreeW empties it, then RegDeleteKeyExW removes the
    // empty key itself.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Systems, Inc.", 0,
                      KEY_ALL_ACCESS | KEY_WOW64_32KEY, &vendor) == ERROR_SUCCESS) {
        RegDeleteTreeW(vendor, nullptr);
        RegCloseKey(vendor);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Systems, Inc.", KEY_WOW64_32KEY, 0);
    }

    EXPECT_EQ(hr, kClientNotRunning) << "nothing was dialled, and the caller must know";
    ASSERT_TRUE(box.seen);
    // Caption and text must be the language satellite's, widened from their UTF-8 build
    // definitions.
    EXPECT_EQ(box.caption, widen(SATELLITE_CAPTION));
    EXPECT_EQ(box.text, widen(SATELLITE_MESSAGE));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The main thread joins a single-threaded apartment, which the marshalling test relies on;
    // status 2 if COM cannot start.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 2;
    int status = RUN_ALL_TESTS();
    CoUninitialize();
    return status;
}
