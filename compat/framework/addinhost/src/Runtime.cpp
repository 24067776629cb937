// The plugin runtime: plugins and their life, the host object, the service
// provider, local events and the control window. The control commands it
// takes are parsed and dispatched in ControlCommands.cpp.
#include "ControlCommands.h"
#include "Internal.h"

#include <FennicLogger.h>
#include <win32/control.h>
#include <qwil/Qwil.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace addinhost {
namespace detail {
namespace {

FennicLogger* logger() {
    static FennicLogger* l = FennicLogger_getLogger("AddinHost");
    return l;
}

// `text` is built only when the logger writes lines of `level`.
#define RUNTIME_LOG(level, text)                                                                   \
    do {                                                                                           \
        if (FennicLog_isLogLevel(logger(), FennicLogLevel_##level))                                \
            FennicLog(logger(), FennicLogLevel_##level, "src\\AddinHost", __LINE__, __func__,      \
                      (text));                                                                     \
    } while (0)

// The system's text for an error number, with the number: "The specified
// module could not be found. (error 126)".
std::string systemReason(DWORD error) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    const std::string number = "error " + std::to_string(error);
    return length > 0 ? std::string(text, length) + " (" + number + ")" : number;
}

constexpr UINT kDeliverEvents = WM_APP + 1; // runs the queued local events
constexpr UINT kRunCommand = WM_APP + 2;    // lParam: id of a command sent from another thread
// How long the control window waits for the window it answers to take the
// answer: it never hangs on a window that does not.
constexpr UINT kAnswerTimeoutMs = 5000;

// The service provider: the framework's service factory, from ServiceHub.
class ServiceProvider : public IPellumServiceProvider {
public:
    void* getService(BSTR serviceName) {
        if (!serviceName || std::wstring(serviceName) != L"PellumServiceFactory")
            return nullptr;
        auto getInstance =
            reinterpret_cast<void* (*)()>(serviceHubExport("PellumServiceFactory_getInstance"));
        return getInstance ? getInstance() : nullptr;
    }

    // The services layer stays loaded for the life of the process: plugins keep
    // what it hands out.
    static FARPROC serviceHubExport(const char* name) {
        static HMODULE module = LoadLibraryW(L"ServiceHub.dll");
        if (!module) {
            RUNTIME_LOG(Error, "Failed to load ServiceHub.dll; plugins get no services.");
            return nullptr;
        }
        return GetProcAddress(module, name);
    }
};

struct Plugin {
    std::string name;
    HMODULE module = nullptr;
    IPellumPlugin* plugin = nullptr;
    IPellumShellMenuEvents* menuEvents = nullptr;
    IPellumDragAndDropEvents* dropEvents = nullptr;
};

struct LocalEvent {
    std::wstring name;
    LONG first, second;
};

class Runtime;
// The one runtime of the process; created and replaced on the UI thread.
std::atomic<Runtime*> g_runtime{nullptr};

// The host object: IPellumPluginHost with the shell menu and notifications.
class Host : public IPellumPluginHost, public IPellumShellMenu, public IPellumNotifications {
public:
    explicit Host(Runtime* runtime, UiSettings settings)
        : runtime_(runtime), settings_(std::move(settings)),
          productName_(settings_.applicationName) {}

    // IUnknown: the runtime owns the host; references only count.
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(IPellumPluginHost))
            *out = static_cast<IPellumPluginHost*>(this);
        else if (riid == __uuidof(IPellumShellMenu))
            *out = static_cast<IPellumShellMenu*>(this);
        else if (riid == __uuidof(IPellumNotifications))
            *out = static_cast<IPellumNotifications*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override { return --references_; }

    STDMETHODIMP fireLocalEvent(BSTR eventName, LONG first, LONG second) override;
    STDMETHODIMP_(void)
    log(int level, const char* file, int line, const char* function,
        const std::wstring& text) override {
        if (level < FennicLogLevel_Fatal)
            level = FennicLogLevel_Fatal;
        if (level > FennicLogLevel_Trace)
            level = FennicLogLevel_Trace;
        FennicLog(logger(), FennicLogLevel(level), file ? file : "", line, function ? function : "",
                  text);
    }
    STDMETHODIMP_(bool) logEnabled(int level) override {
        if (level < FennicLogLevel_Fatal)
            level = FennicLogLevel_Fatal;
        return level <= FennicLogLevel_Trace &&
               FennicLog_isLogLevel(logger(), FennicLogLevel(level));
    }
    STDMETHODIMP_(int) newMenuCommandId() override { return nextCommandId_++; }
    STDMETHODIMP_(const wchar_t*) getApplicationName() override { return productName_.c_str(); }
    STDMETHODIMP setProductName(const wchar_t* name) override {
        if (!name)
            return E_POINTER;
        productName_ = name;
        record("setProductName " + utf8(name));
        return S_OK;
    }
    STDMETHODIMP injectResource(HINSTANCE module, const wchar_t* imageName, unsigned id) override {
        if (!imageName)
            return E_POINTER;
        resources_[imageName] = {module, id};
        record("injectResource " + utf8(imageName) + " " + std::to_string(id));
        return S_OK;
    }
    STDMETHODIMP getResourceLocation(const wchar_t* name,
                                     PellumResourceLocation* location) override {
        if (!name || !location)
            return E_POINTER;
        auto found = resources_.find(name);
        if (found != resources_.end()) {
            *location = found->second;
            return S_OK;
        }
        if (std::wstring(name) == L"MainIcon") {
            *location = {GetModuleHandleW(nullptr), 1};
            return S_OK;
        }
        return E_INVALIDARG;
    }
    STDMETHODIMP_(LANGID) getLanguageId() override { return settings_.languageId; }
    STDMETHODIMP_(const wchar_t*) getLanguageResourceName() override {
        return settings_.languageResource.c_str();
    }
    STDMETHODIMP getVersionInfo(PellumVersionInfo* version, PellumVersionDate* date) override {
        if (version) {
            *version = {};
            version->major = settings_.version[0];
            version->minor = settings_.version[1];
            version->revision = settings_.version[2];
            version->build = settings_.version[3];
        }
        if (date)
            *date = {2026, 1, 1};
        return S_OK;
    }
    STDMETHODIMP startCallsForSelection(std::shared_ptr<PellumSelectionContextStruct> context,
                                        LONG) override {
        if (!context)
            return E_POINTER;
        auto startCall = reinterpret_cast<bool (*)(const char*, int)>(
            ServiceProvider::serviceHubExport("ServiceHub_startCall"));
        for (const auto& contact : context->contacts) {
            BSTR number = contact ? contact->property(L"PhoneNumber") : nullptr;
            if (!number || !*number)
                continue;
            record("startCallsForSelection " + utf8(number));
            if (startCall)
                startCall(utf8(number).c_str(), 0);
        }
        return S_OK;
    }
    STDMETHODIMP forwardListRequest(const wchar_t* target, const wchar_t* value,
                                    std::vector<std::wstring> list) override {
        record("forwardListRequest " + utf8(target) + " " + utf8(value) +
               " items=" + std::to_string(list.size()));
        return S_OK;
    }
    STDMETHODIMP forwardRequest(const wchar_t* target, const wchar_t* value,
                                const wchar_t* value2) override {
        record("forwardRequest " + utf8(target) + " " + utf8(value) + " " + utf8(value2));
        return S_OK;
    }
    STDMETHODIMP setLogDirectory(const wchar_t* folder, const wchar_t* filePrefix) override {
        record("setLogDirectory " + utf8(folder) + " " + utf8(filePrefix));
        return S_OK;
    }

    STDMETHODIMP setMenuItem(LONG menu, BSTR menuName, int commandId, BSTR commandName, BSTR text,
                             LONG, bool enabled, LONG, LONG, LONG) override {
        auto& item = menuItems_[commandId];
        bool update = !item.empty();
        item = utf8(menuName) + " " + utf8(commandName) + " \"" + utf8(text) + "\"";
        record(std::string(update ? "menu update " : "menu add ") + std::to_string(menu) + " " +
               std::to_string(commandId) + " " + item + (enabled ? " enabled" : " disabled"));
        return S_OK;
    }

    STDMETHODIMP showNotification(BSTR title, BSTR text) override {
        record("notification " + utf8(title) + ": " + utf8(text));
        return S_OK;
    }

    void record(std::string line) {
        std::lock_guard lock(recordsMutex_);
        records_.push_back(std::move(line));
    }
    std::vector<std::string> records() {
        std::lock_guard lock(recordsMutex_);
        return records_;
    }

private:
    Runtime* runtime_;
    UiSettings settings_;
    std::wstring productName_;
    std::atomic<ULONG> references_{1};
    std::atomic<int> nextCommandId_{40000};
    std::map<std::wstring, PellumResourceLocation> resources_;
    std::map<int, std::string> menuItems_;
    std::mutex recordsMutex_;
    std::vector<std::string> records_;
};

class Runtime final : public ControlTarget {
public:
    Runtime(DWORD uiThread, UiSettings settings)
        : uiThread_(uiThread), host_(this, std::move(settings)) {}

    DWORD uiThread() const { return uiThread_; }
    HWND window() const { return window_; }
    HWND mainWindow() const { return mainWindow_; }
    Host& host() { return host_; }
    bool signedIn() const override { return signedIn_; }
    bool stopped() const { return stopped_; }
    std::size_t pluginCount() const override { return pluginCount_; }

    bool createWindow() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Runtime::windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kControlClass;
        RegisterClassExW(&wc); // a second runtime in the process finds it registered
        window_ = CreateWindowExW(0, kControlClass, kControlTitle, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, wc.hInstance, nullptr);
        return window_ != nullptr;
    }

    // The client's main window, titled with the configured application name
    // for its whole life: setProductName changes only what the host reports.
    void createMainWindow(const std::wstring& title) {
        AT::CQwilApp::Init(nullptr);
        mainWindow_ = AT::CQwilApp::CreateMainWindow(title.c_str());
        if (!mainWindow_)
            RUNTIME_LOG(Error, std::string("Failed to create the main window"));
    }

    // The windows go with the runtime (on its user-interface thread).
    void destroyWindows() {
        if (mainWindow_)
            DestroyWindow(mainWindow_);
        mainWindow_ = nullptr;
        if (window_)
            DestroyWindow(window_);
        window_ = nullptr;
    }

    void load(const std::vector<PluginEntry>& entries) {
        Calling calling(*this);
        for (const auto& entry : entries)
            loadPlugin(entry);
        pluginCount_ = plugins_.size();
        for (auto& p : plugins_) {
            RUNTIME_LOG(Info, "Initialising plugin " + p.name);
            p.plugin->initPlugin(static_cast<IPellumPluginHost*>(&host_), &provider_);
        }
        for (auto& p : plugins_)
            p.plugin->startPlugin();
    }

    bool signIn() override {
        if (stopped_ || (signedIn_ && calling_ == 0))
            return false;
        if (defer(Change::SignIn))
            return true;
        RUNTIME_LOG(Info, std::string("User signed in"));
        Calling calling(*this);
        signedIn_ = true;
        for (auto& p : plugins_)
            p.plugin->loggedIn();
        return true;
    }

    bool signOut() override {
        if (!signedIn_ && calling_ == 0)
            return false;
        if (defer(Change::SignOut))
            return true;
        return endSession();
    }

    bool shutdown() override {
        if (stopped_)
            return false;
        if (defer(Change::Shutdown))
            return true;
        Calling calling(*this);
        endSession();
        // Events fired before the shut-down (a window closed just before it,
        // or while signing out) still reach the plugins, which delete the
        // window's object then; the delivery message may not have run yet.
        deliverEvents();
        if (stopped_)
            return true; // a plugin's handler shut the runtime down meanwhile
        RUNTIME_LOG(Info, std::string("Shutting down the plugins"));
        stopped_ = true;
        for (auto& p : plugins_)
            p.plugin->shutdownRequested(0);
        for (auto& p : plugins_)
            p.plugin->destroy(0);
        for (auto& p : plugins_) {
            if (p.menuEvents)
                p.menuEvents->Release();
            if (p.dropEvents)
                p.dropEvents->Release();
            p.plugin->Release();
        }
        for (auto& p : plugins_)
            FreeLibrary(p.module);
        plugins_.clear();
        pluginCount_ = 0;
        {
            std::lock_guard lock(eventsMutex_);
            events_.clear();
        }
        // The control window goes too: a stopped runtime takes no command,
        // and a sender must not find a window whose thread no longer pumps.
        destroyWindows();
        PostQuitMessage(0);
        return true;
    }

    // The plugins are called on the user-interface thread, and a plugin may
    // wait in a send of its own (to another thread's window), during which
    // the thread serves the messages sent to it: the control window's
    // commands too. A sign-in, sign-out or shut-down that came then would
    // reach plugins not yet started, or free them under the loop that calls
    // them: it is answered as accepted and carried out once the outermost
    // call into the plugins is over, in the order they came.
    enum class Change { SignIn, SignOut, Shutdown };

    class Calling {
    public:
        explicit Calling(Runtime& runtime) : runtime_(runtime) { ++runtime_.calling_; }
        ~Calling() {
            if (--runtime_.calling_ == 0)
                runtime_.carryOutChanges();
        }
        Calling(const Calling&) = delete;
        Calling& operator=(const Calling&) = delete;

    private:
        Runtime& runtime_;
    };

    bool defer(Change change) {
        if (calling_ == 0)
            return false;
        static const char* const names[] = {"sign-in", "sign-out", "shut-down"};
        RUNTIME_LOG(Info, std::string("The ") + names[int(change)] +
                              " waits until the plugins' current call is over");
        changes_.push_back(change);
        return true;
    }

    void carryOutChanges() {
        while (!changes_.empty() && calling_ == 0) {
            const Change change = changes_.front();
            changes_.pop_front();
            if (change == Change::SignIn)
                signIn();
            else if (change == Change::SignOut)
                signOut();
            else
                shutdown();
        }
    }

    bool endSession() {
        if (!signedIn_)
            return false;
        RUNTIME_LOG(Info, std::string("User signed out"));
        Calling calling(*this);
        signedIn_ = false;
        for (auto& p : plugins_)
            p.plugin->loggedOut();
        return true;
    }

    void queueEvent(LocalEvent event) {
        {
            std::lock_guard lock(eventsMutex_);
            if (stopped_)
                return;
            events_.push_back(std::move(event));
        }
        PostMessageW(window_, kDeliverEvents, 0, 0);
    }

    // The contacts of a selection, by their JIDs.
    static std::shared_ptr<PellumSelectionContextStruct>
    selectionOf(const std::vector<std::wstring>& jids) {
        auto context = std::make_shared<PellumSelectionContextStruct>();
        for (const auto& jid : jids) {
            auto contact = std::make_unique<PellumContactRecord>();
            contact->jid = SysAllocString(jid.c_str());
            contact->uri = SysAllocString((L"sip:" + jid).c_str());
            context->contacts.push_back(std::move(contact));
        }
        return context;
    }

    // A shell menu the user opens on the selected contacts (their JIDs):
    // loaded and opened for the name; it stays open until a command of it
    // runs, which gets the same selection.
    void showMenu(const std::string& menuName, const std::vector<std::string>& jids) override {
        BSTR name = SysAllocString(wide(menuName).c_str());
        std::vector<std::wstring> selected;
        for (const auto& jid : jids)
            selected.push_back(wide(jid));
        auto context = selectionOf(selected);
        menuSelection_ = selected;
        Calling calling(*this);
        for (auto& p : plugins_) {
            if (!p.menuEvents)
                continue;
            p.menuEvents->onShellMenuLoaded(1, name, context);
            p.menuEvents->onShellMenuOpened(1, name, context);
        }
        SysFreeString(name);
        menuOpen_ = true;
    }

    // The user chose a menu item: the command runs, then the open menu closes.
    void menuCommand(int commandId) override {
        auto context = selectionOf(menuOpen_ ? menuSelection_ : std::vector<std::wstring>{});
        Calling calling(*this);
        for (auto& p : plugins_) {
            if (p.menuEvents)
                p.menuEvents->onShellMenuCommandExecuted(commandId, 0, context, 0);
        }
        if (!std::exchange(menuOpen_, false))
            return;
        for (auto& p : plugins_) {
            if (!p.menuEvents)
                continue;
            p.menuEvents->onShellMenuClosed(1);
            p.menuEvents->onShellMenuUnloaded(1);
        }
    }

    // A text dropped on the client: offered to each plugin that takes drops;
    // those that find it droppable get onDropped. Answers how many did.
    int drop(const std::string& text) override {
        IDataObject* data = newTextDataObject(wide(text));
        IDataObject** pointer = &data;
        int dropped = 0;
        Calling calling(*this);
        for (auto& p : plugins_) {
            bool droppable = false;
            if (p.dropEvents && SUCCEEDED(p.dropEvents->isDroppable(&pointer, &droppable)) &&
                droppable) {
                p.dropEvents->onDropped(0);
                ++dropped;
            }
        }
        data->Release();
        return dropped;
    }

    // The default action (a double click) on a contact: offered to each plugin
    // in turn until one handles it.
    bool defaultAction(const std::string& address) override {
        const std::wstring jid = wide(address);
        auto context = std::make_shared<PellumSelectionContextStruct>();
        auto contact = std::make_unique<PellumContactRecord>();
        contact->jid = SysAllocString(jid.c_str());
        contact->uri = SysAllocString(jid.c_str());
        context->contacts.push_back(std::move(contact));
        Calling calling(*this);
        for (auto& p : plugins_) {
            bool handled = false;
            p.plugin->onDefaultActionRequested(0, context, &handled);
            if (handled)
                return true;
        }
        return false;
    }

    void applicationState(long state) override {
        Calling calling(*this);
        for (auto& p : plugins_)
            p.plugin->onApplicationStateChanged(LONG(state));
    }

    void fireEvent(const std::string& name) override { queueEvent({wide(name), 0, 0}); }

    // A button click (BN_CLICKED) in a window of this process.
    bool pressButton(const std::string& title, int id, std::string* why) override {
        HWND window = FindWindowW(nullptr, wide(title).c_str());
        DWORD process = 0;
        if (!window || !GetWindowThreadProcessId(window, &process) ||
            process != GetCurrentProcessId()) {
            *why = "no window \"" + title + "\"";
            return false;
        }
        Calling calling(*this); // the window is a plugin's
        SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0 /* BN_CLICKED */), 0);
        return true;
    }

    std::string serviceRecords() override {
        auto copy = reinterpret_cast<int (*)(char*, int)>(
            ServiceProvider::serviceHubExport("ServiceHub_copyRecords"));
        if (!copy)
            return {};
        std::string text(size_t(copy(nullptr, 0)) + 1, '\0');
        text.resize(size_t(copy(text.data(), int(text.size()))));
        return text;
    }

    std::vector<std::string> hostRecords() override { return host_.records(); }

    bool outsideCommand(const std::vector<std::string>& words, std::string* answer) override {
        if (auto ran = detail::outsideCommand(words, answer))
            return *ran;
        *answer = "ERROR unknown command \"" + words[0] + "\"";
        return false;
    }

    // Commands sent from other threads of the process wait here for the UI thread.
    struct PendingCommand {
        std::string command;
        std::string answer;
        bool ok = false;
    };
    std::mutex commandsMutex_;
    std::map<LPARAM, PendingCommand*> commands_;
    LPARAM nextCommand_ = 1;

private:
    void loadPlugin(const PluginEntry& entry) {
        CLSID clsid;
        std::wstring clsidText = wide(entry.clsid);
        if (FAILED(CLSIDFromString(clsidText.c_str(), &clsid))) {
            RUNTIME_LOG(Error,
                        "Failed to load plugin " + entry.name + ": bad class id " + entry.clsid);
            return;
        }
        HMODULE module = LoadLibraryW(wide(entry.library).c_str());
        if (!module) {
            RUNTIME_LOG(Error, "Failed to load plugin " + entry.name + ": cannot load " +
                                   entry.library + ": " + systemReason(GetLastError()));
            return;
        }
        auto getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
        IClassFactory* factory = nullptr;
        HRESULT hr = getClassObject ? getClassObject(clsid, IID_IClassFactory,
                                                     reinterpret_cast<void**>(&factory))
                                    : E_NOINTERFACE;
        IPellumPlugin* plugin = nullptr;
        const bool madeFactory = SUCCEEDED(hr) && factory;
        if (madeFactory) {
            hr = factory->CreateInstance(nullptr, IID_IPellumPlugin,
                                         reinterpret_cast<void**>(&plugin));
            factory->Release();
        }
        if (FAILED(hr) || !plugin) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
            std::string why;
            if (!getClassObject)
                why = "it exports no DllGetClassObject";
            else if (hr == CLASS_E_CLASSNOTAVAILABLE)
                why = "it offers no class " + entry.clsid + " (" + code + ")";
            else if (hr == E_NOINTERFACE && madeFactory)
                why = "class " + entry.clsid + " is no plugin (" + code + ")";
            else
                why = code;
            RUNTIME_LOG(Error, "Failed to create plugin " + entry.name + " from " + entry.library +
                                   ": " + why);
            FreeLibrary(module);
            return;
        }
        Plugin p{entry.name, module, plugin, nullptr, nullptr};
        if (FAILED(plugin->QueryInterface(IID_IPellumShellMenuEvents,
                                          reinterpret_cast<void**>(&p.menuEvents))))
            p.menuEvents = nullptr;
        if (FAILED(plugin->QueryInterface(IID_IPellumDragAndDropEvents,
                                          reinterpret_cast<void**>(&p.dropEvents))))
            p.dropEvents = nullptr;
        RUNTIME_LOG(Info, "Loaded plugin " + entry.name + " from " + entry.library);
        plugins_.push_back(p);
    }

    void deliverEvents() {
        for (;;) {
            LocalEvent event;
            {
                std::lock_guard lock(eventsMutex_);
                if (events_.empty())
                    return;
                event = std::move(events_.front());
                events_.pop_front();
            }
            BSTR name = SysAllocString(event.name.c_str());
            // Plugins may fire further events meanwhile; they queue behind.
            Calling calling(*this);
            auto plugins = plugins_;
            for (auto& p : plugins) {
                if (stopped_)
                    break; // shut down from inside a plugin's handler
                p.plugin->processLocalEvent(name, event.first, event.second);
            }
            SysFreeString(name);
        }
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    DWORD uiThread_;
    HWND window_ = nullptr;
    HWND mainWindow_ = nullptr;
    Host host_;
    ServiceProvider provider_;
    std::vector<Plugin> plugins_;
    std::atomic<bool> signedIn_{false};
    std::atomic<bool> stopped_{false};
    int calling_ = 0;            // calls into the plugins under way (user-interface thread)
    std::deque<Change> changes_; // that came meanwhile (user-interface thread)
    std::atomic<std::size_t> pluginCount_{0}; // read from any thread
    bool menuOpen_ = false;
    std::vector<std::wstring> menuSelection_; // of the open menu
    std::mutex eventsMutex_;
    std::deque<LocalEvent> events_;
};

STDMETHODIMP Host::fireLocalEvent(BSTR eventName, LONG first, LONG second) {
    if (!eventName)
        return E_POINTER;
    runtime_->queueEvent({eventName, first, second});
    return S_OK;
}

std::string answerText(const COPYDATASTRUCT* data) {
    if (!data || !data->lpData || data->cbData == 0)
        return {};
    const char* text = static_cast<const char*>(data->lpData);
    size_t length = 0;
    while (length < data->cbData && text[length])
        ++length;
    return std::string(text, length);
}

LRESULT CALLBACK Runtime::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Runtime* runtime = g_runtime;
    switch (message) {
    case kDeliverEvents:
        if (runtime)
            runtime->deliverEvents();
        return 0;
    case kRunCommand: {
        if (!runtime)
            return 0;
        PendingCommand* pending = nullptr;
        {
            std::lock_guard lock(runtime->commandsMutex_);
            auto found = runtime->commands_.find(lParam);
            if (found == runtime->commands_.end())
                return 0;
            pending = found->second;
        }
        pending->ok = runCommand(pending->command, &pending->answer);
        return 1;
    }
    case WM_COPYDATA: {
        auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!data || data->dwData != kCommandTag) {
            RUNTIME_LOG(Warning, std::string("Control window: a message that is no command"));
            return 0;
        }
        // The answer goes only to a window of the process that sent the
        // command, and only with a bounded wait.
        const DWORD sender = CompatWin32_SendingProcessId();
        std::string answer;
        bool ok = runCommand(answerText(data), &answer);
        HWND replyTo = reinterpret_cast<HWND>(wParam);
        DWORD owner = 0;
        if (replyTo && (!GetWindowThreadProcessId(replyTo, &owner) || owner != sender)) {
            RUNTIME_LOG(Warning, std::string("Control window: the answer window is not the "
                                             "sender's; the answer is not sent"));
        } else if (replyTo) {
            COPYDATASTRUCT reply{kAnswerTag, DWORD(answer.size() + 1),
                                 const_cast<char*>(answer.c_str())};
            DWORD_PTR taken = 0;
            if (!SendMessageTimeoutW(replyTo, WM_COPYDATA, reinterpret_cast<WPARAM>(hwnd),
                                     reinterpret_cast<LPARAM>(&reply),
                                     SMTO_NORMAL | SMTO_ABORTIFHUNG, kAnswerTimeoutMs, &taken))
                RUNTIME_LOG(Warning, "Control window: the answer window did not take the answer "
                                     "(error " + std::to_string(GetLastError()) + ")");
        }
        return ok ? 1 : 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

} // namespace

bool runCommand(const std::string& command, std::string* answer) {
    std::string ignored;
    if (!answer)
        answer = &ignored;
    ControlCommand parsed;
    const bool valid = parseControlCommand(command, &parsed, answer);
    if (parsed.words.empty())
        return false; // empty, or a quote left open
    Runtime* runtime = g_runtime;
    if (!runtime) {
        *answer = "ERROR the runtime is not running";
        return false;
    }
    RUNTIME_LOG(Info, "Control command: " + parsed.words[0]);
    return valid && runControlCommand(*runtime, parsed, answer);
}

} // namespace detail

using detail::g_runtime;
using detail::Runtime;

std::string controlCommandHelp() {
    return detail::controlCommandHelp();
}

bool executeCommand(const std::string& command, std::string* answer) {
    Runtime* r = g_runtime;
    if (!r || GetCurrentThreadId() == r->uiThread())
        return detail::runCommand(command, answer);
    // From another thread: the UI thread runs it while this one waits.
    Runtime::PendingCommand pending{command, {}, false};
    LPARAM id;
    {
        std::lock_guard lock(r->commandsMutex_);
        id = r->nextCommand_++;
        r->commands_[id] = &pending;
    }
    LRESULT ran = SendMessageW(r->window(), detail::kRunCommand, 0, id);
    {
        std::lock_guard lock(r->commandsMutex_);
        r->commands_.erase(id);
    }
    if (!ran)
        pending.answer = "ERROR the user-interface thread did not answer";
    if (answer)
        *answer = pending.answer;
    return ran && pending.ok;
}

bool signIn() {
    return executeCommand("signin");
}
bool signOut() {
    return executeCommand("signout");
}
bool shutdown() {
    return executeCommand("shutdown");
}
bool isSignedIn() {
    Runtime* r = g_runtime;
    return r && r->signedIn();
}
std::size_t pluginCount() {
    Runtime* r = g_runtime;
    return r ? r->pluginCount() : 0;
}
HWND controlWindow() {
    Runtime* r = g_runtime;
    return r ? r->window() : nullptr;
}
HWND mainWindow() {
    Runtime* r = g_runtime;
    return r ? r->mainWindow() : nullptr;
}
std::vector<std::string> hostRecords() {
    Runtime* r = g_runtime;
    return r ? r->host().records() : std::vector<std::string>{};
}

namespace {

constexpr wchar_t kReplyClass[] = L"AddinHostControlReplyWindow";
thread_local std::string* t_reply = nullptr;

LRESULT CALLBACK replyProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!data || data->dwData != kAnswerTag || !t_reply)
            return 0;
        *t_reply = detail::answerText(data);
        return 1;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

} // namespace

bool sendControlCommand(const std::string& command, std::string* answer, HWND window) {
    std::string ignored;
    if (!answer)
        answer = &ignored;
    if (!window)
        window = FindWindowExW(HWND_MESSAGE, nullptr, kControlClass, kControlTitle);
    if (!window) {
        *answer = "ERROR no plugin runtime of this user is running";
        return false;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = replyProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kReplyClass;
    RegisterClassExW(&wc);
    HWND reply = CreateWindowExW(0, kReplyClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 wc.hInstance, nullptr);
    std::string text;
    std::string* previous = std::exchange(t_reply, &text);
    COPYDATASTRUCT data{kCommandTag, DWORD(command.size() + 1), const_cast<char*>(command.c_str())};
    LRESULT result = SendMessageW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(reply),
                                  reinterpret_cast<LPARAM>(&data));
    t_reply = previous;
    if (reply)
        DestroyWindow(reply);
    *answer = !text.empty() ? text : result ? "OK" : "ERROR no answer from the plugin runtime";
    return result == 1;
}

void pumpPendingMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Keep the quit for the caller's own loop.
            PostQuitMessage(int(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

} // namespace addinhost

BOOL initializeAndStartAddinHost(const std::wstring* pluginConfig, const std::wstring* uiConfig,
                                 DWORD uiThreadId) {
    using namespace addinhost::detail;
    if (uiThreadId != GetCurrentThreadId()) {
        RUNTIME_LOG(Error, std::string("Failed to start: not called on the user-interface thread"));
        return FALSE;
    }
    if (Runtime* current = g_runtime) {
        if (!current->stopped()) {
            RUNTIME_LOG(Error, std::string("Failed to start: the runtime is already running"));
            return FALSE;
        }
        // A runtime that was shut down makes room for a new one.
        Runtime* old = g_runtime.exchange(nullptr);
        old->destroyWindows();
        delete old;
    }
    std::string uiError;
    UiSettings settings = readUiConfig(uiConfig ? uiConfig->c_str() : L"", &uiError);
    if (!uiError.empty())
        RUNTIME_LOG(Warning, "User-interface configuration not used, defaults apply: " + uiError);
    std::wstring applicationName = settings.applicationName;
    auto* runtime = new Runtime(uiThreadId, std::move(settings));
    if (!runtime->createWindow()) {
        RUNTIME_LOG(Error, std::string("Failed to create the control window"));
        delete runtime;
        return FALSE;
    }
    runtime->createMainWindow(applicationName);
    g_runtime = runtime;
    std::string error;
    std::vector<std::string> skipped;
    auto entries = readPluginConfig(pluginConfig ? pluginConfig->c_str() : L"", &error, &skipped);
    if (!entries) {
        RUNTIME_LOG(Error,
                    "Failed to read the plugin configuration, no plugin is loaded: " + error);
        return FALSE;
    }
    for (const auto& name : skipped)
        RUNTIME_LOG(Error, "Plugin entry " + name + " lacks its library or class id; skipped");
    runtime->load(*entries);
    RUNTIME_LOG(Info, "Plugin runtime started with " + std::to_string(runtime->pluginCount()) +
                          " plugin(s)");
    return TRUE;
}
