// Internals of the simulated Lync client: the world state, the COM object
// base and the event threads.
#pragma once

#include <atlcom.h>
#include <lync/LyncSimulator.h>
#include <lync/OCOM.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// A simulated object's IDispatch methods and unused slots override only in
// the instantiations whose interfaces have them, so they cannot say override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif

namespace lyncsim {

// An owned COM reference.
template <class T> class Ref {
public:
    Ref() = default;
    Ref(T* p, bool addRef) : p_(p) {
        if (p_ && addRef)
            p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_, true) {}
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_)
            p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

std::wstring lower(const std::wstring& s);
Value toValue(const VARIANT& v);
HRESULT newBstr(const std::wstring& text, BSTR* out);
// A property's value handed out; E_POINTER without a place for it.
template <class T, class V> HRESULT giveValue(V value, T* out) {
    if (!out)
        return E_POINTER;
    *out = static_cast<T>(value);
    return S_OK;
}

class ContactObject;
class SubscriptionObject;

struct ContactData {
    ContactSpec spec;
    Ref<ContactObject> object; // the one object of this address in this run
};

struct PendingSearch {
    Search record;
    size_t journalIndex;
    Ref<IDispatch> callback;
};

struct Conversation {
    ConversationInfo info;
};

// Everything the simulated client knows. One per process; guarded by mutex.
struct World {
    std::recursive_mutex mutex;
    int generation = 1; // objects of an older generation are disconnected
    bool running = true;
    bool configured = false; // state given through Control or a file
    LONG clientState = 1;
    std::wstring selfKey;
    std::map<std::wstring, ContactData> contacts; // by lower-cased address
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> groups;
    std::vector<std::pair<LONG, std::wstring>> customStates;
    std::map<std::wstring, std::vector<std::wstring>> searchResults; // by lower-cased query
    SearchCompletion searchCompletion = SearchCompletion::Immediate;
    std::vector<PendingSearch> pendingSearches;
    std::vector<Search> searches;
    std::vector<Publication> publications;
    std::vector<StartedConversation> started;
    std::vector<Conversation> conversations;
    int nextConversationId = 1;
    DWORD windowDelayMs = 0;
    std::vector<SubscriptionObject*> subscriptions; // live ones
    EventFault nextEventFault = EventFault::None;
    std::vector<CallInfo> phoneCalls;
    int nextCallId = 1;
    Control::CallObserver callObserver;

    struct Fault {
        int countdown;
        HRESULT hr;
        bool repeat;
    };
    std::map<std::string, Fault> faults;
    std::map<std::string, int> calls;
    std::map<std::string, int> live;

    // The singletons of the current run.
    Ref<IUnknown> office, client, automation, contactManager, conversationManager, self;

    ContactData* find(const std::wstring& uri);
    ContactData& ensure(const std::wstring& uri);
    Ref<ContactObject> contactObject(ContactData& data);
    // Counts the call and answers the injected fault, if any; calls on
    // objects of an earlier run (objectGeneration; 0 for none) answer
    // RPC_E_DISCONNECTED.
    HRESULT enter(const char* method, int objectGeneration);
    void disconnect(); // drops the run's objects and sinks; next generation
};

World& world();

// The event threads: what is posted runs on one of them, several at once.
class EventPump {
public:
    static EventPump& instance();
    void post(std::function<void()> work);
    void setThreads(int count);
    void wait();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_, idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    int wanted_ = 2, busy_ = 0;
    bool stopping_ = false;
};

// Fires an event to every sink of a connection point, through the pump.
// `makeArgs` builds the arguments (VARIANTs with their own references) when
// the event runs.
void fireEvent(win32::ConnectionPoint& point, Ref<IUnknown> keepAlive, DISPID dispid,
               std::function<std::vector<VARIANT>()> makeArgs);
void invokeWithArgs(IDispatch* target, DISPID dispid, std::vector<VARIANT> args);

#define SIM_UNUSED_SLOT(n)                                                                         \
    HRESULT STDMETHODCALLTYPE Unused##n() {                                                        \
        return E_NOTIMPL;                                                                          \
    }

// Reference counting, QueryInterface over the listed interfaces, IDispatch
// without type information, live-object bookkeeping and the check every
// method makes first (disconnection, injected faults).
template <class Derived, class First, class... Rest>
class SimObject : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                  public First,
                  public Rest... {
public:
    SimObject() {
        std::lock_guard lock(world().mutex);
        generation_ = world().generation;
        ++world().live[Derived::kClass];
    }
    virtual ~SimObject() {
        std::lock_guard lock(world().mutex);
        --world().live[Derived::kClass];
    }

    // The listed interfaces, and IDispatch as the first when it is one.
    typedef SimObject _ComMapClass;
    static const ATL::_ATL_INTMAP_ENTRY* _GetEntries() {
        static const ATL::_ATL_INTMAP_ENTRY entries[] = {
            {&__uuidof(First), offsetofclass(First, SimObject)},
            {&__uuidof(Rest), offsetofclass(Rest, SimObject)}...,
            {std::is_base_of_v<IDispatch, First> ? &IID_IDispatch : nullptr,
             offsetofclass(First, SimObject)},
            {nullptr, 0},
        };
        return entries;
    }
    DECLARE_COM_UNKNOWN()

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) {
        if (count)
            *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) {
        return DISP_E_MEMBERNOTFOUND;
    }

    SIM_UNUSED_SLOT(7)
    SIM_UNUSED_SLOT(8)
    SIM_UNUSED_SLOT(9)
    SIM_UNUSED_SLOT(10)
    SIM_UNUSED_SLOT(11)
    SIM_UNUSED_SLOT(12)
    SIM_UNUSED_SLOT(13)
    SIM_UNUSED_SLOT(14)
    SIM_UNUSED_SLOT(15)
    SIM_UNUSED_SLOT(16)
    SIM_UNUSED_SLOT(17)
    SIM_UNUSED_SLOT(18)
    SIM_UNUSED_SLOT(19)
    SIM_UNUSED_SLOT(20)
    SIM_UNUSED_SLOT(21)
    SIM_UNUSED_SLOT(22)
    SIM_UNUSED_SLOT(23)
    SIM_UNUSED_SLOT(24)
    SIM_UNUSED_SLOT(26)
    SIM_UNUSED_SLOT(27)

    // A new object with one reference, as the given interface.
    template <class... Args> static Ref<Derived> make(Args&&... args) {
        return Ref<Derived>(new Derived(std::forward<Args>(args)...), false);
    }

protected:
    HRESULT enter(const char* method) const { return world().enter(method, generation_); }
    int generation() const { return generation_; }

private:
    int generation_ = 0;
};

#define SIM_ENTER(method)                                                                          \
    do {                                                                                           \
        HRESULT enterResult_ = this->enter(method);                                                \
        if (FAILED(enterResult_))                                                                  \
            return enterResult_;                                                                   \
    } while (0)

// A connection-point container with one point for the events interface.
template <class Events> class EventSource : public IConnectionPointContainer {
public:
    EventSource() : point_(this, __uuidof(Events)) {}
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        if (ppEnum)
            *ppEnum = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        if (riid != point_.eventsIid())
            return CONNECT_E_NOCONNECTION;
        point_.AddRef();
        *ppCP = &point_;
        return S_OK;
    }
    win32::ConnectionPoint& point() { return point_; }

private:
    win32::ConnectionPoint point_;
};

// A contact: one object per address and run, the source of its events.
class ContactObject final
    : public SimObject<ContactObject, OCOM::IContact, EventSource<OCOM::_IContactEvents>> {
public:
    static constexpr const char* kClass = "Contact";
    explicit ContactObject(std::wstring key) : key_(std::move(key)) {}
    const std::wstring& key() const { return key_; }

    HRESULT STDMETHODCALLTYPE get_Uri(BSTR* uri) override {
        SIM_ENTER("IContact::get_Uri");
        if (!uri)
            return E_POINTER;
        std::lock_guard lock(world().mutex);
        ContactData* c = world().find(key_);
        if (!c)
            return E_FAIL;
        return newBstr(c->spec.uri, uri);
    }
    HRESULT STDMETHODCALLTYPE GetContactInformation(LONG type, VARIANT* value) override;

private:
    std::wstring key_;
};

// Objects the world creates.
class ContactObject;
Ref<IDispatch> makeStateChangedData(LONG newState, LONG oldState);
Ref<IDispatch> makeInfoChangedData(const std::vector<LONG>& types);
Ref<IDispatch> makeAsyncOperation(const VARIANT& state, bool completed);
Ref<IDispatch> makeSearchResults(const std::vector<Ref<ContactObject>>& contacts);
Ref<IUnknown> makeOffice();
Ref<IUnknown> makeClient();
Ref<IUnknown> makeAutomation();
Ref<IUnknown> makeContactManager();
Ref<IUnknown> makeConversationManager();
Ref<IUnknown> makeSelf();
Ref<ContactObject> makeContact(const std::wstring& key);
win32::ConnectionPoint& contactPoint(ContactObject* contact);
win32::ConnectionPoint& officePoint(IUnknown* office);
win32::ConnectionPoint& clientPoint(IUnknown* client);
IDispatch* asDispatch(ContactObject* contact);
void subscriptionContacts(SubscriptionObject* s, SubscriptionInfo& out);
bool subscriptionCovers(SubscriptionObject* s, const std::wstring& key, LONG type);
void startConversationWindow(int conversationId);
void closeConversationWindow(HWND top);
// Closes every conversation window and ends their threads.
void closeAllConversationWindows();
void completeSearch(PendingSearch search);
// The activity text Lync shows for one of its own availability numbers.
std::wstring standardActivity(LONG availability);
// Reads the state file named in the class's registry key, once, unless the
// control interface configured the simulator first.
void loadRegisteredState();

} // namespace lyncsim

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// A container's QueryInterface answers IConnectionPointContainer.
template <class Events> struct win32_com_uuid<lyncsim::EventSource<Events>> {
    static constexpr GUID value = IID_IConnectionPointContainer;
};
