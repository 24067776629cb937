// The simulated client's state, its event threads and the control interface.
#include "Simulator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lyncsim {

// --- Helpers -----------------------------------------------------------------

std::wstring lower(const std::wstring& s) {
    // Lowers each character with the C library's towlower; contacts and searchResults are keyed by
    // lowered text, so every lookup through find, ensure and the search table ignores case.
    std::wstring out(s);
    for (auto& c : out)
        c = static_cast<wchar_t>(std::towlower(c));
    return out;
}

// Copies only VT_I2, VT_I4/VT_INT, VT_BOOL and VT_BSTR payloads; any other type keeps its vt but
// carries no data. The BSTR length comes from SysStringLen, so embedded nulls survive the copy.
Value toValue(const VARIANT& v) {
    Value out;
    out.vt = v.vt;
    switch (v.vt) {
    case VT_I2:
        out.integer = v.iVal;
        break;
    case VT_I4:
    case VT_INT:
        out.integer = v.lVal;
        break;
    case VT_BOOL:
        out.integer = v.boolVal;
        break;
    case VT_BSTR:
        out.text = v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
        break;
    default:
        break;
    }
    return out;
}

namespace {

// Any type besides the four handled ones comes out as VT_EMPTY. A BSTR result is a fresh
// allocation that the caller must free with VariantClear, as completeSearch does.
void toVariant(const Value& value, VARIANT& v) {
    VariantInit(&v);
    v.vt = value.vt;
    switch (value.vt) {
    case VT_I2:
        v.iVal = static_cast<SHORT>(value.integer);
        break;
    case VT_I4:
    case VT_INT:
        v.lVal = static_cast<LONG>(value.integer);
        break;
    case VT_BOOL:
        v.boolVal = static_cast<VARIANT_BOOL>(value.integer);
        break;
    case VT_BSTR:
        v.bstrVal = SysAllocStringLen(value.text.data(), static_cast<UINT>(value.text.size()));
        break;
    default:
        v.vt = VT_EMPTY;
        break;
    }
}

// Keeps only ASCII digits, so "+1 (555) 010" becomes "1555010"; the tel: search compares phone
// numbers in this form.
std::wstring digitsOf(const std::wstring& s) {
    std::wstring out;
    for (wchar_t c : s)
        if (c >= L'0' && c <= L'9')
            out += c;
    return out;
}

// Decodes UTF-8 by counting the continuation bytes from the lead byte. For the bytes C3 A9, the
// lead byte C3 gives extra = 1 and keeps C3 & 0x1f = 0x03, then adds A9 & 0x3f to give (0x03 << 6)
// | 0x29 = 0xE9.
std::wstring widen(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int extra = c < 0x80           ? 0
                    : (c >> 5) == 0x6  ? 1
                    : (c >> 4) == 0xe  ? 2
                    : (c >> 3) == 0x1e ? 3
                                       : -1;
        // A bad lead byte, or a sequence cut short by the end of the input, yields U+FFFD and
        // moves on by a single byte. The term added for extra == 0 keeps plain ASCII from ever
        // tripping the length test.
        if (extra < 0 || i + extra >= utf8.size() + (extra == 0 ? 1 : 0)) {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        uint32_t cp = extra == 0 ? c : c & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        out += static_cast<wchar_t>(cp);
        i += extra + 1;
    }
    return out;
}

} // namespace

HRESULT newBstr(const std::wstring& text, BSTR* out) {
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // Reports E_OUTOFMEMORY when the allocation returns null; *out is written in either case.
    return *out ? S_OK : E_OUTOFMEMORY;
}

// --- World -----------------------------------------------------------------------

World& world() {
    static World* w = new World; // lives as long as the process
    return *w;
}

ContactData* World::find(const std::wstring& uri) {
    // Returns null for an unknown URI. The pointer addresses the map entry and stays valid only
    // while that entry stays in the map, which Reset clears.
    auto it = contacts.find(lower(uri));
    return it == contacts.end() ? nullptr : &it->second;
}

ContactData& World::ensure(const std::wstring& uri) {
    // Creates the entry on first use and records the URI as given, with its case. Later calls
    // never overwrite it, so the first spelling seen is the one kept.
    ContactData& c = contacts[lower(uri)];
    if (c.spec.uri.empty())
        c.spec.uri = uri;
    return c;
}

Ref<ContactObject> World::contactObject(ContactData& data) {
    // Makes the COM object lazily, the first time a contact is handed to a client.
    // FireContactChanged and AdvisedSinks treat a null object as "no client can hold this
    // contact".
    if (!data.object)
        data.object = makeContact(lower(data.spec.uri));
    return data.object;
}

// Every public entry point goes through here. It counts the call even when it then fails. An
// objectGeneration of 0 is never treated as stale; any other value that differs from the current
// generation means the object predates the last disconnect.
HRESULT World::enter(const char* method, int objectGeneration) {
    std::lock_guard lock(mutex);
    ++calls[method];
    if (objectGeneration != 0 && objectGeneration != generation)
        return RPC_E_DISCONNECTED;
    auto it = faults.find(method);
    if (it == faults.end())
        return S_OK;
    // The countdown starts at nth. With nth = 3, the first two calls leave 2 and 1 and succeed,
    // and the third reaches 0 and fails. A repeating fault stays in the map with a countdown at or
    // below zero, so every later call fails too.
    if (--it->second.countdown > 0)
        return S_OK;
    const HRESULT hr = it->second.hr;
    if (!it->second.repeat)
        faults.erase(it);
    return hr;
}

void World::disconnect() {
    std::vector<Ref<IUnknown>> singletons;
    std::vector<Ref<ContactObject>> contactObjects;
    std::vector<PendingSearch> searches;
    {
        std::lock_guard lock(mutex);
        // Bumping the generation makes every object handed out before this point answer
        // RPC_E_DISCONNECTED from enter.
        ++generation;
        for (auto* member :
             {&office, &client, &automation, &contactManager, &conversationManager, &self})
            singletons.push_back(std::move(*member));
        for (auto& [key, c] : contacts)
            if (c.object)
                contactObjects.push_back(std::move(c.object));
        // Pending searches are dropped without completion, so their callbacks never hear back. The
        // callbacks are released with the other references when these vectors go out of scope,
        // after the lock is gone.
        searches.swap(pendingSearches);
    }
    // Sinks go outside the lock: releasing one may run its owner's code.
    if (singletons[0])
        officePoint(singletons[0].get()).DisconnectAll();
    if (singletons[1])
        clientPoint(singletons[1].get()).DisconnectAll();
    for (auto& c : contactObjects)
        contactPoint(c.get()).DisconnectAll();
}

namespace {

// The run's singletons exist from the first activation after a start.
void ensureRun() {
    // Returns early once the office object exists, so the six singletons are made together once
    // per run. disconnect empties them, so the next activation builds a fresh set.
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (w.office)
        return;
    w.office = makeOffice();
    w.client = makeClient();
    w.automation = makeAutomation();
    w.contactManager = makeContactManager();
    w.conversationManager = makeConversationManager();
    w.self = makeSelf();
}

} // namespace

// --- Event threads ------------------------------------------------------------------

EventPump& EventPump::instance() {
    static EventPump* p = new EventPump; // its threads live as long as the process
    return *p;
}

// With no threads wanted, the work runs at once on the caller's thread. It still counts in busy_,
// so wait() cannot return in the middle of it.
void EventPump::post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (wanted_ == 0) {
        ++busy_;
        lock.unlock();
        work();
        lock.lock();
        --busy_;
        idle_.notify_all();
        return;
    }
    // Threads start lazily, on the first post after setThreads, up to the wanted count.
    while (static_cast<int>(threads_.size()) < wanted_)
        threads_.emplace_back([this] { run(); });
    queue_.push_back(std::move(work));
    cv_.notify_one();
}

void EventPump::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // On stopping, a thread returns only once the queue is empty, so queued events are still
        // delivered before setThreads joins it.
        if (queue_.empty())
            return; // stopping
        auto work = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        work();
        // Destroying the work here, before the mutex is retaken, releases its captured references
        // outside the lock. A release may run code that posts again, and that would need mutex_.
        work = nullptr;
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0)
            idle_.notify_all();
    }
}

void EventPump::wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

// Waits for the pump to go idle, stops and joins the old threads, then records the new count.
// Replacement threads appear only on the next post. A negative count is treated as 0, which means
// inline delivery.
void EventPump::setThreads(int count) {
    std::vector<std::thread> old;
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
        stopping_ = true;
        old.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : old)
        t.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    wanted_ = std::max(0, count);
}

void invokeWithArgs(IDispatch* target, DISPID dispid, std::vector<VARIANT> args) {
    // The arguments go in rgvarg order, which COM fills from the last parameter to the first. The
    // HRESULT from Invoke is ignored.
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()),
                      0};
    target->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                   nullptr, nullptr);
    // Clearing releases any dispatch references the arguments hold, so makeArgs must hand over
    // owned variants.
    for (auto& v : args)
        VariantClear(&v);
}

namespace {

// A fault set with SetNextEventFault is consumed by the next event only, whether or not that event
// has any targets.
EventFault takeEventFault() {
    std::lock_guard lock(world().mutex);
    EventFault f = world().nextEventFault;
    world().nextEventFault = EventFault::None;
    return f;
}

// Keeps the argument count for NullObject and the remaining faults but replaces every slot: a null
// VT_DISPATCH, or the VT_I4 value 42. NoArguments sends an empty list instead.
std::vector<VARIANT> malform(std::vector<VARIANT> args, EventFault fault) {
    if (fault == EventFault::None)
        return args;
    if (fault == EventFault::NoArguments) {
        for (auto& v : args)
            VariantClear(&v);
        return {};
    }
    for (auto& v : args) {
        VariantClear(&v);
        if (fault == EventFault::NullObject) {
            v.vt = VT_DISPATCH;
            v.pdispVal = nullptr;
        } else {
            v.vt = VT_I4;
            v.lVal = 42;
        }
    }
    return args;
}

// Delivers one event to the targets (each already holding a reference that
// this releases after its Invoke) on the event threads.
void deliver(std::vector<IDispatch*> targets, Ref<IUnknown> keepAlive, DISPID dispid,
             std::function<std::vector<VARIANT>()> makeArgs) {
    // The fault is taken before the empty-target check, so an event with no listeners still uses
    // it up.
    const EventFault fault = takeEventFault();
    if (targets.empty())
        return;
    EventPump::instance().post([targets, keepAlive, dispid, makeArgs, fault]() mutable {
        for (IDispatch* t : targets) {
            // makeArgs runs once per target because invokeWithArgs clears the variants it is
            // given; each sink gets its own references.
            invokeWithArgs(t, dispid, malform(makeArgs(), fault));
            t->Release();
        }
        targets.clear();
        // Drops the source object as soon as every target has been invoked, which keeps it alive
        // for the whole delivery.
        keepAlive = Ref<IUnknown>();
    });
}

VARIANT dispatchArg(Ref<IDispatch> object) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    // The variant takes over the reference, so clearing it later releases the object.
    v.pdispVal = object.detach();
    return v;
}

} // namespace

void fireEvent(win32::ConnectionPoint& point, Ref<IUnknown> keepAlive, DISPID dispid,
               std::function<std::vector<VARIANT>()> makeArgs) {
    deliver(point.SnapshotSinks(), std::move(keepAlive), dispid, std::move(makeArgs));
}

void completeSearch(PendingSearch search) {
    std::vector<Ref<ContactObject>> found;
    {
        World& w = world();
        std::lock_guard lock(w.mutex);
        // The query is looked up by its lowered text. An explicit entry in searchResults takes
        // priority, then a tel: match on digits, then an exact contact URI.
        const std::wstring query = lower(search.record.query);
        if (auto it = w.searchResults.find(query); it != w.searchResults.end()) {
            for (const auto& uri : it->second)
                if (ContactData* c = w.find(uri))
                    found.push_back(w.contactObject(*c));
        } else if (query.rfind(L"tel:", 0) == 0) {
            // A tel: query matches any contact with a phone whose digits equal the query's digits.
            // For "tel:+1555010" the digits are "1555010", which matches a stored "+1 (555) 010".
            // The break stops a contact from being added twice for two matching phones.
            const std::wstring digits = digitsOf(query);
            for (auto& [key, c] : w.contacts)
                for (const auto& [type, text] : c.spec.phones)
                    if (!digits.empty() && digitsOf(text) == digits) {
                        found.push_back(w.contactObject(c));
                        break;
                    }
        } else if (ContactData* c = w.find(query)) {
            found.push_back(w.contactObject(*c));
        }
        // The bounds check covers a search whose journal entry was wiped by Reset before it
        // completed.
        if (search.journalIndex < w.searches.size())
            w.searches[search.journalIndex].completed = true;
    }
    const Value state = search.record.state;
    // Detaching hands the callback's reference to deliver, which releases it after the Invoke.
    IDispatch* callback = search.callback.detach();
    if (!callback)
        return;
    deliver({callback}, Ref<IUnknown>(), OCOM::DISPID_OnSearchCompleted, [found, state] {
        VARIANT s;
        toVariant(state, s);
        std::vector<VARIANT> args{dispatchArg(makeAsyncOperation(s, true)),
                                  dispatchArg(makeSearchResults(found))};
        VariantClear(&s);
        return args;
    });
}

// --- Control -------------------------------------------------------------------------

void Control::Reset() {
    // Queued events drain first, so none of them runs against state cleared below. disconnect runs
    // before the lock here because it takes the mutex itself.
    EventPump::instance().wait();
    closeAllConversationWindows();
    World& w = world();
    w.disconnect();
    std::lock_guard lock(w.mutex);
    w.running = true;
    w.configured = true;
    w.clientState = OCOM::ucClientStateSignedOut;
    w.selfKey.clear();
    w.contacts.clear();
    w.groups.clear();
    w.customStates.clear();
    w.searchResults.clear();
    w.searchCompletion = SearchCompletion::Immediate;
    w.searches.clear();
    w.publications.clear();
    w.started.clear();
    w.conversations.clear();
    w.windowDelayMs = 0;
    w.nextEventFault = EventFault::None;
    w.faults.clear();
    w.calls.clear();
    w.phoneCalls.clear();
    w.nextCallId = 1;
}

// The path is narrowed one character at a time, so any non-ASCII character is rejected rather than
// converted.
void Control::LoadStateFile(const std::wstring& path) {
    std::string narrow;
    for (wchar_t c : path) {
        if (c < 0x80) {
            narrow += static_cast<char>(c);
        } else {
            throw std::runtime_error("state file path must be ASCII");
        }
    }
    std::ifstream in(narrow);
    if (!in)
        throw std::runtime_error("cannot read the state file " + narrow);
    std::stringstream text;
    text << in.rdbuf();
    LoadStateJson(text.str());
}

// Parsing happens before Reset, so bad JSON leaves the current world untouched. An error raised
// while loading fields comes after Reset, so it leaves the world reset and only partly loaded.
void Control::LoadStateJson(const std::string& text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("malformed state: ") + e.what());
    }
    if (!j.is_object())
        throw std::runtime_error("malformed state: not an object");
    Reset();
    try {
        for (const auto& c : j.value("contacts", nlohmann::json::array())) {
            ContactSpec spec;
            spec.uri = widen(c.at("uri").get<std::string>());
            // Keys in "info" and "phones" must be decimal strings because std::stol parses them. A
            // key such as "abc" throws and is reported as malformed state.
            spec.availability = c.value("availability", 18500);
            spec.activity = widen(c.value("activity", std::string()));
            const nlohmann::json info = c.value("info", nlohmann::json::object());
            for (const auto& [type, text] : info.items())
                spec.info[std::stol(type)] = widen(text.get<std::string>());
            const nlohmann::json phones = c.value("phones", nlohmann::json::object());
            for (const auto& [type, text] : phones.items())
                spec.phones[std::stol(type)] = widen(text.get<std::string>());
            AddContact(spec);
        }
        if (j.contains("self"))
            SetSelf(widen(j["self"].get<std::string>()));
        for (const auto& g : j.value("groups", nlohmann::json::array())) {
            std::vector<std::wstring> members;
            for (const auto& m : g.value("members", nlohmann::json::array()))
                members.push_back(widen(m.get<std::string>()));
            AddGroup(widen(g.value("name", std::string())), members);
        }
        for (const auto& s : j.value("customStates", nlohmann::json::array()))
            AddCustomState(s.at("id").get<LONG>(), widen(s.value("activity", std::string())));
        for (const auto& c : j.value("conversations", nlohmann::json::array())) {
            std::vector<std::wstring> participants;
            for (const auto& p : c.value("participants", nlohmann::json::array()))
                participants.push_back(widen(p.get<std::string>()));
            AddConversation(participants, c.value("state", 0));
        }
        // The lock is taken only after the Add and Set calls above, since each of them locks the
        // mutex on its own.
        std::lock_guard lock(world().mutex);
        world().running = j.value("running", true);
        world().clientState = j.value("clientState", 1);
        world().windowDelayMs = j.value("conversationWindowDelayMs", 0u);
        world().searchCompletion =
            j.value("searchCompletion", std::string("immediate")) == "deferred"
                ? SearchCompletion::Deferred
                : SearchCompletion::Immediate;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("malformed state: ") + e.what());
    }
    // This sits outside the try block, so the world mutex is already released when setThreads
    // waits for the pump. A type error here is not rewrapped as "malformed state".
    if (j.contains("eventThreads"))
        SetEventThreads(j["eventThreads"].get<int>());
}

void Control::Start() {
    std::lock_guard lock(world().mutex);
    world().running = true;
}

void Control::ShutDown() {
    // Clearing running first makes createOffice refuse new activations. The shutdown event
    // snapshots the office sinks before disconnect drops them, so those sinks still receive it
    // even when the event threads deliver it later.
    Ref<IUnknown> office;
    {
        std::lock_guard lock(world().mutex);
        world().running = false;
        office = world().office;
    }
    if (office)
        fireEvent(officePoint(office.get()), office, OCOM::DISPID_OnShuttingDown,
                  [] { return std::vector<VARIANT>(); });
    world().disconnect();
}

bool Control::IsRunning() {
    std::lock_guard lock(world().mutex);
    return world().running;
}

// Fires even when the new state equals the old one. The event data carries both values.
void Control::SetClientState(LONG state) {
    Ref<IUnknown> client;
    LONG old;
    {
        std::lock_guard lock(world().mutex);
        old = world().clientState;
        world().clientState = state;
        client = world().client;
    }
    if (client)
        fireEvent(clientPoint(client.get()), client, OCOM::DISPID_OnStateChanged, [state, old] {
            return std::vector<VARIANT>{dispatchArg(makeStateChangedData(state, old))};
        });
}

LONG Control::ClientState() {
    std::lock_guard lock(world().mutex);
    return world().clientState;
}

void Control::AddContact(const ContactSpec& contact) {
    std::lock_guard lock(world().mutex);
    ContactData& c = world().ensure(contact.uri);
    // Replaces the whole spec, URI included, while keeping any COM object already made for the
    // contact.
    c.spec = contact;
}

void Control::SetSelf(const std::wstring& uri) {
    std::lock_guard lock(world().mutex);
    world().ensure(uri);
    world().selfKey = lower(uri);
}

void Control::AddGroup(const std::wstring& name, const std::vector<std::wstring>& members) {
    std::lock_guard lock(world().mutex);
    for (const auto& m : members)
        world().ensure(m);
    world().groups.emplace_back(name, members);
}

void Control::AddCustomState(LONG id, const std::wstring& activity) {
    std::lock_guard lock(world().mutex);
    world().customStates.emplace_back(id, activity);
}

void Control::SetPresence(const std::wstring& uri, LONG availability,
                          const std::wstring& activity) {
    std::vector<LONG> changed;
    {
        std::lock_guard lock(world().mutex);
        // An unknown URI is created. Only fields that actually changed are reported, and no event
        // fires when neither changed.
        ContactData& c = world().ensure(uri);
        if (c.spec.availability != availability)
            changed.push_back(OCOM::ucAvailability);
        if (c.spec.activity != activity)
            changed.push_back(OCOM::ucActivity);
        c.spec.availability = availability;
        c.spec.activity = activity;
    }
    if (!changed.empty())
        FireContactChanged(uri, changed);
}

void Control::SetContactText(const std::wstring& uri, LONG type, const std::wstring& text) {
    {
        std::lock_guard lock(world().mutex);
        ContactData& c = world().ensure(uri);
        // Activity has its own field; any other type goes into the info map. The change event
        // fires even if the text is the same as before.
        if (type == OCOM::ucActivity)
            c.spec.activity = text;
        else
            c.spec.info[type] = text;
    }
    FireContactChanged(uri, {type});
}

void Control::FireContactChanged(const std::wstring& uri, const std::vector<LONG>& types) {
    Ref<ContactObject> object;
    std::vector<LONG> delivered;
    {
        World& w = world();
        std::lock_guard lock(w.mutex);
        ContactData* c = w.find(uri);
        // Without a COM object, no client has ever been handed this contact, so there are no sinks
        // to tell.
        if (!c || !c->object)
            return; // nobody can be listening
        const std::wstring key = lower(uri);
        for (LONG t : types) {
            // A change to the self contact is always delivered. Any other type is delivered only
            // if at least one subscription covers that contact and type; uncovered types are
            // dropped from the event.
            bool covered = key == w.selfKey;
            for (SubscriptionObject* s : w.subscriptions)
                covered = covered || subscriptionCovers(s, key, t);
            if (covered)
                delivered.push_back(t);
        }
        object = c->object;
    }
    if (delivered.empty())
        return;
    IDispatch* contact = asDispatch(object.get());
    // The raw contact pointer in the lambda stays valid because keepAlive holds a reference until
    // delivery ends.
    fireEvent(contactPoint(object.get()), Ref<IUnknown>(contact, true),
              OCOM::DISPID_OnContactInformationChanged, [delivered, contact] {
                  // rgvarg[0] the event data, rgvarg[1] the contact.
                  return std::vector<VARIANT>{dispatchArg(makeInfoChangedData(delivered)),
                                              dispatchArg(Ref<IDispatch>(contact, true))};
              });
}

ContactSpec Control::Contact(const std::wstring& uri) {
    std::lock_guard lock(world().mutex);
    ContactData* c = world().find(uri);
    // An unknown URI gives a default spec rather than an error.
    return c ? c->spec : ContactSpec{};
}

void Control::SetSearchCompletion(SearchCompletion mode) {
    std::lock_guard lock(world().mutex);
    world().searchCompletion = mode;
}

// Every listed URI gets a contact entry, so completeSearch can resolve each one through find.
void Control::SetSearchResults(const std::wstring& query, const std::vector<std::wstring>& uris) {
    std::lock_guard lock(world().mutex);
    for (const auto& u : uris)
        world().ensure(u);
    world().searchResults[lower(query)] = uris;
}

void Control::CompletePendingSearches() {
    std::vector<PendingSearch> pending;
    {
        std::lock_guard lock(world().mutex);
        // The queue is swapped out under the lock and completed outside it, because completeSearch
        // takes the mutex itself.
        pending.swap(world().pendingSearches);
    }
    for (auto& s : pending)
        completeSearch(std::move(s));
}

std::vector<Search> Control::Searches() {
    std::lock_guard lock(world().mutex);
    return world().searches;
}

void Control::SetConversationWindowDelayMs(DWORD ms) {
    std::lock_guard lock(world().mutex);
    world().windowDelayMs = ms;
}

int Control::AddConversation(const std::vector<std::wstring>& participants, LONG state) {
    std::lock_guard lock(world().mutex);
    Conversation c;
    // Reset leaves nextConversationId alone, so ids keep counting across resets.
    c.info.id = world().nextConversationId++;
    c.info.participants = participants;
    c.info.state = state;
    world().conversations.push_back(c);
    return c.info.id;
}

std::vector<ConversationInfo> Control::Conversations() {
    std::lock_guard lock(world().mutex);
    std::vector<ConversationInfo> out;
    for (const auto& c : world().conversations)
        out.push_back(c.info);
    return out;
}

std::vector<StartedConversation> Control::StartedConversations() {
    std::lock_guard lock(world().mutex);
    return world().started;
}

namespace {

// Held while a call changes and its observer hears of it, so that changes
// reach the observer one at a time and in order. Recursive: an observer may
// read the calls.
std::recursive_mutex& callChanges() {
    // Allocated once and never destroyed, like the other process-lifetime singletons here.
    static auto* m = new std::recursive_mutex;
    return *m;
}

void tellCallObserver(const CallInfo& call) {
    Control::CallObserver observer;
    {
        std::lock_guard lock(world().mutex);
        // The observer is copied under the world mutex and called outside it, so it can call Calls
        // or other Control reads without deadlocking.
        observer = world().callObserver;
    }
    if (observer)
        observer(call);
}

} // namespace

int Control::StartCall(const std::vector<std::wstring>& parties, bool incoming) {
    // Holding callChanges across the id assignment and the notification makes observers see starts
    // and state changes in the order they happened.
    std::lock_guard changing(callChanges());
    CallInfo call;
    {
        std::lock_guard lock(world().mutex);
        call.id = world().nextCallId++;
        call.parties = parties;
        call.incoming = incoming;
        world().phoneCalls.push_back(call);
    }
    tellCallObserver(call);
    return call.id;
}

bool Control::SetCallState(int id, CallState state) {
    std::lock_guard changing(callChanges());
    CallInfo call;
    {
        std::lock_guard lock(world().mutex);
        auto& calls = world().phoneCalls;
        auto found = std::find_if(calls.begin(), calls.end(),
                                  [id](const CallInfo& c) { return c.id == id; });
        // An unknown id or an ended call reports false. Setting the state a call already has
        // reports true without notifying the observer.
        if (found == calls.end() || found->state == CallState::Ended)
            return false;
        if (found->state == state)
            return true;
        found->state = state;
        call = *found;
    }
    tellCallObserver(call);
    return true;
}

std::vector<CallInfo> Control::Calls() {
    std::lock_guard lock(world().mutex);
    return world().phoneCalls;
}

void Control::SetCallObserver(CallObserver observer) {
    // Takes callChanges before the world mutex, the same order as the call paths, so an observer
    // is never swapped out in the middle of a notification.
    std::lock_guard changing(callChanges());
    std::lock_guard lock(world().mutex);
    world().callObserver = std::move(observer);
}

std::vector<Publication> Control::Publications() {
    std::lock_guard lock(world().mutex);
    return world().publications;
}

std::vector<SubscriptionInfo> Control::Subscriptions() {
    std::lock_guard lock(world().mutex);
    std::vector<SubscriptionInfo> out;
    // Produces one entry per live subscription object, filled by subscriptionContacts.
    for (SubscriptionObject* s : world().subscriptions) {
        out.emplace_back();
        subscriptionContacts(s, out.back());
    }
    return out;
}

void Control::SetEventThreads(int count) {
    EventPump::instance().setThreads(count);
}

void Control::WaitForEvents() {
    EventPump::instance().wait();
}

void Control::SetNextEventFault(EventFault fault) {
    std::lock_guard lock(world().mutex);
    world().nextEventFault = fault;
}

void Control::FailCall(const std::string& method, int nth, HRESULT hr, bool repeat) {
    std::lock_guard lock(world().mutex);
    // nth is raised to at least 1, and any earlier fault on the same method is replaced. With nth
    // = 0 the next call fails.
    world().faults[method] = World::Fault{std::max(1, nth), hr, repeat};
}

void Control::ClearFaults() {
    std::lock_guard lock(world().mutex);
    world().faults.clear();
}

int Control::CallCount(const std::string& method) {
    std::lock_guard lock(world().mutex);
    auto it = world().calls.find(method);
    return it == world().calls.end() ? 0 : it->second;
}

std::map<std::string, int> Control::LiveObjects() {
    std::lock_guard lock(world().mutex);
    std::map<std::string, int> out;
    // Names whose count has fallen back to zero are left out.
    for (const auto& [name, count] : world().live)
        if (count)
            out[name] = count;
    return out;
}

size_t Control::AdvisedSinks() {
    // References are copied under the lock and the sinks counted outside it, which follows the
    // same rule as disconnect.
    std::vector<Ref<IUnknown>> sources;
    std::vector<Ref<ContactObject>> contacts;
    {
        std::lock_guard lock(world().mutex);
        sources = {world().office, world().client};
        for (auto& [key, c] : world().contacts)
            if (c.object)
                contacts.push_back(c.object);
    }
    size_t n = 0;
    if (sources[0])
        n += officePoint(sources[0].get()).SinkCount();
    if (sources[1])
        n += clientPoint(sources[1].get()).SinkCount();
    for (auto& c : contacts)
        n += contactPoint(c.get()).SinkCount();
    return n;
}

// --- The class object ----------------------------------------------------------------

namespace {

// The class object makes no objects of its own: it hands out the running
// client's office integration object.
HRESULT WINAPI createOffice(void*, REFIID riid, LPVOID* ppv) {
    // Uses generation 0, so fault injection and call counting apply, but activation is never
    // refused as disconnected.
    if (HRESULT hr = world().enter("UCOfficeIntegration::CreateInstance", 0); FAILED(hr))
        return hr;
    Ref<IUnknown> office;
    {
        std::lock_guard lock(world().mutex);
        if (!world().running)
            return CO_E_SERVER_EXEC_FAILURE; // Lync is not running
        ensureRun();
        office = world().office;
    }
    // A failed QueryInterface passes its HRESULT straight to the caller.
    return office->QueryInterface(riid, ppv);
}

} // namespace

} // namespace lyncsim

extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    // *ppv is nulled before the CLSID check, so every failure after the pointer test leaves it
    // null.
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != OCOM::CLSID_UCOfficeIntegration)
        return CLASS_E_CLASSNOTAVAILABLE;
    lyncsim::loadRegisteredState();
    // The class object lives as long as the library.
    static ATL::CComClassFactory* factory = new ATL::CComClassFactory(&lyncsim::createOffice);
    return factory->QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // Always reports that the library is in use, so COM never unloads it, and the process-lifetime
    // objects above stay valid.
    return S_FALSE;
}
