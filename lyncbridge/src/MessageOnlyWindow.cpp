// The dispatcher thread, its message-only window and the window procedure
// that maps each request to the Lync model.
#include "MessageOnlyWindow.h"

#include "BridgeLog.h"
#include "LyncModel.h"
#include "Requests.h"

#include <fennic/Mutex.h>
#include <pellumutils/ThreadHelper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace LyncBridge {

namespace {

FennicLogger* const s_windowLogger = FennicLogger_getLogger("LyncBridge");
const char* const kSource = "src\\MessageOnlyWindow";
const char* const kProc = "LyncBridge::MessageOnlyWindow::MessageWindowProc";
const wchar_t kClassName[] = L"DispatcherHelperWindowForOCOM";
// How long the first caller waits for the dispatcher to report its window.
constexpr std::chrono::seconds kWindowWait(30);

// Process singletons: created once and never destroyed, since the
// dispatcher and Lync's threads use them until the process ends.
std::atomic<MessageOnlyWindow*> s_window{nullptr};
fennic::Mutex s_windowLock;
std::atomic<HWND> s_handle{nullptr};
std::atomic<LyncModel*> s_model{nullptr};
fennic::Mutex s_modelLock;

// Observer sets, one entry per owner; touched on the dispatcher thread only.
typedef std::set<std::weak_ptr<LyncEventObserver>, std::owner_less<>> ObserverSet;
struct ObserverSets {
    ObserverSet shutDown, signIn, signOut;
};
ObserverSets& observers() {
    static ObserverSets* const sets = new ObserverSets;
    return *sets;
}

// Requests waiting for the dispatcher, by number: the number travels in the
// message, the record stays here. A number is taken once, by the message
// that serves it.
struct WaitingRequests {
    std::mutex mutex;
    std::map<LPARAM, std::pair<UINT, void*>> records;
    LPARAM next = 1;
};
WaitingRequests& waitingRequests() {
    static WaitingRequests* const requests = new WaitingRequests;
    return *requests;
}

// The messages whose lParam names a request record (the others carry a
// value or nothing).
bool carriesRecord(UINT message) {
    return message != kSetPresence && message != kInit && message != kNotifyShutDown &&
           message != kNotifySignIn && message != kNotifySignOut;
}

void* takeRecord(UINT message, LPARAM number) {
    WaitingRequests& w = waitingRequests();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto found = w.records.find(number);
    if (found == w.records.end() || found->second.first != message)
        return nullptr;
    void* record = found->second.second;
    w.records.erase(found);
    return record;
}

// The dispatcher thread's report to the thread that waits for its window.
struct Startup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, created = false, abandoned = false;
};

std::string systemMessage(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message;
    if (length && text) {
        message.assign(text, length);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
    } else {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX",
                      static_cast<unsigned long>(error));
        message = buffer;
    }
    if (text)
        LocalFree(text);
    return message;
}

void runDispatcher(const std::shared_ptr<Startup>& startup) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &MessageOnlyWindow::MessageWindowProc;
    windowClass.lpszClassName = kClassName;
    // A class left from an earlier attempt is used as it is.
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (!window) {
        BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource,
                   "LyncBridge::MessageOnlyWindow::initialize",
                   "CreateWindow failed with: " << systemMessage(GetLastError()));
    }
    {
        std::lock_guard<std::mutex> lock(startup->mutex);
        if (window && startup->abandoned) {
            DestroyWindow(window);
            window = nullptr;
        }
        if (window)
            s_handle = window;
        startup->done = true;
        startup->created = window != nullptr;
    }
    startup->cv.notify_all();
    if (!window)
        return;
    MSG message;
    while (GetMessageW(&message, window, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Calls every live observer of a set and drops the expired ones; one that
// throws does not keep the others from their call.
void walk(ObserverSet& set, const char* failure) {
    for (auto it = set.begin(); it != set.end();) {
        const std::shared_ptr<LyncEventObserver> observer = it->lock();
        if (!observer) {
            it = set.erase(it);
            continue;
        }
        try {
            if (*observer)
                (*observer)();
        } catch (...) {
            BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource, kProc, failure);
        }
        ++it;
    }
}

#define PROC_LOG(text) BRIDGE_LOG(s_windowLogger, FennicLogLevel_Info, kSource, kProc, text)
#define PROC_WLOG(text) BRIDGE_WLOG(s_windowLogger, FennicLogLevel_Info, kSource, kProc, text)

template <class T> T& request(LPARAM lParam) {
    return *reinterpret_cast<T*>(lParam);
}

void handleMessage(UINT message, LPARAM lParam) {
    const LONG t = GetMessageTime();
    switch (message) {
    case kSetPresence:
        PROC_LOG("Setting presence to: " << static_cast<int>(lParam) << ". Message time: " << t);
        MessageOnlyWindow::model().SetPresence(static_cast<int>(lParam));
        break;
    case kGetContactList: {
        PROC_LOG("Getting Lync contact list. Mesage time: " << t);
        auto& r = request<GetContactListRequest>(lParam);
        const std::shared_ptr<std::vector<LyncContact>> list = r.list;
        r.result = MessageOnlyWindow::model().GetContactList(list);
        break;
    }
    case kGetContact: {
        auto& r = request<GetContactRequest>(lParam);
        PROC_WLOG(L"Getting '" << r.uri << L"' contact information. Message time: " << t);
        r.contact = MessageOnlyWindow::model().GetContact(r.uri);
        break;
    }
    case kCloseConversation:
        PROC_WLOG(L"Closing conversation with." << t);
        MessageOnlyWindow::model().CloseConversation(request<std::vector<std::wstring>>(lParam));
        break;
    case kGetContactNumber: {
        auto& r = request<GetContactNumberRequest>(lParam);
        PROC_WLOG(L"Getting numbers for: '" << r.uri << L"'. Message time: " << t);
        r.numbers = MessageOnlyWindow::model().GetContactNumber(r.uri);
        break;
    }
    case kSetSignOutHandler:
        PROC_LOG("Setting SignOut handler. Message time: " << t);
        observers().signOut.insert(request<std::weak_ptr<LyncEventObserver>>(lParam));
        break;
    case kSetShutDownHandler:
        PROC_LOG("Setting ShutDown handler. Message time: " << t);
        observers().shutDown.insert(request<std::weak_ptr<LyncEventObserver>>(lParam));
        break;
    case kSetSignInHandler: {
        PROC_LOG("Setting SignIn handler. Message time: " << t);
        const auto& observer = request<std::weak_ptr<LyncEventObserver>>(lParam);
        observers().signIn.insert(observer);
        if (MessageOnlyWindow::model().isSignedIn())
            if (const auto live = observer.lock(); live && *live)
                (*live)();
        break;
    }
    case kInit:
        PROC_LOG("Initializing LyncModel. Message time: " << t);
        MessageOnlyWindow::model().StartWatchingLync();
        break;
    case kNotifyShutDown:
        PROC_LOG("Calling Shutdown observers. Message time: " << t);
        walk(observers().shutDown, "Failed to call shutdown observer.");
        break;
    case kNotifySignIn:
        PROC_LOG("Calling SingIn observers. Message time: " << t);
        walk(observers().signIn, "Failed to call login observer.");
        break;
    case kNotifySignOut:
        PROC_LOG("Calling SignOut observers. Message time: " << t);
        walk(observers().signOut, "Failed to call logout observer.");
        break;
    case kIsSignedIn:
        PROC_LOG("Checking if LyncModel is signed in. Message time: " << t);
        request<bool>(lParam) = MessageOnlyWindow::model().isSignedIn();
        break;
    case kStartConversation: {
        PROC_WLOG(L"Starting Lync IM conversation." << t);
        auto& r = request<StartConversationRequest>(lParam);
        BSTR text = SysAllocStringLen(r.text, SysStringLen(r.text));
        if (!text)
            _com_issue_error(E_OUTOFMEMORY);
        MessageOnlyWindow::model().StartConversation(r.uris, text);
        break;
    }
    case kStartWatching: {
        const auto& uri = request<std::wstring>(lParam);
        MessageOnlyWindow::model().StartWatching(uri);
        PROC_WLOG(L"Watching presence for: '" << uri << L"'. Message time: " << t);
        break;
    }
    case kStopWatching: {
        const auto& uri = request<std::wstring>(lParam);
        MessageOnlyWindow::model().StopWatching(uri);
        PROC_WLOG(L"Stoped watching presence for: '" << uri << L"'. Message time: " << t);
        break;
    }
    case kRegisterForPresenceEvents:
        MessageOnlyWindow::model().RegisterForPresenceEvents(
            request<std::weak_ptr<PresenceObserver>>(lParam));
        PROC_WLOG(L"Register for presence finished." << t);
        break;
    case kGetSelfPresence:
        PROC_LOG("Getting Lync self presence. Mesage time: " << t);
        request<int>(lParam) = MessageOnlyWindow::model().GetSelfPresence();
        break;
    case kIsCustomPresenceEnabled: {
        const bool enabled = MessageOnlyWindow::model().isCustomPresenceEnabled();
        request<bool>(lParam) = enabled;
        PROC_LOG("Getting is custom presence state enabled: " << (enabled ? 1 : 0));
        break;
    }
    case kEnqueueForPresenceWatching: {
        const auto& uri = request<std::wstring>(lParam);
        MessageOnlyWindow::model().EnqueueForPresenceWatching(uri);
        PROC_WLOG(L"Enqueue for presence watching: '" << uri << L"'. Message time: " << t);
        break;
    }
    case kGetSelfContactUri:
        PROC_LOG("Getting Lync self contact uri. Mesage time: " << t);
        request<std::wstring>(lParam) = MessageOnlyWindow::model().GetSelfContactUri();
        break;
    case kRegisterForSelfpresenceEvents:
        MessageOnlyWindow::model().RegisterForSelfpresenceEvents(
            request<std::weak_ptr<SelfPresenceObserver>>(lParam));
        PROC_WLOG(L"Register for self-presence finished." << t);
        break;
    }
}

// The level-2 line written when a message's work throws.
const char* failureText(UINT message) {
    switch (message) {
    case kSetPresence:
        return "Failed to set presence.";
    case kGetContactList:
        return "Failed to get lync contact list.";
    case kGetContact:
        return "Failed to get lync contact.";
    case kCloseConversation:
        return "Failed to close lync conversation.";
    case kGetContactNumber:
        return "Failed to get phone numbers for givn lync contact.";
    case kSetSignOutHandler:
        return "Failed to set logout handler.";
    case kSetShutDownHandler:
        return "Failed to set shutdown handler.";
    case kSetSignInHandler:
        return "Failed to set login handler.";
    case kInit:
        return "Failed to initialize lync model.";
    case kNotifyShutDown:
        return "Failed to call Shutdown observers.";
    case kNotifySignIn:
        return "Failed to call SignIn observers.";
    case kNotifySignOut:
        return "Failed to call SignOut observers.";
    case kIsSignedIn:
        return "Failed to check if LyncModel is signed in.";
    case kStartConversation:
        return "Failed to start Lync IM conversation.";
    case kStartWatching:
        return "Failed to watch presence.";
    case kStopWatching:
        return "Failed to stop watching presence.";
    case kRegisterForPresenceEvents:
        return "Failed to register for presence.";
    case kGetSelfPresence:
        return "Failed to get lync self presence.";
    case kIsCustomPresenceEnabled:
        return "Failed to get Lync is custom presence information.";
    case kEnqueueForPresenceWatching:
        return "Failed to enqueue for presence watching.";
    case kGetSelfContactUri:
        return "Failed to get lync self contact uri.";
    default:
        return "Failed to register for self-presence.";
    }
}

} // namespace

MessageOnlyWindow::MessageOnlyWindow() {
    auto startup = std::make_shared<Startup>();
    const char* function = "LyncBridge::MessageOnlyWindow::MessageOnlyWindow";
    try {
        pellumutils::ThreadHelper::executeOnNewThread([startup] { runDispatcher(startup); }, true);
    } catch (...) {
        BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource, function,
                   "Failed to kick off message only window.");
        throw;
    }
    std::unique_lock<std::mutex> lock(startup->mutex);
    if (!startup->cv.wait_for(lock, kWindowWait, [&] { return startup->done; }))
        startup->abandoned = true;
    if (!startup->created) {
        BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource, function,
                   "Failed to kick off message only window.");
        throw std::runtime_error("The bridge's dispatcher window could not be created.");
    }
}

MessageOnlyWindow& MessageOnlyWindow::instance() {
    if (MessageOnlyWindow* window = s_window.load(std::memory_order_acquire))
        return *window;
    fennic::ScopedLock lock(&s_windowLock);
    if (!s_window.load(std::memory_order_relaxed))
        s_window.store(new MessageOnlyWindow, std::memory_order_release);
    return *s_window.load(std::memory_order_relaxed);
}

HWND MessageOnlyWindow::handle() {
    return s_handle.load();
}

LyncModel& MessageOnlyWindow::model() {
    if (LyncModel* model = s_model.load(std::memory_order_acquire))
        return *model;
    fennic::ScopedLock lock(&s_modelLock);
    if (!s_model.load(std::memory_order_relaxed))
        s_model.store(new LyncModel, std::memory_order_release);
    return *s_model.load(std::memory_order_relaxed);
}

void MessageOnlyWindow::SendRequest(UINT message, void* record) {
    WaitingRequests& w = waitingRequests();
    LPARAM number;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        number = w.next++;
        if (w.next > 0x7FFFFFFF)
            w.next = 1;
        w.records[number] = {message, record};
    }
    SendMessageW(handle(), message, 0, number);
    std::lock_guard<std::mutex> lock(w.mutex);
    w.records.erase(number); // not served (no dispatcher): nobody may take it later
}

// Every request is answered with 0; a failure leaves the request's result as
// the stub set it and is logged.
LRESULT CALLBACK MessageOnlyWindow::MessageWindowProc(HWND window, UINT message, WPARAM wParam,
                                                      LPARAM lParam) {
    if (message < kSetPresence || message > kRegisterForSelfpresenceEvents || message == kUnused)
        return DefWindowProcW(window, message, wParam, lParam);
    if (carriesRecord(message)) {
        void* record = takeRecord(message, lParam);
        if (!record) {
            BRIDGE_LOG(s_windowLogger, FennicLogLevel_Warning, kSource, kProc,
                       "Refused message " << message << ": it names no waiting request.");
            return 0;
        }
        lParam = reinterpret_cast<LPARAM>(record);
    }
    try {
        handleMessage(message, lParam);
    } catch (...) {
        BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource, kProc, failureText(message));
    }
    return 0;
}

} // namespace LyncBridge
