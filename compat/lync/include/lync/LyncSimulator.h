// The simulated Lync client: an in-process COM server (liblyncsim.so) that
// implements the OCOM interfaces (lync/OCOM.h) under the CLSID of
// UCOfficeIntegration, and the C++ control interface through which tests
// and the end-to-end scenario script it.
//
// Activation. The library registers like any in-process server:
// HKCR\CLSID\{424BE3CD-34AB-4F51-9C57-4341166DC8FA}\InprocServer32 names it,
// and the value "StateFile" under the CLSID key may name a JSON state file,
// read at the first DllGetClassObject when nothing was configured through
// this interface. DllRegisterServer writes both keys (the state file from
// the environment variable OSTWICK_LYNC_STATE_FILE when set).
//
// State file (every member optional):
//   { "running": true, "clientState": 3, "self": "sip:me@example.com",
//     "contacts": [ { "uri": "sip:anna@example.com", "availability": 3500,
//                     "activity": "Available", "info": { "10": "Anna" },
//                     "phones": { "40": "+1 (555) 010-2000" } } ],
//     "groups": [ { "name": "Team", "members": [ "sip:anna@example.com" ] } ],
//     "customStates": [ { "id": 1, "activity": "On a Call" } ],
//     "conversations": [ { "participants": [ "sip:me@example.com",
//                          "sip:anna@example.com" ], "state": 0 } ],
//     "conversationWindowDelayMs": 500, "searchCompletion": "immediate",
//     "eventThreads": 2 }
//
// Behaviour worth knowing:
// - Addresses compare without letter case. GetContactByUri fails with E_FAIL
//   for an address the directory does not hold.
// - A subscription has one list of types: each Subscribe replaces the list
//   of the call before (so a subscribe for phone types ends the one for
//   availability and activity). A contact's information-changed event
//   (DISPID 400) reaches its sinks only for types that a subscribed
//   subscription holding the contact lists; the user's own contact reports
//   every change.
// - Events run on the simulator's event threads (2 by default, like Lync's
//   RPC threads; 0 runs them on the caller's thread). Each sink is called
//   with a reference held for the duration of Invoke. WaitForEvents() waits
//   until everything queued has been delivered.
// - ShutDown() fires OnShuttingDown, drops every advised sink and
//   disconnects every object handed out: calls on them answer
//   RPC_E_DISCONNECTED, and activation fails until Start().
// - Fault injection: FailCall("ILyncClient::get_State", n, hr) makes the
//   n-th call from now fail with hr (every later call too when `repeat`).
//   Method names are "<interface>::<method>" as declared in OCOM.h, plus
//   "UCOfficeIntegration::CreateInstance".
// - Calls: the simulated client also plays the user's phone. A call rings
//   (incoming or outgoing), is connected, held and ended; none reaches the
//   OCOM interfaces. Each change goes to the one call observer (the
//   telephony the framework runs beside it), on the thread that made it,
//   one change at a time and in order; the observer must not wait for other
//   threads.
// - Scripting from other processes: LyncSim_Command (below) takes the same
//   steps as text, for whoever hosts the simulator to pass on.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#define LYNCSIM_API __attribute__((visibility("default")))

namespace lyncsim {

struct ContactSpec {
    std::wstring uri;                    // with its scheme, e.g. "sip:anna@example.com"
    LONG availability = 18500;           // Lync's availability number
    std::wstring activity;               // activity text (type 7)
    std::map<LONG, std::wstring> info;   // further text items by type (10, 12, 14 ...)
    std::map<LONG, std::wstring> phones; // 40-43: the endpoint's display text
};

// A value as it was passed to the simulator.
struct Value {
    VARTYPE vt = VT_EMPTY;
    LONGLONG integer = 0; // VT_I2, VT_I4, VT_BOOL
    std::wstring text;    // VT_BSTR
    bool operator==(const Value&) const = default;
};

struct Publication {
    std::vector<LONG> types;
    std::vector<Value> values;
    Value state;
};

struct Search {
    std::wstring query;
    LONG providers = 0, fields = 0, options = 0, maxResults = 0;
    Value state;
    bool completed = false;
};

struct SubscriptionInfo {
    std::vector<std::wstring> contacts; // addresses, in the order added
    std::vector<LONG> types;            // the list of the last Subscribe
    LONG refreshRate = 0;
    bool subscribed = false;
    int subscribeCalls = 0;
};

struct StartedConversation {
    LONG modality = 0;
    std::vector<std::wstring> participants;
    std::vector<LONG> contextTypes;
    std::vector<Value> contextValues;
};

struct ConversationInfo {
    int id = 0;
    std::vector<std::wstring> participants; // the user included
    LONG state = 0;
    bool ended = false;
    HWND window = nullptr;    // top-level window, null until it exists
    std::vector<WPARAM> keys; // WM_CHAR codes its input control received
    std::wstring firstMessage; // the first instant message it was started with
};

enum class SearchCompletion { Immediate, Deferred };

enum class CallState { Ringing, Connected, Held, Ended };

struct CallInfo {
    int id = 0;
    std::vector<std::wstring> parties; // the other parties ("sip:..." or "tel:...")
    bool incoming = false;
    CallState state = CallState::Ringing;
};

// What the next fired event carries instead of its proper arguments.
enum class EventFault { None, NoArguments, NullObject, WrongType };

class LYNCSIM_API Control {
public:
    // Back to an empty, running, signed-out client: no contacts, journals,
    // faults or pending searches; objects handed out before are
    // disconnected.
    static void Reset();
    static void LoadStateFile(const std::wstring& path); // throws std::runtime_error
    static void LoadStateJson(const std::string& json);  // throws std::runtime_error

    // Client lifecycle.
    static void Start(); // Lync is running again (after ShutDown)
    static void ShutDown();
    static bool IsRunning();
    // Sets the client state and fires OnStateChanged (old and new state).
    static void SetClientState(LONG state);
    static LONG ClientState();
    static void SignIn() { SetClientState(3); }
    static void SignOut() { SetClientState(1); }

    // Directory.
    static void AddContact(const ContactSpec& contact); // replaces one with the same address
    static void SetSelf(const std::wstring& uri);       // adds the contact if missing
    static void AddGroup(const std::wstring& name, const std::vector<std::wstring>& members);
    static void AddCustomState(LONG id, const std::wstring& activity);
    // Change a contact's presence or one text item, and fire its
    // information-changed event for the types that changed.
    static void SetPresence(const std::wstring& uri, LONG availability,
                            const std::wstring& activity);
    static void SetContactText(const std::wstring& uri, LONG type, const std::wstring& text);
    // Fires an information-changed event for the given types as they are.
    static void FireContactChanged(const std::wstring& uri, const std::vector<LONG>& types);
    static ContactSpec Contact(const std::wstring& uri); // empty uri when unknown

    // Searches: results are the contacts whose address equals the query
    // (without letter case), or whose phone digits equal the digits of a
    // "tel:" query, unless SetSearchResults gave a list for the query.
    static void SetSearchCompletion(SearchCompletion mode);
    static void SetSearchResults(const std::wstring& query, const std::vector<std::wstring>& uris);
    static void CompletePendingSearches();
    static std::vector<Search> Searches();

    // Conversations.
    static void SetConversationWindowDelayMs(DWORD ms);
    static int AddConversation(const std::vector<std::wstring>& participants, LONG state = 0);
    static std::vector<ConversationInfo> Conversations(); // open and ended
    static std::vector<StartedConversation> StartedConversations();

    // Calls (the simulated phone). StartCall: a new ringing call, its id.
    // SetCallState: false for an unknown call or one that has ended (an
    // ended call stays listed).
    static int StartCall(const std::vector<std::wstring>& parties, bool incoming);
    static bool SetCallState(int id, CallState state);
    static std::vector<CallInfo> Calls(); // in the order started
    using CallObserver = std::function<void(const CallInfo&)>;
    // Replaces the observer (null: none); it outlives Reset.
    static void SetCallObserver(CallObserver observer);

    static std::vector<Publication> Publications();
    static std::vector<SubscriptionInfo> Subscriptions(); // live subscriptions, in creation order

    // Events.
    static void SetEventThreads(int count);
    static void WaitForEvents();
    static void SetNextEventFault(EventFault fault);

    // Faults and bookkeeping.
    static void FailCall(const std::string& method, int nth, HRESULT hr, bool repeat = false);
    static void ClearFaults();
    static int CallCount(const std::string& method);
    // Live simulator objects by class ("Contact", "Subscription", ...).
    static std::map<std::string, int> LiveObjects();
    // Sinks advised on every connection point of the simulator.
    static size_t AdvisedSinks();
};

} // namespace lyncsim

// The control interface as text, for a process that hosts the simulator to
// take from outside (a test or a scenario): one command of blank-separated
// words ("double quotes" keep blanks); the answer begins with "OK" or
// "ERROR". Up to size - 1 bytes of it and a terminating zero are copied; the
// result is its full length. Commands:
//   presence <uri> <availability> [<activity>]   (the activity Lync shows
//                                                 for the number by default)
//   self                            the user's own contact: availability, activity
//   call <uri> [out]                a call rings (incoming unless "out"): its id
//   answer <id> | hold <id> | hangup <id>|all
//   calls                           "<id> in|out <state> <parties>" a line each
//   conversations                   "<id> <participants>: <first message>" a line
//                                   each, and " [sent]" once Enter was pressed
//   publications                    "<type>=<value> ..." a line each
extern "C" LYNCSIM_API int LyncSim_Command(const char* command, char* answer, int size);
