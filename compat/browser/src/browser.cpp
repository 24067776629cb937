// The simulated Internet Explorer: browser objects of CLSID_InternetExplorer
// with their frame windows on the browser's own thread, and the journal.
#include <browser/control.h>
#include <exdisp.h>

#include <atlcom.h>
#include <win32/control.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace compat_browser {
namespace {

constexpr wchar_t kFrameClass[] = L"IEFrame";
constexpr wchar_t kHostClass[] = L"CompatBrowserHost";
constexpr wchar_t kFrameTitle[] = L"Internet Explorer";
// Sent to the host window: make the frame window of the Frame whose number
// is in lParam (see State::creating).
constexpr UINT kCreateFrame = WM_APP + 1;
// Where a new frame window appears before anyone places it.
constexpr int kDefaultLeft = 120, kDefaultTop = 80, kDefaultWidth = 800, kDefaultHeight = 600;

// One browser's window and settings; lives as long as the process, so the
// object and the window may go in either order.
struct Frame {
    UINT serial = 0;
    HWND hwnd = nullptr;
    bool open = false;
    bool addressBar = true;
    int toolBar = 1;
    bool menuBar = true;
};

struct Event {
    COMPAT_BROWSER_EVENT event;
    std::wstring url;
};

struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Frame>> frames; // by serial number - 1
    std::vector<Event> journal;
    UINT liveObjects = 0;
    HWND host = nullptr;
    // Frames waiting for their window, by number: the host window's message
    // carries the number, never the frame's address, so that a message that
    // did not come from here (any process of the user may post to the
    // window) names nothing.
    std::map<LPARAM, std::shared_ptr<Frame>> creating;
    LPARAM nextCreating = 1;
};

State& state() {
    static auto* s = new State;
    return *s;
}

void record(const Frame& frame, COMPAT_BROWSER_CALL call, LONG value, BOOL flagsGiven = FALSE,
            std::wstring url = {}) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.journal.push_back(Event{
        COMPAT_BROWSER_EVENT{call, frame.serial, frame.hwnd, value, flagsGiven}, std::move(url)});
}

std::shared_ptr<Frame> frameOf(HWND hwnd) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& f : s.frames)
        if (f->open && f->hwnd == hwnd)
            return f;
    return nullptr;
}

LRESULT CALLBACK FrameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        for (auto& f : s.frames)
            if (f->hwnd == hwnd)
                f->open = false;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kCreateFrame)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    std::shared_ptr<Frame> frame;
    {
        std::lock_guard lock(state().mutex);
        auto found = state().creating.find(lParam);
        if (found != state().creating.end()) {
            frame = found->second;
            state().creating.erase(found);
        }
    }
    if (!frame) {
        OutputDebugStringA("compat_browser: refused a frame request that names no frame\n");
        return 0;
    }
    HWND created =
        CreateWindowExW(0, kFrameClass, kFrameTitle, WS_OVERLAPPEDWINDOW, kDefaultLeft, kDefaultTop,
                        kDefaultWidth, kDefaultHeight, nullptr, nullptr, nullptr, nullptr);
    if (created) {
        std::lock_guard lock(state().mutex);
        frame->hwnd = created;
        frame->open = true;
    }
    return created ? 1 : 0;
}

// The browser's user-interface thread: it owns every frame window and runs
// their messages for the life of the process.
void browserThread(std::promise<HWND>* ready) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FrameProc;
    wc.lpszClassName = kFrameClass;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = kHostClass;
    RegisterClassExW(&wc);
    ready->set_value(CreateWindowExW(0, kHostClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     nullptr, nullptr));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
}

HWND hostWindow() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::promise<HWND> ready;
        std::thread(browserThread, &ready).detach();
        HWND host = ready.get_future().get();
        std::lock_guard lock(state().mutex);
        state().host = host;
    });
    std::lock_guard lock(state().mutex);
    return state().host;
}

// A new browser with its window open; null when the window can't be made.
std::shared_ptr<Frame> openFrame() {
    HWND host = hostWindow();
    if (!host)
        return nullptr;
    auto frame = std::make_shared<Frame>();
    State& s = state();
    LPARAM number;
    {
        std::lock_guard lock(s.mutex);
        number = s.nextCreating++;
        s.creating[number] = frame;
    }
    SendMessageW(host, kCreateFrame, 0, number);
    std::lock_guard lock(s.mutex);
    s.creating.erase(number);
    if (!frame->open)
        return nullptr;
    s.frames.push_back(frame);
    frame->serial = UINT(s.frames.size());
    return frame;
}

// A number that Flags holds, if any.
bool flagsValue(const VARIANT* flags, LONG* value) {
    *value = 0;
    if (!flags)
        return false;
    if (flags->vt == (VT_VARIANT | VT_BYREF) && flags->pvarVal)
        flags = flags->pvarVal;
    switch (flags->vt) {
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_UINT:
        *value = flags->lVal;
        return true;
    case VT_I2:
        *value = flags->iVal;
        return true;
    case VT_UI2:
        *value = flags->uiVal;
        return true;
    default:
        return false;
    }
}

class WebBrowser : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                   public ATL::IDispatchWithoutTypeInfo<IWebBrowser2> {
public:
    explicit WebBrowser(std::shared_ptr<Frame> frame) : frame_(std::move(frame)) {
        std::lock_guard lock(state().mutex);
        ++state().liveObjects;
    }
    virtual ~WebBrowser() {
        std::lock_guard lock(state().mutex);
        --state().liveObjects;
    }

    BEGIN_COM_MAP(WebBrowser)
    COM_INTERFACE_ENTRY(IWebBrowser2)
    COM_INTERFACE_ENTRY(IWebBrowserApp)
    COM_INTERFACE_ENTRY(IWebBrowser)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // --- What the simulation serves -----------------------------------------

    HRESULT STDMETHODCALLTYPE Navigate2(VARIANT* URL, VARIANT* Flags, VARIANT*, VARIANT*,
                                        VARIANT*) override {
        if (HRESULT hr = alive(); FAILED(hr))
            return hr;
        if (!URL)
            return E_INVALIDARG;
        const VARIANT* url =
            URL->vt == (VT_VARIANT | VT_BYREF) && URL->pvarVal ? URL->pvarVal : URL;
        if (url->vt != VT_BSTR)
            return E_INVALIDARG;
        LONG flags = 0;
        const bool given = flagsValue(Flags, &flags);
        record(*frame_, COMPAT_BROWSER_NAVIGATE, flags, given ? TRUE : FALSE,
               url->bstrVal ? std::wstring(url->bstrVal, SysStringLen(url->bstrVal))
                            : std::wstring());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_HWND(SHANDLE_PTR* pHWND) override {
        if (pHWND)
            *pHWND = 0;
        return read(pHWND, [&](SHANDLE_PTR& out) {
            out = reinterpret_cast<SHANDLE_PTR>(frame_->hwnd);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL* pBool) override {
        return read(pBool, [&](VARIANT_BOOL& out) {
            out = IsWindowVisible(frame_->hwnd) ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL Value) override {
        return write(COMPAT_BROWSER_VISIBLE, Value ? 1 : 0, [&] {
            ShowWindow(frame_->hwnd, Value ? SW_SHOW : SW_HIDE);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE get_Left(LONG* pl) override {
        return readRect(pl, [](const RECT& r) { return r.left; });
    }
    HRESULT STDMETHODCALLTYPE get_Top(LONG* pl) override {
        return readRect(pl, [](const RECT& r) { return r.top; });
    }
    HRESULT STDMETHODCALLTYPE get_Width(LONG* pl) override {
        return readRect(pl, [](const RECT& r) { return r.right - r.left; });
    }
    HRESULT STDMETHODCALLTYPE get_Height(LONG* pl) override {
        return readRect(pl, [](const RECT& r) { return r.bottom - r.top; });
    }
    HRESULT STDMETHODCALLTYPE put_Left(LONG Left) override {
        return place(COMPAT_BROWSER_LEFT, Left, [&](RECT& r) {
            r = {Left, r.top, Left + (r.right - r.left), r.bottom};
        });
    }
    HRESULT STDMETHODCALLTYPE put_Top(LONG Top) override {
        return place(COMPAT_BROWSER_TOP, Top, [&](RECT& r) {
            r = {r.left, Top, r.right, Top + (r.bottom - r.top)};
        });
    }
    HRESULT STDMETHODCALLTYPE put_Width(LONG Width) override {
        return place(COMPAT_BROWSER_WIDTH, Width, [&](RECT& r) { r.right = r.left + Width; });
    }
    HRESULT STDMETHODCALLTYPE put_Height(LONG Height) override {
        return place(COMPAT_BROWSER_HEIGHT, Height, [&](RECT& r) { r.bottom = r.top + Height; });
    }

    HRESULT STDMETHODCALLTYPE get_AddressBar(VARIANT_BOOL* Value) override {
        return readSetting(Value, &Frame::addressBar);
    }
    HRESULT STDMETHODCALLTYPE put_AddressBar(VARIANT_BOOL Value) override {
        return writeSetting(COMPAT_BROWSER_ADDRESS_BAR, Value != VARIANT_FALSE, &Frame::addressBar);
    }
    HRESULT STDMETHODCALLTYPE get_MenuBar(VARIANT_BOOL* Value) override {
        return readSetting(Value, &Frame::menuBar);
    }
    HRESULT STDMETHODCALLTYPE put_MenuBar(VARIANT_BOOL Value) override {
        return writeSetting(COMPAT_BROWSER_MENU_BAR, Value != VARIANT_FALSE, &Frame::menuBar);
    }
    HRESULT STDMETHODCALLTYPE get_ToolBar(int* Value) override {
        return read(Value, [&](int& out) {
            std::lock_guard lock(state().mutex);
            out = frame_->toolBar;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE put_ToolBar(int Value) override {
        return write(COMPAT_BROWSER_TOOL_BAR, Value, [&] {
            std::lock_guard lock(state().mutex);
            frame_->toolBar = Value;
            return S_OK;
        });
    }

    // --- Not simulated ------------------------------------------------------

    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoHome() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoSearch() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Navigate(BSTR, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Refresh() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Refresh2(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Application(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Parent(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Container(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Document(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TopLevelContainer(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocationName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocationURL(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Busy(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Quit() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClientToWindow(int*, int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FullName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_StatusBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusText(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_StatusText(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FullScreen(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_FullScreen(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryStatusWB(OLECMDID, OLECMDF*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ExecWB(OLECMDID, OLECMDEXECOPT, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ShowBrowserBar(VARIANT*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ReadyState(READYSTATE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Offline(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Offline(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Silent(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Silent(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RegisterAsBrowser(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RegisterAsBrowser(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RegisterAsDropTarget(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RegisterAsDropTarget(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TheaterMode(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_TheaterMode(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Resizable(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Resizable(VARIANT_BOOL) override { return E_NOTIMPL; }

private:
    // An object whose window its user has closed is cut off from its
    // browser, as from a browser process that has gone.
    HRESULT alive() const {
        std::lock_guard lock(state().mutex);
        return frame_->open ? S_OK : RPC_E_DISCONNECTED;
    }

    // A property read: `get` fills *out once the object is known alive.
    template <class T, class Get> HRESULT read(T* out, Get get) const {
        if (!out)
            return E_POINTER;
        if (HRESULT hr = alive(); FAILED(hr))
            return hr;
        return get(*out);
    }
    // A property change, journalled once `set` has succeeded.
    template <class Set> HRESULT write(COMPAT_BROWSER_CALL call, LONG value, Set set) {
        if (HRESULT hr = alive(); FAILED(hr))
            return hr;
        if (HRESULT hr = set(); FAILED(hr))
            return hr;
        record(*frame_, call, value);
        return S_OK;
    }

    template <class Measure> HRESULT readRect(LONG* out, Measure measure) const {
        return read(out, [&](LONG& value) {
            RECT r{};
            if (!GetWindowRect(frame_->hwnd, &r))
                return RPC_E_DISCONNECTED;
            value = measure(r);
            return S_OK;
        });
    }
    template <class Change> HRESULT place(COMPAT_BROWSER_CALL call, LONG value, Change change) {
        return write(call, value, [&] {
            RECT r{};
            if (!GetWindowRect(frame_->hwnd, &r))
                return RPC_E_DISCONNECTED;
            change(r);
            return SetWindowPos(frame_->hwnd, nullptr, r.left, r.top, r.right - r.left,
                                r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE)
                       ? S_OK
                       : RPC_E_DISCONNECTED;
        });
    }
    HRESULT readSetting(VARIANT_BOOL* out, bool Frame::*field) const {
        return read(out, [&](VARIANT_BOOL& value) {
            std::lock_guard lock(state().mutex);
            value = (*frame_).*field ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT writeSetting(COMPAT_BROWSER_CALL call, bool value, bool Frame::*field) {
        return write(call, value ? 1 : 0, [&] {
            std::lock_guard lock(state().mutex);
            (*frame_).*field = value;
            return S_OK;
        });
    }

    std::shared_ptr<Frame> frame_;
};

HRESULT CreateBrowser(void*, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    auto frame = openFrame();
    if (!frame)
        return E_OUTOFMEMORY;
    auto* object = new WebBrowser(frame);
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    if (FAILED(hr))
        SendMessageW(frame->hwnd, WM_CLOSE, 0, 0);
    return hr;
}

} // namespace
} // namespace compat_browser

using namespace compat_browser;

BROWSER_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_InternetExplorer)
        return CLASS_E_CLASSNOTAVAILABLE;
    static auto* factory = new ATL::CComClassFactory(&CreateBrowser);
    return factory->QueryInterface(riid, ppv);
}

HRESULT CompatBrowser_RegisterServer(void) {
    return CompatWin32_RegisterInprocServer(&CLSID_InternetExplorer,
                                            reinterpret_cast<void*>(&DllGetClassObject), L"Both");
}

HRESULT CompatBrowser_UnregisterServer(void) {
    return CompatWin32_UnregisterInprocServer(&CLSID_InternetExplorer);
}

BROWSER_API HRESULT DllRegisterServer(void) {
    return CompatBrowser_RegisterServer();
}

BROWSER_API HRESULT DllUnregisterServer(void) {
    return CompatBrowser_UnregisterServer();
}

UINT CompatBrowser_EventCount(void) {
    std::lock_guard lock(state().mutex);
    return UINT(state().journal.size());
}

BOOL CompatBrowser_EventAt(UINT index, COMPAT_BROWSER_EVENT* event, LPWSTR url, int count) {
    std::lock_guard lock(state().mutex);
    const auto& journal = state().journal;
    if (index >= journal.size())
        return FALSE;
    if (event)
        *event = journal[index].event;
    if (url && count > 0) {
        const std::wstring& text = journal[index].url;
        const size_t n = std::min(text.size(), size_t(count - 1));
        text.copy(url, n);
        url[n] = L'\0';
    }
    return TRUE;
}

void CompatBrowser_ClearJournal(void) {
    std::lock_guard lock(state().mutex);
    state().journal.clear();
}

UINT CompatBrowser_BrowserCount(void) {
    std::lock_guard lock(state().mutex);
    return UINT(state().frames.size());
}

HWND CompatBrowser_BrowserWindow(UINT browser) {
    std::lock_guard lock(state().mutex);
    const auto& frames = state().frames;
    return browser >= 1 && browser <= frames.size() ? frames[browser - 1]->hwnd : nullptr;
}

UINT CompatBrowser_LiveObjects(void) {
    std::lock_guard lock(state().mutex);
    return state().liveObjects;
}

UINT CompatBrowser_OpenWindows(void) {
    std::lock_guard lock(state().mutex);
    UINT open = 0;
    for (const auto& f : state().frames)
        open += f->open ? 1 : 0;
    return open;
}

BOOL CompatBrowser_CloseWindow(HWND window) {
    auto frame = frameOf(window);
    if (!frame)
        return FALSE;
    SendMessageW(window, WM_CLOSE, 0, 0);
    std::lock_guard lock(state().mutex);
    return frame->open ? FALSE : TRUE;
}

void CompatBrowser_Reset(void) {
    std::vector<HWND> open;
    {
        std::lock_guard lock(state().mutex);
        for (const auto& f : state().frames)
            if (f->open)
                open.push_back(f->hwnd);
    }
    for (HWND w : open)
        CompatBrowser_CloseWindow(w);
    CompatBrowser_ClearJournal();
}
