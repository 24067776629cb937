// A tiny plugin for the runtime's tests: it writes each step of its life to
// the log ("TestPlugin <step>"), opens a window while signed in whose button
// 1001 closes it, and fires a local event when that window is destroyed.
#include <addinhost/IPellumPluginHost.h>

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>

#include <FennicLogger.h>

#include <windows.h>

#include <atomic>
#include <string>

namespace {

// DllGetClassObject compares the requested class with this value, and any other class gets
// CLASS_E_CLASSNOTAVAILABLE.
constexpr CLSID kClassId = win32::com_detail::parseGuid("9A3C1F52-7B1E-4D2A-9E61-0C5B2F7A4D13");
constexpr wchar_t kWindowTitle[] = L"TestPluginWindow";
constexpr wchar_t kClosedEvent[] = L"TestPluginWindowClosed";
// windowProc destroys the window when a WM_COMMAND carries this id in the low word of wParam.
constexpr int kCloseButton = 1001;

// Counts the live TestPlugin and Factory objects: each constructor adds one and each destructor
// takes one away, and DllCanUnloadNow answers S_OK only when the count is zero.
std::atomic<long> g_objects{0};

// A test's listener window, when there is one, hears of these steps: the
// plugin waits in a send to another thread, as one that calls a thread of
// its own does.
constexpr WPARAM kInitPluginStep = 1;
constexpr WPARAM kLoggedInStep = 2;

// Looks for a top-level window by title and, if one exists, blocks in SendMessageW until that
// window's thread handles WM_USER with the step in wParam; with no listener nothing is sent.
void tellListener(WPARAM step) {
    if (HWND listener = FindWindowW(nullptr, L"TestPluginListener"))
        SendMessageW(listener, WM_USER, step, 0);
}

void note(const std::string& step) {
    // The function-local static fetches the logger on the first call only, and later notes reuse
    // it.
    static FennicLogger* logger = FennicLogger_getLogger("TestPlugin");
    FennicLog(logger, FennicLogLevel_Info, "TestPlugin.cpp", 0, "note", "TestPlugin " + step);
}

// Casts each wide character to char one by one, so L"abc" becomes "abc"; a null or empty string
// gives "".
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text)
        out += char(*text);
    return out;
}

// One object serves three interfaces; the host calls initPlugin first, and the host_ and factory_
// it stores are what loggedIn, the menu callbacks and windowProc use later.
class TestPlugin : public IPellumPlugin,
                   public IPellumShellMenuEvents,
                   public IPellumDragAndDropEvents {
public:
    TestPlugin() { ++g_objects; }
    virtual ~TestPlugin() {
        note("released");
        --g_objects;
    }

    // IUnknown maps to the IPellumPlugin base so identity queries always return the same pointer;
    // each success adds a reference that the caller must release.
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IPellumPlugin)
            *out = static_cast<IPellumPlugin*>(this);
        else if (riid == IID_IPellumShellMenuEvents)
            *out = static_cast<IPellumShellMenuEvents*>(this);
        else if (riid == IID_IPellumDragAndDropEvents)
            *out = static_cast<IPellumDragAndDropEvents*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    // Returns the value from the decrement itself, because the member is gone once the object
    // deletes itself at zero.
    STDMETHODIMP_(ULONG) Release() override {
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

    // A null provider leaves factory_ null, which the note reports as services=0 and which later
    // makes loggedIn skip the config write.
    STDMETHODIMP initPlugin(IPellumPluginHost* host, IPellumServiceProvider* provider) override {
        host_ = host;
        if (provider) {
            // The service name is passed as a BSTR that lives only for the lookup and is freed
            // right after.
            BSTR name = SysAllocString(L"PellumServiceFactory");
            factory_ = static_cast<FennicUnified::ServiceFactory*>(provider->getService(name));
            SysFreeString(name);
        }
        note(std::string("initPlugin services=") + (factory_ ? "1" : "0"));
        // The listener hears of this step before any host call is made.
        tellListener(kInitPluginStep);
        // With a null host, the log lines and the product name are skipped.
        if (host_) {
            host_->writeLog(4, "TestPlugin.cpp", __LINE__, "TestPlugin::initPlugin",
                            L"TestPlugin logs through the host");
            host_->writeLog(4, "TestPlugin.cpp", __LINE__, "TestPlugin::initPlugin",
                            std::wstring(L"TestPlugin language resource ") +
                                host_->getLanguageResourceName());
            host_->setProductName(L"Test Product");
        }
        return S_OK;
    }
    STDMETHODIMP startPlugin() override {
        note("startPlugin");
        return S_OK;
    }
    STDMETHODIMP destroy(LONG) override {
        note("destroy");
        return S_OK;
    }
    // Destroying the window runs windowProc's WM_DESTROY branch, which fires the closed event that
    // processLocalEvent uses to clear window_.
    STDMETHODIMP loggedOut() override {
        note("loggedOut");
        if (window_)
            DestroyWindow(window_);
        return S_OK;
    }
    STDMETHODIMP loggedIn() override {
        note("loggedIn");
        tellListener(kLoggedInStep);
        // The class is registered on every login; after the first time RegisterClassExW fails
        // because the class exists, and CreateWindowExW still uses the registered class.
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TestPluginWindowClass";
        RegisterClassExW(&wc);
        // Set before CreateWindowExW, because the static windowProc reaches host_ only through
        // s_self and can receive messages during creation.
        s_self = this;
        window_ = CreateWindowExW(0, wc.lpszClassName, kWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                  100, nullptr, nullptr, wc.hInstance, nullptr);
        // The config value is written only when both the factory and its ConfigService are found.
        if (factory_) {
            if (auto config = factory_->getServiceByType<FennicUnified::ConfigService>())
                config->setConfigValue(L"TestPluginSignedIn", L"true");
        }
        return S_OK;
    }
    STDMETHODIMP shutdownRequested(LONG) override {
        note("shutdownRequested");
        return S_OK;
    }
    STDMETHODIMP logoutRequested(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP reservedOperation(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP processLocalEvent(BSTR eventName, LONG, LONG) override {
        // Only an exact match of the name counts as ours, but every event is still logged.
        bool ours = eventName && std::wstring(eventName) == kClosedEvent;
        note("processLocalEvent " + narrow(eventName) +
             " windowAlive=" + (window_ && IsWindow(window_) ? "1" : "0"));
        if (ours)
            window_ = nullptr; // the window's object would be deleted here
        return S_OK;
    }
    STDMETHODIMP onDefaultActionRequested(LONG,
                                          std::shared_ptr<PellumSelectionContextStruct> context,
                                          bool* handled) override {
        // Logs the first contact's jid, or an empty name when the context is null or has no
        // contacts.
        note("defaultAction " +
             narrow(context && !context->contacts.empty() ? context->contacts[0]->jid : nullptr));
        // Reports the action as not handled whenever the caller passed a place to write it.
        if (handled)
            *handled = false;
        return S_OK;
    }
    STDMETHODIMP onApplicationStateChanged(LONG state) override {
        note("appState " + std::to_string(state));
        return S_OK;
    }

    // data -> pointer -> IDataObject pointer.
    STDMETHODIMP isDroppable(void* data, bool* droppable) override {
        *droppable = false;
        // Each level of the indirection is checked before it is dereferenced; any null returns
        // E_POINTER with droppable already false.
        auto*** object = static_cast<IDataObject***>(data);
        if (!object || !*object || !**object)
            return E_POINTER;
        // Asks only for Unicode text in global memory; an object without it gives S_OK with
        // droppable false.
        FORMATETC format{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (FAILED((**object)->GetData(&format, &medium)))
            return S_OK;
        // The text is kept for onDropped, and droppable becomes true only when that text is
        // non-empty.
        dropped_ = narrow(static_cast<const wchar_t*>(GlobalLock(medium.hGlobal)));
        GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
        *droppable = !dropped_.empty();
        return S_OK;
    }
    // Logs the text stored by the last isDroppable call, which is empty if none was read.
    STDMETHODIMP onDropped(LONG) override {
        note("dropped " + dropped_);
        return S_OK;
    }

    // Each menu load takes a fresh command id from the host and overwrites commandId_, so only the
    // item from the latest load is recognised later.
    STDMETHODIMP onShellMenuLoaded(LONG menu, BSTR menuName,
                                   std::shared_ptr<PellumSelectionContextStruct>) override {
        IPellumShellMenu* shellMenu = nullptr;
        if (host_ && SUCCEEDED(host_->QueryInterface(__uuidof(IPellumShellMenu),
                                                     reinterpret_cast<void**>(&shellMenu)))) {
            commandId_ = host_->newMenuCommandId();
            BSTR command = SysAllocString(L"TestCommand");
            BSTR text = SysAllocString(L"Test item");
            shellMenu->setMenuItem(menu, menuName, commandId_, command, text, 0, true, 0, 0, 0);
            SysFreeString(command);
            SysFreeString(text);
            // Drops the reference that the successful QueryInterface added.
            shellMenu->Release();
        }
        return S_OK;
    }
    STDMETHODIMP onShellMenuOpened(LONG, BSTR,
                                   std::shared_ptr<PellumSelectionContextStruct>) override {
        return S_OK;
    }
    STDMETHODIMP onShellMenuClosed(LONG) override {
        note("menu closed");
        return S_OK;
    }
    STDMETHODIMP onShellMenuUnloaded(LONG) override {
        note("menu unloaded");
        return S_OK;
    }
    STDMETHODIMP onShellMenuCommandExecuted(int commandId, LONG,
                                            std::shared_ptr<PellumSelectionContextStruct>,
                                            LONG) override {
        // Commands from other items are ignored without logging.
        if (commandId != commandId_)
            return S_OK;
        note("command " + std::to_string(commandId));
        // The item calls a number through the client.
        auto selection = std::make_shared<PellumSelectionContextStruct>();
        selection->contacts.push_back(std::make_unique<PellumContactRecord>());
        selection->contacts.back()->setProperty(L"PhoneNumber", L"+15550199");
        host_->startCallsForSelection(selection, 0);
        return S_OK;
    }

private:
    // A static procedure has no this pointer, so it reaches the plugin through s_self.
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_COMMAND && LOWORD(wParam) == kCloseButton) {
            DestroyWindow(hwnd);
            return 0;
        }
        // WM_DESTROY comes either from the close button or from loggedOut; the event is fired only
        // while s_self and its host are set.
        if (message == WM_DESTROY && s_self && s_self->host_) {
            BSTR name = SysAllocString(kClosedEvent);
            s_self->host_->fireLocalEvent(name, 0, 0);
            SysFreeString(name);
            note("window destroyed");
        }
        // Every message, including the WM_DESTROY handled above, also goes to DefWindowProcW,
        // except the close-button command.
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    // Points at the plugin that last ran loggedIn, and is shared with windowProc.
    static inline TestPlugin* s_self = nullptr;
    std::atomic<ULONG> references_{0};
    IPellumPluginHost* host_ = nullptr;
    FennicUnified::ServiceFactory* factory_ = nullptr;
    HWND window_ = nullptr;
    // Stays -1 until a menu load assigns an id.
    int commandId_ = -1;
    std::string dropped_;
};

class Factory : public IClassFactory {
public:
    Factory() { ++g_objects; }
    virtual ~Factory() { --g_objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    // The plugin starts at zero references: AddRef gives 1, a successful QueryInterface gives 2,
    // and Release leaves the caller's 1; if QueryInterface fails, Release drops it to 0 and
    // deletes it.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* plugin = new TestPlugin;
        plugin->AddRef();
        HRESULT hr = plugin->QueryInterface(riid, out);
        plugin->Release();
        return hr;
    }
    // With no server lock, DllCanUnloadNow depends only on g_objects.
    STDMETHODIMP LockServer(BOOL) override { return E_NOTIMPL; }

private:
    std::atomic<ULONG> references_{0};
};

} // namespace

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason,
                                                                      LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        note("DllMain attach");
    else if (reason == DLL_PROCESS_DETACH) {
        // The window class names this library's window procedure: a later
        // load (at another address) must register it afresh.
        UnregisterClassW(L"TestPluginWindowClass", GetModuleHandleW(nullptr));
        note("DllMain detach");
    }
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    // The out pointer is cleared before the class check, so every failure after this leaves it
    // null.
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (clsid != kClassId)
        return CLASS_E_CLASSNOTAVAILABLE;
    // Uses the same AddRef, QueryInterface, Release pattern as CreateInstance, so an unsupported
    // interface deletes the factory at once.
    auto* factory = new Factory;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // S_FALSE keeps the library loaded while any plugin or factory is still alive.
    return g_objects == 0 ? S_OK : S_FALSE;
}
