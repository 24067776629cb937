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

// Every log line in this file goes through this logger, including the PROC_LOG and PROC_WLOG
// macros below.
FennicLogger* const s_windowLogger = FennicLogger_getLogger("LyncBridge");
const char* const kSource = "src\\MessageOnlyWindow";
const char* const kProc = "LyncBridge::MessageOnlyWindow::MessageWindowProc";
// The same name serves as the registered class name and as the window's title.
const wchar_t kClassName[] = L"DispatcherHelperWindowForOCOM";
// How long the first caller waits for the dispatcher to report its window.
constexpr std::chrono::seconds kWindowWait(30);

// Process singletons: created once and never destroyed, since the
// dispatcher and Lync's threads use them until the process ends.
std::atomic<MessageOnlyWindow*> s_window{nullptr};
// Guards the first creation in instance(), so two racing first callers build only one dispatcher.
fennic::Mutex s_windowLock;
// Written once by the dispatcher thread, and only for a window it keeps. Read from any thread
// through handle().
std::atomic<HWND> s_handle{nullptr};
std::atomic<LyncModel*> s_model{nullptr};
// Guards the first creation in model(), in the same way s_windowLock guards instance().
fennic::Mutex s_modelLock;

// Observer sets, one entry per owner; touched on the dispatcher thread only.
typedef std::set<std::weak_ptr<LyncEventObserver>, std::owner_less<>> ObserverSet;
// Each set is walked by the matching Notify message and filled by the matching Set…Handler
// message.
struct ObserverSets {
    ObserverSet shutDown, signIn, signOut;
};
ObserverSets& observers() {
    // The pointer is heap-allocated and never deleted, so static destruction at exit cannot pull
    // the sets away from a dispatcher that is still running. The local static is initialized once,
    // even if threads race.
    static ObserverSets* const sets = new ObserverSets;
    return *sets;
}

// Requests waiting for the dispatcher, by number: the number travels in the
// message, the record stays here. A number is taken once, by the message
// that serves it.
struct WaitingRequests {
    // Guards both records and next. SendRequest locks it around insert and erase, and takeRecord
    // locks it around lookup.
    std::mutex mutex;
    // Maps a number to the message it was sent with and the caller's record pointer. The stored
    // message lets takeRecord refuse a number that arrives on a different message.
    std::map<LPARAM, std::pair<UINT, void*>> records;
    // Starts at 1, so 0 is never handed out as a request number.
    LPARAM next = 1;
};
WaitingRequests& waitingRequests() {
    static WaitingRequests* const requests = new WaitingRequests;
    return *requests;
}

// Hands out a record only when the number exists and was registered for this same message. For
// example, number 7 registered for kGetContact but arriving on kIsSignedIn gives null, so a record
// is never read as the wrong type. Erasing under the lock means a second message that reuses the
// number finds nothing.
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
    // done means the dispatcher finished its attempt. created is true only if that attempt kept a
    // window. abandoned is set by the waiting constructor after its timeout, so a window that
    // comes too late is destroyed instead of published.
    bool done = false, created = false, abandoned = false;
};

// Turns a Win32 error code into its system text, with trailing CR and LF trimmed. When the system
// has no text, it falls back to a hex form: error 5 without text would give "Unknown error 0x5".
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
        // "Unknown error 0x" is 16 characters. A 32-bit code adds at most 8 hex digits, plus the
        // terminator, so 25 bytes fit in 32.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX",
                      static_cast<unsigned long>(error));
        message = buffer;
    }
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate text, which must be released with
    // LocalFree.
    if (text)
        LocalFree(text);
    return message;
}

// Runs on the thread that ThreadHelper starts. The window must be created here, because messages
// sent to it from other threads are delivered to its procedure inside this thread's GetMessageW
// call. So every table entry, and with it every model call, runs on this thread.
void runDispatcher(const std::shared_ptr<Startup>& startup) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &MessageOnlyWindow::MessageWindowProc;
    windowClass.lpszClassName = kClassName;
    // A class left from an earlier attempt is used as it is.
    RegisterClassExW(&windowClass);
    // The HWND_MESSAGE parent makes a message-only window: it is never shown and receives no
    // broadcast messages, only what is sent or posted to it directly.
    HWND window = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (!window) {
        BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource,
                   "LyncBridge::MessageOnlyWindow::initialize",
                   "CreateWindow failed with: " << systemMessage(GetLastError()));
    }
    {
        // Checking abandoned and reporting under the same lock as the constructor's wait means the
        // two cannot interleave. If the constructor has already given up, the window is destroyed,
        // no handle is published, and the thread ends.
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
    // Notifying after the lock is released lets the waiter wake straight into an unlocked mutex.
    startup->cv.notify_all();
    if (!window)
        return;
    MSG message;
    // The loop ends when GetMessageW returns 0 (WM_QUIT) or -1 (error). Sent requests are served
    // inside GetMessageW itself.
    while (GetMessageW(&message, window, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Calls every live observer of a set and drops the expired ones; one that
// throws does not keep the others from their call.
void walk(ObserverSet& set, const char* failure) {
    // erase returns the next iterator, so an expired observer is removed without skipping the
    // entry after it.
    for (auto it = set.begin(); it != set.end();) {
        const std::shared_ptr<LyncEventObserver> observer = it->lock();
        if (!observer) {
            it = set.erase(it);
            continue;
        }
        try {
            // An observer that tests false stays in the set but is not called.
            if (*observer)
                (*observer)();
        } catch (...) {
            BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource, kProc, failure);
        }
        ++it;
    }
}

#define PROC_LOG(text) FENNIC_LOG(s_windowLogger, FennicLogLevel_Info, kSource, kProc, text)
#define PROC_WLOG(text) FENNIC_WLOG(s_windowLogger, FennicLogLevel_Info, kSource, kProc, text)

// Reads lParam as a pointer to T. This is meaningful only for entries whose carriesRecord is true,
// because only there has MessageWindowProc replaced the request number with the record taken from
// the table.
template <class T> T& request(LPARAM lParam) {
    return *reinterpret_cast<T*>(lParam);
}

LyncModel& model() {
    return MessageOnlyWindow::model();
}

// Every message the dispatcher serves, with the level-2 line written when
// its work throws. A message whose lParam carries a value or nothing (not a
// request record) says so in its third column.
const DispatcherEntry kDispatcherTable[] = {
    {kSetPresence, "SetPresence", "Failed to set presence.", false,
     [](LPARAM lParam, LONG t) {
         // For this entry lParam is the presence value itself, not a number, which is why the
         // entry is marked as carrying no record.
         PROC_LOG("Setting presence to: " << static_cast<int>(lParam) << ". Message time: " << t);
         model().SetPresence(static_cast<int>(lParam));
     }},
    {kGetContactList, "GetContactList", "Failed to get lync contact list.", true,
     [](LPARAM lParam, LONG t) {
         PROC_LOG("Getting Lync contact list. Mesage time: " << t);
         auto& r = request<GetContactListRequest>(lParam);
         // The local shared_ptr holds the list alive for the whole model call.
         const std::shared_ptr<std::vector<LyncContact>> list = r.list;
         r.result = model().GetContactList(list);
     }},
    {kGetContact, "GetContact", "Failed to get lync contact.", true,
     [](LPARAM lParam, LONG t) {
         auto& r = request<GetContactRequest>(lParam);
         PROC_WLOG(L"Getting '" << r.uri << L"' contact information. Message time: " << t);
         r.contact = model().GetContact(r.uri);
     }},
    {kCloseConversation, "CloseConversation", "Failed to close lync conversation.", true,
     [](LPARAM lParam, LONG t) {
         PROC_WLOG(L"Closing conversation with." << t);
         model().CloseConversation(request<std::vector<std::wstring>>(lParam));
     }},
    {kGetContactNumber, "GetContactNumber", "Failed to get phone numbers for givn lync contact.",
     true,
     [](LPARAM lParam, LONG t) {
         auto& r = request<GetContactNumberRequest>(lParam);
         PROC_WLOG(L"Getting numbers for: '" << r.uri << L"'. Message time: " << t);
         r.numbers = model().GetContactNumber(r.uri);
     }},
    {kSetSignOutHandler, "SetSignOutHandler", "Failed to set logout handler.", true,
     [](LPARAM lParam, LONG t) {
         PROC_LOG("Setting SignOut handler. Message time: " << t);
         // With owner_less, inserting the same observer twice leaves a single entry, so it is not
         // called twice.
         observers().signOut.insert(request<std::weak_ptr<LyncEventObserver>>(lParam));
     }},
    {kSetShutDownHandler, "SetShutDownHandler", "Failed to set shutdown handler.", true,
     [](LPARAM lParam, LONG t) {
         PROC_LOG("Setting ShutDown handler. Message time: " << t);
         observers().shutDown.insert(request<std::weak_ptr<LyncEventObserver>>(lParam));
     }},
    {kSetSignInHandler, "SetSignInHandler", "Failed to set login handler.", true,
     [](LPARAM lParam, LONG t) {
         PROC_LOG("Setting SignIn handler. Message time: " << t);
         const auto& observer = request<std::weak_ptr<LyncEventObserver>>(lParam);
         observers().signIn.insert(observer);
         // An observer registered while already signed in is called at once, so it does not wait
         // for the next NotifySignIn.
         if (model().isSignedIn())
             if (const auto live = observer.lock(); live && *live)
                 (*live)();
     }},
    {kInit, "Init", "Failed to initialize lync model.", false,
     [](LPARAM, LONG t) {
         PROC_LOG("Initializing LyncModel. Message time: " << t);
         model().StartWatchingLync();
     }},
    {kNotifyShutDown, "NotifyShutDown", "Failed to call Shutdown observers.", false,
     [](LPARAM, LONG t) {
         PROC_LOG("Calling Shutdown observers. Message time: " << t);
         walk(observers().shutDown, "Failed to call shutdown observer.");
     }},
    {kNotifySignIn, "NotifySignIn", "Failed to call SignIn observers.", false,
     [](LPARAM, LONG t) {
         PROC_LOG("Calling SingIn observers. Message time: " << t);
         walk(observers().signIn, "Failed to call login observer.");
     }},
    {kNotifySignOut, "NotifySignOut", "Failed to call SignOut observers.", false,
     [](LPARAM, LONG t) {
         PROC_LOG("Calling SignOut observers. Message time: " << t);
         walk(observers().signOut, "Failed to call logout observer.");
     }},
    {kIsSignedIn, "IsSignedIn", "Failed to check if LyncModel is signed in.", true,
     [](LPARAM lParam, LONG t) {
         PROC_LOG("Checking if LyncModel is signed in. Message time: " << t);
         request<bool>(lParam) = model().isSignedIn();
     }},
    {kStartConversation, "StartConversation", "Failed to start Lync IM conversation.", true,
     [](LPARAM lParam, LONG t) {
         PROC_WLOG(L"Starting Lync IM conversation." << t);
         auto& r = request<StartConversationRequest>(lParam);
         // Copies the request's text with its exact length. An allocation failure becomes a thrown
         // COM error, which MessageWindowProc catches and logs with this entry's failure line.
         BSTR text = SysAllocStringLen(r.text, SysStringLen(r.text));
         if (!text)
             _com_issue_error(E_OUTOFMEMORY);
         model().StartConversation(r.uris, text);
     }},
    {kStartWatching, "StartWatching", "Failed to watch presence.", true,
     [](LPARAM lParam, LONG t) {
         // The log line comes after the work, so a throwing StartWatching leaves only the failure
         // line in the log.
         const auto& uri = request<std::wstring>(lParam);
         model().StartWatching(uri);
         PROC_WLOG(L"Watching presence for: '" << uri << L"'. Message time: " << t);
     }},
    {kStopWatching, "StopWatching", "Failed to stop watching presence.", true,
     [](LPARAM lParam, LONG t) {
         const auto& uri = request<std::wstring>(lParam);
         model().StopWatching(uri);
         PROC_WLOG(L"Stoped watching presence for: '" << uri << L"'. Message time: " << t);
     }},
    {kRegisterForPresenceEvents, "RegisterForPresenceEvents", "Failed to register for presence.",
     true,
     [](LPARAM lParam, LONG t) {
         model().RegisterForPresenceEvents(request<std::weak_ptr<PresenceObserver>>(lParam));
         PROC_WLOG(L"Register for presence finished." << t);
     }},
    {kGetSelfPresence, "GetSelfPresence", "Failed to get lync self presence.", true,
     [](LPARAM lParam, LONG t) {
         PROC_LOG("Getting Lync self presence. Mesage time: " << t);
         request<int>(lParam) = model().GetSelfPresence();
     }},
    {kIsCustomPresenceEnabled, "IsCustomPresenceEnabled",
     "Failed to get Lync is custom presence information.", true,
     [](LPARAM lParam, LONG) {
         // The value is read once and used for both the answer and the log line.
         const bool enabled = model().isCustomPresenceEnabled();
         request<bool>(lParam) = enabled;
         PROC_LOG("Getting is custom presence state enabled: " << (enabled ? 1 : 0));
     }},
    {kEnqueueForPresenceWatching, "EnqueueForPresenceWatching",
     "Failed to enqueue for presence watching.", true,
     [](LPARAM lParam, LONG t) {
         const auto& uri = request<std::wstring>(lParam);
         model().EnqueueForPresenceWatching(uri);
         PROC_WLOG(L"Enqueue for presence watching: '" << uri << L"'. Message time: " << t);
     }},
    {kGetSelfContactUri, "GetSelfContactUri", "Failed to get lync self contact uri.", true,
     [](LPARAM lParam, LONG t) {
         PROC_LOG("Getting Lync self contact uri. Mesage time: " << t);
         request<std::wstring>(lParam) = model().GetSelfContactUri();
     }},
    {kRegisterForSelfpresenceEvents, "RegisterForSelfpresenceEvents",
     "Failed to register for self-presence.", true,
     [](LPARAM lParam, LONG t) {
         model().RegisterForSelfpresenceEvents(
             request<std::weak_ptr<SelfPresenceObserver>>(lParam));
         PROC_WLOG(L"Register for self-presence finished." << t);
     }},
};

} // namespace

// Linear search over the table. If two entries shared a message id, the first would win.
const DispatcherEntry* findDispatcherEntry(UINT message) {
    for (const DispatcherEntry& entry : kDispatcherTable)
        if (entry.message == message)
            return &entry;
    return nullptr;
}

MessageOnlyWindow::MessageOnlyWindow() {
    // The startup record is shared with the thread, so it stays alive even after this constructor
    // has thrown on a timeout.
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
    // wait_for with a predicate returns false only when the wait ran out with done still false.
    // Setting abandoned while still holding the lock makes a late dispatcher destroy its window.
    if (!startup->cv.wait_for(lock, kWindowWait, [&] { return startup->done; }))
        startup->abandoned = true;
    // created is false both when creation failed and when the wait timed out. Throwing here makes
    // the new in instance() free the object and leave s_window null, so a later call starts over.
    if (!startup->created) {
        BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource, function,
                   "Failed to kick off message only window.");
        throw std::runtime_error("The bridge's dispatcher window could not be created.");
    }
}

// Double-checked creation. The acquire load pairs with the release store, so a reader on the fast
// path sees a fully built object. Under the lock a relaxed load is enough.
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

// Uses the same double-checked pattern as instance(), with its own lock.
LyncModel& MessageOnlyWindow::model() {
    if (LyncModel* model = s_model.load(std::memory_order_acquire))
        return *model;
    fennic::ScopedLock lock(&s_modelLock);
    if (!s_model.load(std::memory_order_relaxed))
        s_model.store(new LyncModel, std::memory_order_release);
    return *s_model.load(std::memory_order_relaxed);
}

// Registers the record under a fresh number, then blocks in SendMessageW until the dispatcher has
// served it.
void MessageOnlyWindow::SendRequest(UINT message, void* record) {
    WaitingRequests& w = waitingRequests();
    LPARAM number;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        number = w.next++;
        // Numbers stay between 1 and 0x7FFFFFFF: after 0x7FFFFFFF is handed out, next goes back to
        // 1.
        if (w.next > 0x7FFFFFFF)
            w.next = 1;
        w.records[number] = {message, record};
    }
    SendMessageW(handle(), message, 0, number);
    // When the request was served, takeRecord has already erased the number and this erase does
    // nothing.
    std::lock_guard<std::mutex> lock(w.mutex);
    w.records.erase(number); // not served (no dispatcher): nobody may take it later
}

// Every request is answered with 0; a failure leaves the request's result as
// the stub set it and is logged.
LRESULT CALLBACK MessageOnlyWindow::MessageWindowProc(HWND window, UINT message, WPARAM wParam,
                                                      LPARAM lParam) {
    // Messages outside the table, including those CreateWindowExW sends during creation, go to
    // DefWindowProcW.
    const DispatcherEntry* entry = findDispatcherEntry(message);
    if (!entry)
        return DefWindowProcW(window, message, wParam, lParam);
    // For these entries lParam holds the request number, which is swapped for the record's address
    // before the work runs.
    if (entry->carriesRecord) {
        void* record = takeRecord(message, lParam);
        if (!record) {
            BRIDGE_LOG(s_windowLogger, FennicLogLevel_Warning, kSource, kProc,
                       "Refused message " << message << " (" << entry->name
                                          << "): it names no waiting request.");
            // A refused message is answered with 0 and its work never runs.
            return 0;
        }
        lParam = reinterpret_cast<LPARAM>(record);
    }
    try {
        // GetMessageTime is passed along only so the entries can log it.
        entry->serve(lParam, GetMessageTime());
    } catch (...) {
        BRIDGE_LOG(s_windowLogger, FennicLogLevel_Error, kSource, kProc, entry->failure);
    }
    return 0;
}

} // namespace LyncBridge
