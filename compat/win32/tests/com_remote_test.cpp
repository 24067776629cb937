// Local servers in real processes: activation by CLSCTX_LOCAL_SERVER (started
// with "-Embedding", or found running), calls with BSTR, VARIANT and
// SAFEARRAY both ways, apartments of the calls, call-backs into a waiting
// client, the ends of either side, and clients that misbehave.
#include <com_remote.h>

#include "../src/com_rpc.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <win32/control.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

void setText(const std::wstring& path, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Registers the test server for the user, its key name in another letter
// case, with its arguments after the path (quoted or not).
void registerServer(const std::string& mode, bool quoted = true) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID");
    std::wstring path = wide(COM_LOCAL_SERVER_PATH);
    setText(L"Software\\Classes\\CLSID\\{7d3a1e43-2b6c-4f1a-8e55-0c9b3d2a6f10}\\localserver32",
            (quoted ? L"\"" + path + L"\"" : path) + L" " + wide(mode));
}

// Waits for a process that is not our child to end.
void waitForEnd(pid_t pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return; // already gone
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
}

class Sink : public IRemoteSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IRemoteSink) {
            *ppv = static_cast<IRemoteSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Notify(BSTR text, LONG* threadId) override {
        heard = text ? text : L"";
        *threadId = static_cast<LONG>(GetCurrentThreadId());
        return S_OK;
    }
    std::atomic<ULONG> refs{0};
    std::wstring heard;
};

struct ServerInfo {
    LONG pid = 0, registering = 0, call = 0;
};
ServerInfo infoOf(IRemoteThing* thing) {
    ServerInfo i;
    EXPECT_EQ(thing->ServerInfo(&i.pid, &i.registering, &i.call), S_OK);
    return i;
}

IRemoteThing* create(HRESULT expected = S_OK) {
    IRemoteThing* thing = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_RemoteThing, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteThing,
                               reinterpret_cast<void**>(&thing)),
              expected);
    return thing;
}

class LocalServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(LocalServer, StartedOnceFoundWhileRunningAndEndsWithItsLastObject) {
    registerServer("mta");
    IRemoteThing* first = create();
    ASSERT_NE(first, nullptr);
    ServerInfo a = infoOf(first);
    EXPECT_NE(a.pid, static_cast<LONG>(GetCurrentProcessId()));

    IRemoteThing* second = create(); // the running server serves it
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(infoOf(second).pid, a.pid);
    LONG live = 0;
    EXPECT_EQ(second->get_LiveObjects(&live), S_OK);
    EXPECT_EQ(live, 2);

    // Identity holds across the boundary: one IUnknown per remote object.
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
    EXPECT_EQ(u1, u2);
    IRemoteSink* notSink = nullptr;
    EXPECT_EQ(first->QueryInterface(IID_IRemoteSink, reinterpret_cast<void**>(&notSink)),
              E_NOINTERFACE);
    u1->Release();
    u2->Release();

    // HRESULTs come back as they are; an object made by the server travels.
    EXPECT_EQ(first->Fail(static_cast<LONG>(0x80041234)), static_cast<HRESULT>(0x80041234));
    IRemoteThing* sibling = nullptr;
    ASSERT_EQ(first->Sibling(&sibling), S_OK);
    EXPECT_EQ(infoOf(sibling).pid, a.pid);
    sibling->Release();

    first->Release();
    second->Release();
    waitForEnd(a.pid);
}

TEST_F(LocalServer, BstrVariantAndSafeArrayRoundTrip) {
    registerServer("mta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);

    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    VARIANT element;
    LONG index = 0;
    element.vt = VT_BSTR;
    element.bstrVal = SysAllocString(L"zw\u00f6lf \U0001F600");
    SafeArrayPutElement(array, &index, &element);
    VariantClear(&element);
    index = 1;
    element.vt = VT_I4;
    element.lVal = -7;
    SafeArrayPutElement(array, &index, &element);
    index = 2;
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
    element.vt = VT_ARRAY | VT_I2;
    element.parray = SafeArrayCreate(VT_I2, 2, bounds);
    LONG at[2] = {0, 2};
    SHORT v = 42;
    SafeArrayPutElement(element.parray, at, &v);
    SafeArrayPutElement(array, &index, &element);
    VariantClear(&element);

    VARIANT in;
    in.vt = VT_ARRAY | VT_VARIANT;
    in.parray = array;
    BSTR text = SysAllocString(L"abc");
    BSTR back = nullptr;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(thing->Echo(text, in, &back, &out), S_OK);
    EXPECT_STREQ(back, L"cba");
    ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
    index = 0;
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(out.parray, &index, &got), S_OK);
    EXPECT_STREQ(got.bstrVal, L"zw\u00f6lf \U0001F600");
    VariantClear(&got);
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(out.parray, &index, &got), S_OK);
    EXPECT_EQ(got.vt, VT_I4);
    EXPECT_EQ(got.lVal, -7);
    index = 2;
    ASSERT_EQ(SafeArrayGetElement(out.parray, &index, &got), S_OK);
    ASSERT_EQ(got.vt, VT_ARRAY | VT_I2);
    LONG lower = 0;
    SafeArrayGetLBound(got.parray, 2, &lower);
    EXPECT_EQ(lower, -1);
    SHORT w = 0;
    ASSERT_EQ(SafeArrayGetElement(got.parray, at, &w), S_OK);
    EXPECT_EQ(w, 42);
    VariantClear(&got);
    VariantClear(&out);
    SysFreeString(back);

    // A null BSTR stays null; scalars of every width arrive unchanged.
    VARIANT empty;
    VariantInit(&empty);
    ASSERT_EQ(thing->Echo(nullptr, empty, &back, &out), S_OK);
    EXPECT_EQ(SysStringLen(back), 0u);
    EXPECT_EQ(out.vt, VT_EMPTY);
    SysFreeString(back);
    double total = 0;
    ASSERT_EQ(thing->Sum(3, 0.25, VARIANT_TRUE, &total), S_OK);
    EXPECT_EQ(total, -3.25);

    // IDispatch travels too.
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(thing->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    OLECHAR name[] = L"LiveObjects";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 4);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(
        dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 1);
    dispatch->Release();

    LONG pid = infoOf(thing).pid;
    SysFreeString(text);
    SafeArrayDestroy(array);
    thing->Release();
    waitForEnd(pid);
}

TEST_F(LocalServer, SingleThreadedServerTakesEveryCallOnItsThreadAndCallsBack) {
    registerServer("sta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    for (int i = 0; i < 3; ++i) {
        ServerInfo info = infoOf(thing);
        EXPECT_EQ(info.call, info.registering);
    }
    // A call-back to a client of the multithreaded apartment.
    Sink sink;
    LONG sinkThread = 0;
    BSTR text = SysAllocString(L"back");
    ASSERT_EQ(thing->CallBack(&sink, text, &sinkThread), S_OK);
    EXPECT_EQ(sink.heard, L"back");
    // The server gives back what it held (the release comes after the answer).
    while (sink.refs.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LONG pid = infoOf(thing).pid;
    SysFreeString(text);
    thing->Release();
    waitForEnd(pid);
}

TEST(LocalServerApartments, CallBackReachesTheWaitingSingleThreadedClient) {
    registerServer("sta");
    std::thread client([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // The server's release of the sink may still wait in this apartment's
        // queue when the server ends; CoUninitialize gives it back then, so the
        // sink outlives the apartment.
        Sink sink;
        {
            IRemoteThing* thing = create();
            ASSERT_NE(thing, nullptr);
            LONG sinkThread = 0;
            BSTR text = SysAllocString(L"re-entered");
            ASSERT_EQ(thing->CallBack(&sink, text, &sinkThread), S_OK);
            // The client's waiting thread served the call-back itself.
            EXPECT_EQ(sinkThread, static_cast<LONG>(GetCurrentThreadId()));
            EXPECT_EQ(sink.heard, L"re-entered");
            LONG pid = infoOf(thing).pid;
            SysFreeString(text);
            thing->Release();
            waitForEnd(pid);
        }
        CoUninitialize();
    });
    client.join();
}

// --- Single-threaded callers that wait -------------------------------------------

constexpr CLSID kPokingThing = win32::com_detail::parseGuid("7D3A1E50-2B6C-4F1A-8E55-0C9B3D2A6F10");
constexpr UINT kPoke = WM_USER + 0x2B1;

// The RemoteThing of a test child (multithreaded apartment) whose CallBack
// calls the sink back (when there is one), then sends kPoke twice to the
// window whose handle `text` holds (hex; none when empty), and answers 1 +
// what the sink and the window answered. Its other methods are not served.
class PokingThing final : public IRemoteThing {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == IID_IRemoteThing ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Echo(BSTR, VARIANT, BSTR*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ServerInfo(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CallBack(IRemoteSink* sink, BSTR text, LONG* total) override {
        LONG sum = 1;
        if (sink) {
            LONG back = 0;
            HRESULT hr = sink->Notify(text, &back);
            if (FAILED(hr))
                return hr;
            sum += back;
        }
        const std::wstring hex = text ? text : L"";
        if (!hex.empty()) {
            HWND window =
                reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(hex, nullptr, 16)));
            for (int i = 0; i < 2; ++i)
                sum += static_cast<LONG>(SendMessageW(window, kPoke, 0, 0));
        }
        *total = sum;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_LiveObjects(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Fail(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Sibling(IRemoteThing**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Sum(LONG, double, VARIANT_BOOL, double*) override {
        return E_NOTIMPL;
    }
};

class PokingFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == IID_IClassFactory ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return outer ? CLASS_E_NOAGGREGATION : thing_.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    PokingThing thing_;
};

WIN32_TEST_CHILD(pokingServer) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    PokingFactory factory;
    const int code = win32testing::offerUntilStopped(kPokingThing, &factory, args);
    CoUninitialize();
    return code;
}

// A sink whose Notify calls the poking thing's CallBack (without a sink)
// with the same text, from within the call that called it back.
class NestingSink final : public IRemoteSink {
public:
    explicit NestingSink(IRemoteThing* thing) : thing_(thing) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == IID_IRemoteSink ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Notify(BSTR text, LONG* answer) override {
        return thing_->CallBack(nullptr, text, answer);
    }

private:
    IRemoteThing* thing_;
};

std::atomic<int> g_pokes{0};

LRESULT CALLBACK pokedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kPoke)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    ++g_pokes;
    return 10;
}

std::wstring hexOf(HWND hwnd) {
    wchar_t hex[32];
    std::swprintf(hex, 32, L"%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    return hex;
}

TEST(LocalServerApartments, AWaitingSingleThreadedCallerServesSendsAndCallsAtAnyDepth) {
    win32testing::OfferingChild server("pokingServer");
    ASSERT_TRUE(server.offering());
    const struct {
        const char* what;
        bool throughSink;
        LONG total;
        int pokes;
    } cases[] = {
        {"the callee sends to the caller's window", false, 21, 2},
        {"the callee calls back, the call-back calls the callee, which sends to the window", true,
         42, 4},
    };
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = pokedProc;
        wc.lpszClassName = L"ComPokedWindow";
        RegisterClassExW(&wc);
        HWND window = CreateWindowExW(0, L"ComPokedWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, nullptr, nullptr);
        IRemoteThing* thing = nullptr;
        EXPECT_EQ(CoCreateInstance(kPokingThing, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteThing,
                                   reinterpret_cast<void**>(&thing)),
                  S_OK);
        NestingSink sink(thing); // outlives the apartment: its release may come late
        for (const auto& c : cases) {
            if (!thing || !window)
                break;
            SCOPED_TRACE(c.what);
            g_pokes = 0;
            BSTR text = SysAllocString(hexOf(window).c_str());
            LONG total = 0;
            EXPECT_EQ(thing->CallBack(c.throughSink ? &sink : nullptr, text, &total), S_OK);
            SysFreeString(text);
            EXPECT_EQ(total, c.total);
            EXPECT_EQ(g_pokes.load(), c.pokes);
        }
        if (thing)
            thing->Release();
        DestroyWindow(window);
        CoUninitialize();
        finished = true;
    });
    // A call that is never answered: the server's end frees it.
    const bool inTime = win32testing::eventually([&] { return finished.load(); }, 60s);
    if (!inTime)
        server.stop();
    caller.join();
    EXPECT_TRUE(inTime) << "deadlocked";
    EXPECT_EQ(server.stop(), 0);
}

// In a single-threaded apartment: fills the thread's posted queue to its
// limit, then calls the poking thing of another process; 0 when the call
// was answered and the queue kept all it held.
WIN32_TEST_CHILD(fullQueueCaller) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 2;
    IRemoteThing* thing = nullptr;
    if (FAILED(CoCreateInstance(kPokingThing, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteThing,
                                reinterpret_cast<void**>(&thing))))
        return 3;
    WPARAM posted = 0;
    while (PostThreadMessageW(GetCurrentThreadId(), WM_USER, posted, 0))
        ++posted;
    if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA || posted == 0)
        return 4;
    BSTR none = SysAllocString(L"");
    LONG total = 0;
    HRESULT hr = thing->CallBack(nullptr, none, &total);
    SysFreeString(none);
    if (hr != S_OK || total != 1)
        return 5;
    WPARAM kept = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        kept += msg.message == WM_USER && msg.wParam == kept;
    if (kept != posted)
        return 6;
    thing->Release();
    CoUninitialize();
    return 0;
}

TEST(LocalServerApartments, AnOutgoingCallIsAnsweredWhileTheCallersPostedQueueIsFull) {
    win32testing::OfferingChild server("pokingServer");
    ASSERT_TRUE(server.offering());
    auto caller = win32testing::spawnChild("fullQueueCaller");
    const bool ended = caller.endsWithin(60s);
    if (!ended)
        caller.kill();
    EXPECT_TRUE(ended) << "the call was never answered";
    EXPECT_EQ(caller.wait(), ended ? 0 : 128 + SIGKILL);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(LocalServer, SingleUseClassStartsAServerPerClient) {
    registerServer("single", false);
    IRemoteThing* first = create();
    IRemoteThing* second = create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    LONG a = infoOf(first).pid, b = infoOf(second).pid;
    EXPECT_NE(a, b);
    first->Release();
    second->Release();
    waitForEnd(a);
    waitForEnd(b);
}

TEST_F(LocalServer, LockServerKeepsTheServerWithoutObjects) {
    registerServer("mta");
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_RemoteThing, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    IRemoteThing* thing = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteThing, reinterpret_cast<void**>(&thing)),
              S_OK);
    LONG pid = infoOf(thing).pid;
    thing->Release();
    // Locked, the server still makes objects once its last one is gone.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteThing, reinterpret_cast<void**>(&thing)),
              S_OK);
    EXPECT_EQ(infoOf(thing).pid, pid);
    thing->Release();
    EXPECT_EQ(factory->CreateInstance(factory, IID_IRemoteThing, reinterpret_cast<void**>(&thing)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    waitForEnd(pid);
}

TEST_F(LocalServer, ServerThatDiesAnswersDisconnected) {
    registerServer("mta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    LONG pid = infoOf(thing).pid;
    kill(pid, SIGKILL);
    waitForEnd(pid);
    // Whether the connection's end is seen before or after a call goes out.
    for (int i = 0; i < 2; ++i) {
        LONG live = 0;
        HRESULT hr = thing->get_LiveObjects(&live);
        EXPECT_TRUE(hr == RPC_E_DISCONNECTED || hr == RPC_E_SERVER_DIED) << std::hex << hr;
    }
    thing->Release();
}

TEST_F(LocalServer, ServerThatEndsWithoutRegisteringFailsTheActivation) {
    registerServer("exit");
    EXPECT_EQ(create(CO_E_SERVER_EXEC_FAILURE), nullptr);
}

WIN32_TEST_CHILD(holdObject) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IRemoteThing* thing = create();
    if (!thing)
        return 1;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\OstwickRemoteTestHolding");
    SetEvent(ready);
    for (;;)
        pause(); // killed by the test, holding the object
}

TEST_F(LocalServer, ClientThatDiesGivesBackItsObjects) {
    registerServer("mta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OstwickRemoteTestHolding");
    auto child = win32testing::spawnChild("holdObject");
    ASSERT_EQ(WaitForSingleObject(holding, INFINITE), WAIT_OBJECT_0);
    LONG live = 0;
    ASSERT_EQ(thing->get_LiveObjects(&live), S_OK);
    EXPECT_EQ(live, 2);
    child.kill();
    child.wait();
    while (thing->get_LiveObjects(&live) == S_OK && live != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(live, 1);
    LONG pid = infoOf(thing).pid;
    CloseHandle(holding);
    thing->Release();
    waitForEnd(pid);
}

// A class object of the multithreaded apartment that counts its references
// (one its own). Once `armed` (a named event) is set, a release from another
// thread, which can only be the one a peer gives back, sets `releasing` and
// then takes a while.
class CountedClassObject final : public IClassFactory {
public:
    explicit CountedClassObject(HANDLE armed) : armed_(armed) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        if (GetCurrentThreadId() != owner_ && WaitForSingleObject(armed_, 0) == WAIT_OBJECT_0) {
            SetEvent(releasing);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return --refs;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    std::atomic<ULONG> refs{1};
    HANDLE releasing = CreateEventW(nullptr, TRUE, FALSE, nullptr);

private:
    const DWORD owner_ = GetCurrentThreadId();
    HANDLE armed_;
};

const CLSID kCountedClass = {
    0x7d3a1e4f, 0x2b6c, 0x4f1a, {0x8e, 0x55, 0x0c, 0x9b, 0x3d, 0x2a, 0x6f, 0x10}};

// Offers a CountedClassObject; args: "hold" (once the peer has it, armed)
// or "release" (once a release of the peer's is under way), then the
// names of the events ready and armed. Leaves COM then, and answers 0 when
// the object is back to its own reference, 10 + the count otherwise.
WIN32_TEST_CHILD(offerCountedClassObject) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(args[1]).c_str());
    HANDLE armed = OpenEventW(SYNCHRONIZE, FALSE, wide(args[2]).c_str());
    if (!ready || !armed)
        return 2;
    CountedClassObject object(armed);
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(kCountedClass, &object, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        return 3;
    SetEvent(ready);
    if (WaitForSingleObject(args[0] == "hold" ? armed : object.releasing, 30000) != WAIT_OBJECT_0)
        return 4;
    CoRevokeClassObject(cookie);
    CoUninitialize();
    const ULONG refs = object.refs;
    return refs == 1 ? 0 : 10 + static_cast<int>(refs);
}

// The last thread to leave the multithreaded apartment takes back what peers
// hold of its objects, and waits for a peer's release already under way: no
// reference is left to reach the object once CoUninitialize has returned.
TEST_F(LocalServer, LeavingCOMGivesBackWhatPeersHoldBeforeItReturns) {
    for (const char* mode : {"hold", "release"}) {
        SCOPED_TRACE(mode);
        const std::string ready = std::string("Local\\OstwickCountedReady-") + mode;
        const std::string armed = std::string("Local\\OstwickCountedArmed-") + mode;
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, wide(ready).c_str());
        HANDLE armedEvent = CreateEventW(nullptr, TRUE, FALSE, wide(armed).c_str());
        auto server = win32testing::spawnChild("offerCountedClassObject", {mode, ready, armed});
        ASSERT_EQ(WaitForSingleObject(readyEvent, 30000), WAIT_OBJECT_0);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(CoGetClassObject(kCountedClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  S_OK);
        SetEvent(armedEvent);
        if (std::string(mode) == "release") {
            factory->Release();
            factory = nullptr;
        }
        EXPECT_EQ(server.wait(), 0);
        if (factory)
            factory->Release(); // the server has gone
        CloseHandle(readyEvent);
        CloseHandle(armedEvent);
    }
}

TEST_F(LocalServer, MalformedFrameClosesOnlyItsConnection) {
    registerServer("mta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    std::string path =
        std::string(CompatWin32_RuntimeDirectory()) + "/com/{7D3A1E43-2B6C-4F1A-8E55-0C9B3D2A6F10}";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char garbage[64];
    std::memset(garbage, 0xAB, sizeof garbage);
    ASSERT_EQ(send(fd, garbage, sizeof garbage, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof garbage));
    // The server drops the connection: reading ends (after its greeting).
    char buffer[256];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    close(fd);
    LONG live = 0;
    EXPECT_EQ(thing->get_LiveObjects(&live), S_OK);
    EXPECT_EQ(live, 1);
    LONG pid = infoOf(thing).pid;
    thing->Release();
    waitForEnd(pid);
}

// --- Peers that misbehave ---------------------------------------------------------

using win32::rpc::FrameHeader;
using win32::rpc::FrameKind;

std::string classSocketPath() {
    return std::string(CompatWin32_RuntimeDirectory()) +
           "/com/{7D3A1E43-2B6C-4F1A-8E55-0C9B3D2A6F10}";
}

// A connection to the class's socket made by hand; reads give up after 20 s.
int rawClassConnection() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = classSocketPath();
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The kind of the first frame the server sends (Hello or Refused), 0 when
// none came.
uint32_t greeting(int fd) {
    FrameHeader h;
    if (recv(fd, &h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h))
        return 0;
    std::vector<char> body(std::min<uint32_t>(h.length, win32::rpc::kMaxFrameBody));
    if (!body.empty())
        recv(fd, body.data(), body.size(), MSG_WAITALL);
    return h.kind;
}

template <class F> bool within20s(F done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST_F(LocalServer, ForgedDeliveriesToTheApartmentWindowAreRefused) {
    registerServer("sta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    LONG pid = infoOf(thing).pid;
    // Post and send to every apartment window of the server what carried a
    // call's address: numbers that name nothing there, and an address.
    constexpr UINT kDeliver = WM_APP + 0x3C1;
    int forged = 0;
    for (HWND h = nullptr;
         (h = FindWindowExW(HWND_MESSAGE, h, L"OleMainThreadWndClass", nullptr));) {
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (static_cast<LONG>(owner) != pid)
            continue;
        for (LPARAM bogus : {LPARAM(0x41414141), LPARAM(1), LPARAM(-1), LPARAM(0)}) {
            EXPECT_TRUE(PostMessageW(h, kDeliver, 0, bogus));
            DWORD_PTR result = 0;
            SendMessageTimeoutW(h, kDeliver, 0, bogus, SMTO_NORMAL, 5000, &result);
            ++forged;
        }
    }
    EXPECT_GT(forged, 0);
    // The server lives and serves on the same thread.
    ServerInfo info = infoOf(thing);
    EXPECT_EQ(info.pid, pid);
    EXPECT_EQ(info.call, info.registering);
    thing->Release();
    waitForEnd(pid);
}

// Opens args[1] connections to the class socket; writes how many were
// refused to args[0] and waits to be killed.
WIN32_TEST_CHILD(channelFlood) {
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < std::stoi(args[1]); ++i) {
        int fd = rawClassConnection();
        if (fd < 0)
            return 2;
        uint32_t kind = greeting(fd);
        if (kind == static_cast<uint32_t>(FrameKind::Refused))
            ++refused;
        else if (kind != static_cast<uint32_t>(FrameKind::Hello))
            return 3;
        fds.push_back(fd);
    }
    std::ofstream(args[0]) << refused << "\n";
    for (;;)
        pause();
}

TEST_F(LocalServer, AClientProcessGetsABoundedShareOfTheServersConnections) {
    registerServer("mta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    std::string report = win32testing::machineRoot() + "/channel-flood.report";
    auto flood = win32testing::spawnChild(
        "channelFlood", {report, std::to_string(win32::rpc::kMaxChannelsPerPeer + 4)});
    std::string line;
    ASSERT_TRUE(within20s([&] {
        std::ifstream in(report);
        return std::getline(in, line) && !in.eof();
    }));
    EXPECT_EQ(line, "4");
    // Other clients are served as before, old connections and new.
    LONG live = 0;
    EXPECT_EQ(thing->get_LiveObjects(&live), S_OK);
    IRemoteThing* second = create();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(infoOf(second).pid, infoOf(thing).pid);
    second->Release();
    LONG pid = infoOf(thing).pid;
    // When the flood ends, its share comes back.
    flood.kill();
    flood.wait();
    EXPECT_TRUE(within20s([&] {
        int fd = rawClassConnection();
        bool hello = fd >= 0 && greeting(fd) == static_cast<uint32_t>(FrameKind::Hello);
        if (fd >= 0)
            close(fd);
        return hello;
    }));
    thing->Release();
    waitForEnd(pid);
}

// Opens args[1] connections to the class socket and sends nothing on them;
// writes "open" to args[0] once each has been greeted (or refused), then
// "ended" once the server has ended every one ("held" when it has not
// within 60 s), and waits to be killed.
WIN32_TEST_CHILD(idleChannels) {
    std::vector<int> fds;
    for (int i = 0; i < std::stoi(args[1]); ++i) {
        int fd = rawClassConnection();
        if (fd < 0)
            return 2;
        if (greeting(fd) == 0)
            return 3;
        fds.push_back(fd);
    }
    std::ofstream(args[0]) << "open\n";
    const bool ended = win32testing::endedByPeer(fds);
    std::ofstream(args[0], std::ios::app) << (ended ? "ended" : "held") << "\n";
    for (;;)
        pause();
}

// The lines a child has written to `path` once there are `count` of them
// (within 20 s).
std::vector<std::string> linesOnce(const std::string& path, size_t count) {
    std::vector<std::string> lines;
    within20s([&] {
        std::ifstream in(path);
        lines.clear();
        for (std::string line; lines.size() < count && std::getline(in, line) && !in.eof();)
            lines.push_back(line);
        return lines.size() == count;
    });
    return lines;
}

TEST_F(LocalServer, ConnectionsThatSendNothingHoldTheRoomOnlyBriefly) {
    registerServer("mta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    LONG pid = infoOf(thing).pid;
    // Processes that take every connection the server admits, each its
    // whole share, and never call anything.
    constexpr int kHolders = win32::rpc::kMaxChannels / win32::rpc::kMaxChannelsPerPeer;
    std::vector<win32testing::Process> holders;
    std::vector<std::string> reports;
    for (int i = 0; i < kHolders; ++i) {
        reports.push_back(win32testing::machineRoot() + "/idle-channels." + std::to_string(i));
        holders.push_back(win32testing::spawnChild(
            "idleChannels", {reports.back(), std::to_string(win32::rpc::kMaxChannelsPerPeer)}));
    }
    for (const auto& report : reports)
        ASSERT_EQ(linesOnce(report, 1), std::vector<std::string>{"open"});

    // Another client gets the class object within the deadline's bound (and
    // a generous margin), once the idle connections have been ended.
    const auto bound = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(win32::rpc::kFirstFrameMs) + 20s;
    HRESULT hr = E_FAIL;
    while (FAILED(hr) && std::chrono::steady_clock::now() < bound) {
        IClassFactory* factory = nullptr;
        hr = CoGetClassObject(CLSID_RemoteThing, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory));
        if (SUCCEEDED(hr))
            factory->Release();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(hr, S_OK);
    for (const auto& report : reports) {
        auto lines = linesOnce(report, 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "ended");
    }
    // The client that used its connection is served as before.
    LONG live = 0;
    EXPECT_EQ(thing->get_LiveObjects(&live), S_OK);
    EXPECT_EQ(live, 1);
    for (auto& holder : holders)
        holder.kill();
    thing->Release();
    waitForEnd(pid);
}

long residentKiB(LONG pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(LocalServer, FramesThatNeverComeWholeCostLittleAndEndTheirConnection) {
    registerServer("mta");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    LONG pid = infoOf(thing).pid;
    // Connections that announce the longest frames and send one byte of each.
    constexpr int kStalled = 8;
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i) {
        int fd = rawClassConnection();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(greeting(fd), static_cast<uint32_t>(FrameKind::Hello));
        fds.push_back(fd);
    }
    // What the connections' readers cost the server before any frame comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = residentKiB(pid);
    for (int fd : fds) {
        FrameHeader h;
        h.kind = static_cast<uint32_t>(FrameKind::Call);
        h.length = win32::rpc::kMaxFrameBody;
        h.callId = 1;
        char bytes[sizeof h + 1] = {};
        std::memcpy(bytes, &h, sizeof h);
        ASSERT_EQ(send(fd, bytes, sizeof bytes, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes));
    }
    // Until the server gives up on them, its memory stays near where it was.
    long peak = before;
    size_t ended = 0;
    for (int i = 0; i < 3000 && ended < fds.size(); ++i) {
        peak = std::max(peak, residentKiB(pid));
        ended = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            char c;
            ended += poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended, fds.size()); // each stalled frame ended its connection
    // Buffers made whole at once would take kStalled times the longest frame.
    EXPECT_LT(peak - before, long(win32::rpc::kMaxFrameBody / 1024) * kStalled / 2)
        << peak - before;
    for (int fd : fds)
        close(fd);
    LONG live = 0;
    EXPECT_EQ(thing->get_LiveObjects(&live), S_OK);
    thing->Release();
    waitForEnd(pid);
}

TEST_F(LocalServer, AcceptingPausesWhileTheServerIsOutOfDescriptors) {
    registerServer("starved");
    IRemoteThing* thing = create();
    ASSERT_NE(thing, nullptr);
    LONG pid = infoOf(thing).pid;
    EXPECT_EQ(thing->Fail(S_OK), S_OK); // the server then has no descriptor left
    // A connection it cannot accept waits in its backlog; a server that
    // polled again at once would spin on it.
    int fd = rawClassConnection();
    ASSERT_GE(fd, 0);
    int busy = 0;
    constexpr int kSamples = 200;
    for (int i = 0; i < kSamples; ++i) {
        busy += win32testing::runningThreads(pid) > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(busy, kSamples / 2);
    close(fd);
    kill(pid, SIGKILL); // it could not end cleanly without descriptors
    waitForEnd(pid);
    thing->Release();
}

} // namespace
