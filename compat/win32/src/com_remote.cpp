// COM between processes: class objects of local servers, reachable by other
// processes of the same user through sockets of the per-user runtime folder,
// and the connections that carry calls both ways between proxies and the
// exported objects they stand for. A call to an object of a single-threaded
// apartment runs on that apartment's thread, through its message queue; a
// call to any other object runs on a worker thread.
#include "com_internal.h"
#include "com_rpc.h"
#include "internal/sockets.h"
#include "messaging_internal.h"

#include <windows.h>
#include <win32/control.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace win32::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// The identity of a proxy: asked of an interface pointer, it tells whether
// the object is a proxy and of which connection.
constexpr IID kProxyIdentity = win32::com_detail::parseGuid("6F1D2C30-8E5B-4A7C-9D14-3B2A5C6E7F81");

// A server has this long to answer the connection with its class object.
constexpr int kHelloTimeoutMs = 5000;
// A frame's body buffer grows with what arrives, at least this much at a time.
constexpr size_t kBodyStep = 64 * 1024;
// After an accept error such as EMFILE, accepting pauses this long.
constexpr int kAcceptBackoffMs = 100;
// Worker threads for calls to objects outside single-threaded apartments,
// at most, and how long an idle one waits for work before it ends.
constexpr int kMaxWorkers = 32;
constexpr auto kWorkerIdle = std::chrono::seconds(10);

constexpr UINT kDeliverMessage = WM_APP + 0x3C1;

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return a < b; }
};

// --- Interface marshalers known to the process --------------------------------

std::mutex g_marshalersMutex;
std::vector<const InterfaceMarshaler*>& marshalers() {
    static auto* m = new std::vector<const InterfaceMarshaler*>;
    return *m;
}

// --- Sockets --------------------------------------------------------------------

using win32::sockets::peerIsSameUser;

// Waits until `fd` has something to read: until the deadline, or without
// one (Clock::time_point::max()).
bool readable(int fd, Clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

bool readFull(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        if (!readable(fd, deadline))
            return false;
        ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFull(int fd, const void* buffer, size_t size) {
    auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The folder of the class sockets, kept open so that addresses stay short
// (through /proc/self/fd) whatever the length of the runtime path.
int classesDirFd() {
    static std::once_flag once;
    static int fd = -1;
    std::call_once(once, [] {
        std::string base = CompatWin32_RuntimeDirectory();
        if (base.empty())
            return;
        std::string dir = base + "/com";
        mkdir(dir.c_str(), 0700);
        fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    });
    return fd;
}

std::string classSocketName(REFCLSID clsid) {
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return std::string(text, text + 38);
}

bool classAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
    return win32::sockets::addressIn(classesDirFd(), name, addr, len);
}

bool startThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// --- Apartments -------------------------------------------------------------------

class Connection;

// A call (or a release) for an exported object, run in the object's
// apartment.
struct Task {
    std::shared_ptr<Connection> connection;
    uint64_t callId = 0;
    IUnknown* target = nullptr; // held for the call
    uint64_t object = 0;
    GUID iid{};
    uint32_t slot = 0;
    std::vector<char> args;
    std::vector<IUnknown*> releases; // a release task: the references to give back
    DWORD helloCookie = 0;           // a greeting: the class object of this registration
    bool multithreaded = false;      // for an object of the multithreaded apartment: counted
};

// Work that peers hand this process, so that the end of COM in it waits for
// what is under way: calls running in any apartment, and every task for an
// object of the multithreaded apartment from when a peer's frame makes it
// (under the connection's lock, as the object's export is taken) until it
// ends.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    int calls = 0;
    int multithreadedTasks = 0;
    int served = 0; // connections of clients to this process's class objects, until freed
};
InFlight& inFlight() {
    static auto* f = new InFlight;
    return *f;
}
thread_local bool t_inCall = false;
thread_local bool t_inMultithreadedTask = false;

// Counts `task` when it is for an object of the multithreaded apartment
// (`apartment` null).
void countTask(Task* task, HWND apartment) {
    if (apartment)
        return;
    task->multithreaded = true;
    std::lock_guard lock(inFlight().mutex);
    ++inFlight().multithreadedTasks;
}

// While it exists, the thread runs `task`; it ends the task's count.
class TaskUnderWay {
public:
    explicit TaskUnderWay(const Task* task)
        : counted_(task->multithreaded), outer_(t_inMultithreadedTask) {
        t_inMultithreadedTask = t_inMultithreadedTask || counted_;
    }
    ~TaskUnderWay() {
        t_inMultithreadedTask = outer_;
        if (!counted_)
            return;
        std::lock_guard lock(inFlight().mutex);
        if (--inFlight().multithreadedTasks == 0)
            inFlight().idle.notify_all();
    }
    TaskUnderWay(const TaskUnderWay&) = delete;
    TaskUnderWay& operator=(const TaskUnderWay&) = delete;

private:
    bool counted_;
    bool outer_;
};

void runTask(Task* task);
void cancelTask(Task* task);
void greet(Task* task);

thread_local HWND t_apartmentWindow = nullptr;

// Tasks on their way to an apartment's thread, by number: the apartment
// window's message carries the number, never the task's address, so that a
// message that did not come from here (any process of the user may post to
// the window) finds nothing to run.
struct Deliveries {
    std::mutex mutex;
    std::map<LPARAM, std::pair<Task*, HWND>> pending;
    LPARAM next = 1;
};
Deliveries& deliveries() {
    static auto* d = new Deliveries;
    return *d;
}

LPARAM enlist(Task* task, HWND apartment) {
    Deliveries& d = deliveries();
    std::lock_guard lock(d.mutex);
    LPARAM id = d.next++;
    if (d.next > 0x7FFFFFFF)
        d.next = 1;
    d.pending[id] = {task, apartment};
    return id;
}

// The task numbered `id` for the apartment of `window`, taken off the list;
// null when there is none.
Task* withdraw(LPARAM id, HWND window) {
    Deliveries& d = deliveries();
    std::lock_guard lock(d.mutex);
    auto it = d.pending.find(id);
    if (it == d.pending.end() || it->second.second != window)
        return nullptr;
    Task* task = it->second.first;
    d.pending.erase(it);
    return task;
}

// Every task still on its way to the apartment of `window`.
std::vector<Task*> withdrawAll(HWND window) {
    Deliveries& d = deliveries();
    std::lock_guard lock(d.mutex);
    std::vector<Task*> tasks;
    for (auto it = d.pending.begin(); it != d.pending.end();) {
        if (it->second.second == window) {
            tasks.push_back(it->second.first);
            it = d.pending.erase(it);
        } else {
            ++it;
        }
    }
    return tasks;
}

LRESULT CALLBACK apartmentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kDeliverMessage) {
        if (Task* task = withdraw(lParam, hwnd))
            runTask(task);
        else
            OutputDebugStringA("compat_win32: a COM apartment window refused a delivery that "
                               "names no call of this process\n");
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The window of the calling thread's single-threaded apartment (made on
// first use), or null for a thread of the multithreaded apartment.
HWND apartmentWindow() {
    if (!win32::com_internal::inSingleThreadedApartment())
        return nullptr;
    if (!t_apartmentWindow) {
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = apartmentProc;
            wc.lpszClassName = L"OleMainThreadWndClass";
            RegisterClassExW(&wc);
        });
        t_apartmentWindow = CreateWindowExW(0, L"OleMainThreadWndClass", L"OleMainThreadWndName", 0,
                                            0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    return t_apartmentWindow;
}

// Runs `task` in the apartment of `window` (null: on a worker).
void deliver(HWND window, Task* task);

// --- Worker threads -----------------------------------------------------------------

struct Workers {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task*> queue;
    int idle = 0;
    int threads = 0;
};
Workers& workers() {
    static auto* w = new Workers;
    return *w;
}

void workerLoop() {
    Workers& w = workers();
    std::unique_lock lock(w.mutex);
    for (;;) {
        while (w.queue.empty()) {
            ++w.idle;
            bool woke = w.wake.wait_for(lock, kWorkerIdle, [&] { return !w.queue.empty(); });
            --w.idle;
            if (!woke) {
                --w.threads;
                return;
            }
        }
        Task* task = w.queue.front();
        w.queue.pop_front();
        lock.unlock();
        runTask(task);
        lock.lock();
    }
}

void submit(Task* task) {
    Workers& w = workers();
    std::lock_guard lock(w.mutex);
    w.queue.push_back(task);
    if (w.idle >= static_cast<int>(w.queue.size())) {
        w.wake.notify_one();
        return;
    }
    if (w.threads < kMaxWorkers && startThread(workerLoop)) {
        ++w.threads;
        return;
    }
    w.wake.notify_one(); // all busy: the task waits for one of them
}

void deliver(HWND window, Task* task) {
    if (!window) {
        submit(task);
        return;
    }
    LPARAM id = enlist(task, window);
    if (!PostMessageW(window, kDeliverMessage, 0, id) && withdraw(id, window))
        cancelTask(task); // the apartment is gone
}

// --- Proxies ----------------------------------------------------------------------

class ProxyManager;

class InterfaceLink final : public ProxyLink {
public:
    InterfaceLink(ProxyManager* manager, REFIID iid) : manager(manager), iid(iid) {}
    ~InterfaceLink() override = default;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    ProxyManager* const manager;
    const GUID iid;
    IUnknown* proxy = nullptr;
    const InterfaceMarshaler* marshaler = nullptr;
};

// A pending call: the caller waits until `done`.
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    HRESULT status = S_OK;
    std::vector<char> body;
    // A caller in a single-threaded apartment: its apartment window and its
    // thread's queue, woken when the answer comes.
    HWND apartment = nullptr;
    std::shared_ptr<win32msg::ThreadQueue> waiter;
};

struct Export {
    IUnknown* identity = nullptr;
    std::map<GUID, IUnknown*, GuidLess> interfaces;
    uint64_t references = 0; // held by the peer
    HWND apartment = nullptr;
};

// Connections of clients to this process's class objects, by client
// process: admitted up to the caps, given back when they end.
struct ChannelLoad {
    std::mutex mutex;
    std::map<pid_t, int> perPeer;
    int total = 0;
};
ChannelLoad& channelLoad() {
    static auto* l = new ChannelLoad;
    return *l;
}

bool admitChannel(pid_t peer) {
    ChannelLoad& l = channelLoad();
    std::lock_guard lock(l.mutex);
    int& mine = l.perPeer[peer];
    if (mine >= kMaxChannelsPerPeer || l.total >= kMaxChannels) {
        if (mine == 0)
            l.perPeer.erase(peer);
        return false;
    }
    ++mine;
    ++l.total;
    return true;
}

void releaseChannel(pid_t peer) {
    ChannelLoad& l = channelLoad();
    std::lock_guard lock(l.mutex);
    auto it = l.perPeer.find(peer);
    if (it != l.perPeer.end() && --it->second <= 0)
        l.perPeer.erase(it);
    --l.total;
}

class Connection final : public Context, public std::enable_shared_from_this<Connection> {
public:
    // `peer`: the client process of a connection admitted by admitChannel
    // (given back when the connection ends); 0 for others.
    Connection(int fd, bool client, pid_t peer = 0) : fd_(fd), client_(client), peer_(peer) {
        if (!client_) {
            std::lock_guard lock(inFlight().mutex);
            ++inFlight().served;
        }
    }
    ~Connection() {
        close(fd_);
        if (peer_)
            releaseChannel(peer_);
        if (!client_) {
            std::lock_guard lock(inFlight().mutex);
            if (--inFlight().served == 0)
                inFlight().idle.notify_all();
        }
    }

    void marshal(Writer& w, IUnknown* object, REFIID iid) override {
        exportReference(w, object, iid, apartmentWindow());
    }
    bool unmarshal(Reader& r, REFIID iid, void** out) override;

    void exportReference(Writer& w, IUnknown* object, REFIID iid, HWND apartment);
    HRESULT call(uint64_t object, REFIID iid, uint32_t slot, const std::vector<char>& args,
                 std::vector<char>* answer);
    bool sendFrame(FrameKind kind, uint64_t callId, const void* a, size_t aSize,
                   const void* b = nullptr, size_t bSize = 0);
    void reply(uint64_t callId, HRESULT status, const std::vector<char>* out);
    void start();
    // Ends the connection before it started: gives back what it holds.
    void abandon() { die(); }
    // Reads the next frame: its first byte until `until` (by default as long
    // as it takes), the rest within kFrameStallMs of it.
    bool readFrame(FrameHeader* header, std::vector<char>* body,
                   Clock::time_point until = Clock::time_point::max());
    // Queried by a task: the interface `iid` of an exported object.
    HRESULT exportInterface(uint64_t object, REFIID iid);
    void proxyGone(uint64_t object, uint64_t references);
    // Takes back every export of the objects of `apartment` (null: the
    // multithreaded one): the peer's later calls and releases of them find
    // nothing. The references they held, for the caller to give back.
    std::vector<IUnknown*> disconnect(HWND apartment);
    bool dead() {
        std::lock_guard lock(mutex_);
        return dead_;
    }
    std::mutex& mutex() { return mutex_; }
    std::map<uint64_t, ProxyManager*>& imports() { return imports_; }

private:
    void readerLoop();
    void onCall(uint64_t callId, const std::vector<char>& body);
    void onRelease(const std::vector<char>& body);
    void die();
    void closeIfIdle();

    const int fd_;
    const bool client_;
    pid_t peer_; // guarded by mutex_; given back when the connection dies
    std::mutex writeMutex_;
    std::mutex mutex_;
    bool dead_ = false;
    std::map<uint64_t, Export> exports_;
    std::map<IUnknown*, uint64_t> byIdentity_;
    uint64_t nextObject_ = 1;
    std::map<uint64_t, ProxyManager*> imports_;
    std::map<uint64_t, std::shared_ptr<Pending>> pending_;
    uint64_t nextCall_ = 1;
};

// The identity of one remote object on one connection: its reference count
// (local: the remote object holds the references the peer marshalled, given
// back all at once when the last local one goes) and its interface proxies.
class ProxyManager final : public IUnknown {
public:
    ProxyManager(std::shared_ptr<Connection> connection, uint64_t object)
        : connection(std::move(connection)), object(object) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == kProxyIdentity) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        {
            std::lock_guard lock(connection->mutex());
            auto it = links.find(riid);
            if (it != links.end()) {
                ++references;
                *ppv = it->second->proxy;
                return S_OK;
            }
        }
        const InterfaceMarshaler* m = findMarshaler(riid);
        if (!m)
            return E_NOINTERFACE;
        Writer in(connection.get());
        in.raw(&riid, sizeof riid);
        std::vector<char> answer;
        HRESULT hr =
            connection->call(object, IID_IUnknown, kQueryInterfaceSlot, in.bytes(), &answer);
        if (FAILED(hr))
            return hr;
        Reader out(answer.data(), answer.size());
        out.scalar(&hr);
        if (!out.end())
            return RPC_E_INVALID_DATA;
        if (FAILED(hr))
            return hr;
        return addInterface(riid, m, ppv);
    }

    // Adds the proxy of `iid` (its marshaler `m`) and hands it out.
    HRESULT addInterface(REFIID iid, const InterfaceMarshaler* m, void** ppv) {
        std::lock_guard lock(connection->mutex());
        auto& link = links[iid];
        if (!link) {
            link = std::make_unique<InterfaceLink>(this, iid);
            link->marshaler = m;
            link->proxy = m->newProxy(link.get());
        }
        ++references;
        *ppv = link->proxy;
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
        std::lock_guard lock(connection->mutex());
        return ++references;
    }

    ULONG STDMETHODCALLTYPE Release() override {
        uint64_t held = 0;
        {
            std::lock_guard lock(connection->mutex());
            if (--references > 0)
                return references;
            connection->imports().erase(object);
            held = remoteReferences;
        }
        auto keep = connection;
        for (auto& [iid, link] : links)
            link->marshaler->deleteProxy(link->proxy);
        links.clear();
        const uint64_t id = object;
        delete this;
        keep->proxyGone(id, held);
        return 0;
    }

    const std::shared_ptr<Connection> connection;
    const uint64_t object;
    // Guarded by the connection's mutex.
    ULONG references = 0;
    uint64_t remoteReferences = 0;
    std::map<GUID, std::unique_ptr<InterfaceLink>, GuidLess> links;
};

HRESULT InterfaceLink::QueryInterface(REFIID riid, void** ppv) {
    return manager->QueryInterface(riid, ppv);
}
ULONG InterfaceLink::AddRef() {
    return manager->AddRef();
}
ULONG InterfaceLink::Release() {
    return manager->Release();
}

// --- Connection --------------------------------------------------------------------

void Connection::exportReference(Writer& w, IUnknown* object, REFIID iid, HWND apartment) {
    // A proxy of this very connection goes back as the peer's own object.
    IUnknown* found = nullptr;
    if (SUCCEEDED(object->QueryInterface(kProxyIdentity, reinterpret_cast<void**>(&found)))) {
        auto* manager = static_cast<ProxyManager*>(found);
        const bool ours = manager->connection.get() == this;
        const uint64_t id = manager->object;
        found->Release();
        if (ours) {
            w.scalar<uint8_t>(static_cast<uint8_t>(RefTag::ReceiversObject));
            w.scalar<uint64_t>(id);
            w.raw(&iid, sizeof iid);
            return;
        }
    }
    if (iid != IID_IUnknown && !findMarshaler(iid)) {
        w.fail(E_NOINTERFACE);
        return;
    }
    IUnknown* identity = nullptr;
    if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) ||
        !identity) {
        w.fail(E_NOINTERFACE);
        return;
    }
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (dead_) {
            identity->Release();
            w.fail(RPC_E_DISCONNECTED);
            return;
        }
        auto it = byIdentity_.find(identity);
        if (it == byIdentity_.end()) {
            id = nextObject_++;
            byIdentity_[identity] = id;
            Export& e = exports_[id];
            e.identity = identity; // keeps the reference taken above
            e.apartment = apartment;
        } else {
            id = it->second;
            identity->Release();
        }
        Export& e = exports_[id];
        ++e.references;
        auto [slot, added] = e.interfaces.emplace(iid, object);
        if (added)
            object->AddRef();
    }
    w.scalar<uint8_t>(static_cast<uint8_t>(RefTag::SendersObject));
    w.scalar<uint64_t>(id);
    w.raw(&iid, sizeof iid);
}

bool Connection::unmarshal(Reader& r, REFIID iid, void** out) {
    uint8_t tag = 0;
    uint64_t id = 0;
    GUID sent{};
    r.scalar(&tag);
    r.scalar(&id);
    r.take(&sent, sizeof sent);
    if (!r.ok())
        return false;
    if (tag == static_cast<uint8_t>(RefTag::ReceiversObject)) {
        IUnknown* identity = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = exports_.find(id);
            if (it == exports_.end())
                return false;
            identity = it->second.identity;
            identity->AddRef();
        }
        HRESULT hr = identity->QueryInterface(iid, out);
        identity->Release();
        return SUCCEEDED(hr);
    }
    if (tag != static_cast<uint8_t>(RefTag::SendersObject))
        return false;
    const InterfaceMarshaler* m = findMarshaler(sent);
    if (sent != IID_IUnknown && !m)
        return false;
    ProxyManager* manager = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (dead_)
            return false;
        auto& slot = imports_[id];
        if (!slot)
            slot = new ProxyManager(shared_from_this(), id);
        manager = slot;
        ++manager->remoteReferences;
        ++manager->references; // held while this reference is read
    }
    HRESULT hr = S_OK;
    void* first = nullptr;
    if (m)
        hr = manager->addInterface(sent, m, &first);
    if (SUCCEEDED(hr) && first)
        static_cast<IUnknown*>(first)->Release();
    if (SUCCEEDED(hr))
        hr = manager->QueryInterface(iid, out);
    manager->Release();
    return SUCCEEDED(hr);
}

bool Connection::sendFrame(FrameKind kind, uint64_t callId, const void* a, size_t aSize,
                           const void* b, size_t bSize) {
    if (aSize + bSize > kMaxFrameBody)
        return false;
    FrameHeader h;
    h.kind = static_cast<uint32_t>(kind);
    h.length = static_cast<uint32_t>(aSize + bSize);
    h.callId = callId;
    std::lock_guard lock(writeMutex_);
    return writeFull(fd_, &h, sizeof h) && (!aSize || writeFull(fd_, a, aSize)) &&
           (!bSize || writeFull(fd_, b, bSize));
}

void Connection::reply(uint64_t callId, HRESULT status, const std::vector<char>* out) {
    const int32_t s = status;
    const bool withOut = status == S_OK && out;
    sendFrame(FrameKind::Reply, callId, &s, sizeof s, withOut ? out->data() : nullptr,
              withOut ? out->size() : 0);
}

bool Connection::readFrame(FrameHeader* header, std::vector<char>* body, Clock::time_point until) {
    char bytes[sizeof(FrameHeader)];
    if (!readable(fd_, until))
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kFrameStallMs);
    if (!readFull(fd_, bytes, sizeof bytes, deadline) ||
        !decodeFrameHeader(bytes, sizeof bytes, header))
        return false;
    // The buffer grows with what arrives, never ahead of it: a peer that
    // announces a long frame and sends nothing costs nothing.
    body->clear();
    size_t have = 0;
    while (have < header->length) {
        body->resize(std::min<size_t>(header->length, std::max(have * 2, kBodyStep)));
        if (!readFull(fd_, body->data() + have, body->size() - have, deadline))
            return false;
        have = body->size();
    }
    return true;
}

HRESULT Connection::call(uint64_t object, REFIID iid, uint32_t slot, const std::vector<char>& args,
                         std::vector<char>* answer) {
    auto pending = std::make_shared<Pending>();
    pending->apartment = apartmentWindow();
    if (pending->apartment)
        pending->waiter = win32msg::currentQueue();
    uint64_t callId = 0;
    {
        std::lock_guard lock(mutex_);
        if (dead_)
            return RPC_E_DISCONNECTED;
        callId = nextCall_++;
        pending_[callId] = pending;
    }
    CallHeader h;
    h.object = object;
    h.iid = iid;
    h.slot = slot;
    if (!sendFrame(FrameKind::Call, callId, &h, sizeof h, args.data(), args.size())) {
        bool tooLong = sizeof h + args.size() > kMaxFrameBody;
        std::lock_guard lock(mutex_);
        pending_.erase(callId);
        if (tooLong)
            return RPC_E_SERVER_CANTUNMARSHAL_DATA;
        return dead_ ? RPC_E_DISCONNECTED : RPC_E_SERVER_DIED;
    }
    if (pending->apartment) {
        // A single-threaded apartment keeps serving the calls made to it
        // (call-backs included) and the messages sent to its thread while it
        // waits. The answer wakes it without a posted message: it comes even
        // when the thread's posted queue is full.
        win32msg::awaitServing(
            [&] {
                std::lock_guard lock(pending->mutex);
                return pending->done;
            },
            pending->apartment, kDeliverMessage);
    }
    std::unique_lock lock(pending->mutex);
    pending->cv.wait(lock, [&] { return pending->done; });
    *answer = std::move(pending->body);
    return pending->status;
}

void complete(const std::shared_ptr<Pending>& p, HRESULT status, std::vector<char> body) {
    {
        std::lock_guard lock(p->mutex);
        p->status = status;
        p->body = std::move(body);
        p->done = true;
        p->cv.notify_all();
    }
    if (p->waiter)
        win32msg::wakeQueue(*p->waiter);
}

// The connections that carry calls, for the end of an apartment to take back
// what they export of it.
struct LiveConnections {
    std::mutex mutex;
    std::vector<std::weak_ptr<Connection>> all;
};
LiveConnections& liveConnections() {
    static auto* l = new LiveConnections;
    return *l;
}

void Connection::start() {
    auto self = shared_from_this();
    {
        LiveConnections& l = liveConnections();
        std::lock_guard lock(l.mutex);
        std::erase_if(l.all, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
        l.all.push_back(self);
    }
    if (!startThread([self] { self->readerLoop(); }))
        die();
}

void Connection::readerLoop() {
    FrameHeader h;
    std::vector<char> body;
    auto firstFrameBy = client_ ? Clock::time_point::max()
                                : Clock::now() + std::chrono::milliseconds(kFirstFrameMs);
    while (readFrame(&h, &body, std::exchange(firstFrameBy, Clock::time_point::max()))) {
        auto kind = static_cast<FrameKind>(h.kind);
        if (kind == FrameKind::Reply) {
            std::shared_ptr<Pending> p;
            {
                std::lock_guard lock(mutex_);
                auto it = pending_.find(h.callId);
                if (it != pending_.end()) {
                    p = it->second;
                    pending_.erase(it);
                }
            }
            int32_t status = 0;
            if (!p || body.size() < sizeof status)
                break; // an answer to nothing asked: the peer is confused
            std::memcpy(&status, body.data(), sizeof status);
            complete(p, status, std::vector<char>(body.begin() + sizeof status, body.end()));
        } else if (kind == FrameKind::Call && body.size() >= sizeof(CallHeader)) {
            onCall(h.callId, body);
        } else if (kind == FrameKind::Release && body.size() == 12) {
            onRelease(body);
        } else {
            break;
        }
    }
    die();
}

void Connection::onCall(uint64_t callId, const std::vector<char>& body) {
    CallHeader h;
    std::memcpy(&h, body.data(), sizeof h);
    auto task = std::make_unique<Task>();
    HWND apartment = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = exports_.find(h.object);
        if (it == exports_.end()) {
            reply(callId, CO_E_OBJNOTCONNECTED, nullptr);
            return;
        }
        Export& e = it->second;
        IUnknown* target = nullptr;
        if (h.slot == kQueryInterfaceSlot) {
            target = e.identity;
        } else {
            auto i = e.interfaces.find(h.iid);
            target = i == e.interfaces.end() ? nullptr : i->second;
        }
        if (!target) {
            reply(callId, E_NOINTERFACE, nullptr);
            return;
        }
        target->AddRef();
        task->target = target;
        apartment = e.apartment;
        countTask(task.get(), apartment);
    }
    task->connection = shared_from_this();
    task->callId = callId;
    task->object = h.object;
    task->iid = h.iid;
    task->slot = h.slot;
    task->args.assign(body.begin() + sizeof h, body.end());
    deliver(apartment, task.release());
}

HRESULT Connection::exportInterface(uint64_t object, REFIID iid) {
    IUnknown* identity = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = exports_.find(object);
        if (it == exports_.end())
            return CO_E_OBJNOTCONNECTED;
        if (it->second.interfaces.count(iid))
            return S_OK;
        identity = it->second.identity;
        identity->AddRef();
    }
    IUnknown* itf = nullptr;
    HRESULT hr = findMarshaler(iid) ? identity->QueryInterface(iid, reinterpret_cast<void**>(&itf))
                                    : E_NOINTERFACE;
    identity->Release();
    if (FAILED(hr))
        return hr;
    {
        std::lock_guard lock(mutex_);
        auto it = exports_.find(object);
        if (it != exports_.end() && it->second.interfaces.emplace(iid, itf).second)
            itf = nullptr;
    }
    if (itf)
        itf->Release();
    return S_OK;
}

void Connection::onRelease(const std::vector<char>& body) {
    uint64_t id = 0;
    uint32_t count = 0;
    std::memcpy(&id, body.data(), sizeof id);
    std::memcpy(&count, body.data() + sizeof id, sizeof count);
    auto task = std::make_unique<Task>();
    HWND apartment = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = exports_.find(id);
        if (it == exports_.end())
            return;
        Export& e = it->second;
        e.references -= std::min<uint64_t>(count, e.references);
        if (e.references > 0)
            return;
        for (auto& [iid, itf] : e.interfaces)
            task->releases.push_back(itf);
        task->releases.push_back(e.identity);
        apartment = e.apartment;
        countTask(task.get(), apartment);
        byIdentity_.erase(e.identity);
        exports_.erase(it);
    }
    task->connection = shared_from_this();
    deliver(apartment, task.release());
}

void Connection::proxyGone(uint64_t object, uint64_t references) {
    if (references && !dead()) {
        char body[12];
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(references, UINT32_MAX));
        std::memcpy(body, &object, sizeof object);
        std::memcpy(body + sizeof object, &count, sizeof count);
        sendFrame(FrameKind::Release, 0, body, sizeof body);
    }
    closeIfIdle();
}

void Connection::closeIfIdle() {
    // The side that connected ends the connection once neither side holds
    // anything of the other: then nothing more can be called.
    if (!client_)
        return;
    std::lock_guard lock(mutex_);
    if (!dead_ && imports_.empty() && exports_.empty() && pending_.empty())
        shutdown(fd_, SHUT_RDWR);
}

void Connection::die() {
    std::map<uint64_t, std::shared_ptr<Pending>> pending;
    std::map<uint64_t, Export> exports;
    std::vector<std::pair<HWND, std::unique_ptr<Task>>> releases;
    pid_t peer = 0;
    {
        std::lock_guard lock(mutex_);
        dead_ = true;
        pending.swap(pending_);
        exports.swap(exports_);
        byIdentity_.clear();
        peer = std::exchange(peer_, 0);
        // What the peer held goes back, each object in its own apartment.
        for (auto& [id, e] : exports) {
            auto task = std::make_unique<Task>();
            for (auto& [iid, itf] : e.interfaces)
                task->releases.push_back(itf);
            task->releases.push_back(e.identity);
            countTask(task.get(), e.apartment);
            releases.emplace_back(e.apartment, std::move(task));
        }
    }
    shutdown(fd_, SHUT_RDWR);
    if (peer)
        releaseChannel(peer); // its reader ends: room for another
    for (auto& [id, p] : pending)
        complete(p, RPC_E_SERVER_DIED, {});
    for (auto& [apartment, task] : releases)
        deliver(apartment, task.release());
}

std::vector<IUnknown*> Connection::disconnect(HWND apartment) {
    std::vector<IUnknown*> references;
    std::lock_guard lock(mutex_);
    for (auto it = exports_.begin(); it != exports_.end();) {
        Export& e = it->second;
        if (e.apartment != apartment) {
            ++it;
            continue;
        }
        for (auto& [iid, itf] : e.interfaces)
            references.push_back(itf);
        references.push_back(e.identity);
        byIdentity_.erase(e.identity);
        it = exports_.erase(it);
    }
    return references;
}

// A call from another process that is running, so that a server that
// leaves COM answers it before it goes.
class CallInFlight {
public:
    CallInFlight() : outer_(t_inCall) {
        std::lock_guard lock(inFlight().mutex);
        ++inFlight().calls;
        t_inCall = true;
    }
    ~CallInFlight() {
        t_inCall = outer_;
        std::lock_guard lock(inFlight().mutex);
        if (--inFlight().calls == 0)
            inFlight().idle.notify_all();
    }

private:
    bool outer_;
};

void runTask(Task* raw) {
    if (raw->helloCookie) {
        greet(raw);
        return;
    }
    std::unique_ptr<Task> task(raw);
    TaskUnderWay underWay(task.get());
    if (!task->releases.empty()) {
        for (IUnknown* p : task->releases)
            p->Release();
        return;
    }
    CallInFlight counted;
    Connection& c = *task->connection;
    Reader in(task->args.data(), task->args.size(), &c);
    Writer out(&c);
    HRESULT status = S_OK;
    if (task->slot == kQueryInterfaceSlot) {
        GUID iid{};
        in.take(&iid, sizeof iid);
        if (!in.end())
            status = RPC_E_INVALID_DATA;
        else
            out.result(c.exportInterface(task->object, iid));
    } else if (const InterfaceMarshaler* m = findMarshaler(task->iid)) {
        status = m->stub(task->target, task->slot, in, out);
        if (status == S_OK && out.status() != S_OK)
            status = RPC_E_SERVER_CANTMARSHAL_DATA;
    } else {
        status = E_NOINTERFACE;
    }
    task->target->Release();
    c.reply(task->callId, status, &out.bytes());
}

void cancelTask(Task* raw) {
    std::unique_ptr<Task> task(raw);
    TaskUnderWay underWay(task.get());
    if (task->helloCookie)
        return; // the connection closes with the task: the peer sees the refusal
    for (IUnknown* p : task->releases)
        p->Release();
    if (task->target) {
        task->target->Release();
        task->connection->reply(task->callId, RPC_E_DISCONNECTED, nullptr);
    }
}

// --- Class objects of this process offered to others --------------------------------

struct LocalClass {
    DWORD cookie = 0;
    CLSID clsid{};
    IUnknown* object = nullptr;
    DWORD flags = 0;
    HWND apartment = nullptr;
    int listenFd = -1;
    std::string temp;
    bool published = false;
    bool suspended = false;
    bool used = false;
    ino_t inode = 0;
};

struct Offers {
    std::mutex mutex;
    std::vector<LocalClass> classes;
    std::vector<int> retired; // closed by the accepting thread
    int wakePipe[2] = {-1, -1};
    bool started = false;
    long serverReferences = 0;
};
Offers& offers() {
    static auto* o = new Offers;
    return *o;
}

void wakeAcceptor(Offers& o) {
    char c = 1;
    [[maybe_unused]] auto n = write(o.wakePipe[1], &c, 1);
}

// Gives the class its name (call with the offers' lock held). The socket
// keeps its temporary name; the class name is a second link to it, put in
// place in one step so that it replaces a stale one.
void publish(LocalClass& c) {
    if (c.published || c.listenFd < 0)
        return;
    int dirFd = classesDirFd();
    const std::string name = classSocketName(c.clsid);
    const std::string link = c.temp + ".link";
    unlinkat(dirFd, link.c_str(), 0);
    if (linkat(dirFd, c.temp.c_str(), dirFd, link.c_str(), 0) != 0)
        return;
    struct stat st {};
    if (fstatat(dirFd, link.c_str(), &st, 0) != 0 ||
        renameat(dirFd, link.c_str(), dirFd, name.c_str()) != 0) {
        unlinkat(dirFd, link.c_str(), 0);
        return;
    }
    c.inode = st.st_ino;
    c.published = true;
}

// Takes the name away, unless another registration has it by now.
void unpublish(LocalClass& c) {
    if (!c.published)
        return;
    int dirFd = classesDirFd();
    const std::string name = classSocketName(c.clsid);
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, 0) == 0 && st.st_ino == c.inode)
        unlinkat(dirFd, name.c_str(), 0);
    c.published = false;
}

// Takes every class object's name away (call with the offers' lock held).
void suspendAll(Offers& o) {
    for (LocalClass& c : o.classes) {
        c.suspended = true;
        unpublish(c);
    }
}

// Greets a new client with a reference to the class object, in the class
// object's apartment (the registration may have been revoked meanwhile).
void greet(Task* raw) {
    std::unique_ptr<Task> task(raw);
    Offers& o = offers();
    IUnknown* object = nullptr;
    HWND apartment = nullptr;
    {
        std::lock_guard lock(o.mutex);
        for (LocalClass& c : o.classes) {
            if (c.cookie == task->helloCookie) {
                object = c.object;
                object->AddRef();
                apartment = c.apartment;
            }
        }
    }
    Connection& connection = *task->connection;
    if (object) {
        Writer hello(&connection);
        connection.exportReference(hello, object, IID_IUnknown, apartment);
        object->Release();
        if (hello.status() == S_OK &&
            connection.sendFrame(FrameKind::Hello, 0, hello.bytes().data(), hello.bytes().size())) {
            connection.start();
            return;
        }
    }
    // Without a greeting the peer reads the end of the connection.
    connection.abandon();
}

// Polls until one of `fds` is ready or the deadline passes; false on time-out
// or an interruption (the caller looks again).
bool readableAny(std::vector<pollfd>& fds, Clock::time_point deadline) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    return poll(fds.data(), fds.size(), timeout) > 0;
}

// Answers a client in place of the class object: too busy to take it.
void refuseChannel(int fd) {
    FrameHeader h;
    h.kind = static_cast<uint32_t>(FrameKind::Refused);
    h.length = sizeof(int32_t);
    const int32_t status = HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY);
    char bytes[sizeof h + sizeof status];
    std::memcpy(bytes, &h, sizeof h);
    std::memcpy(bytes + sizeof h, &status, sizeof status);
    [[maybe_unused]] auto n = send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void acceptLoop() {
    Offers& o = offers();
    std::vector<pollfd> fds;
    std::vector<DWORD> cookies;
    Clock::time_point pausedUntil{};
    for (;;) {
        fds.clear();
        cookies.clear();
        fds.push_back(pollfd{o.wakePipe[0], POLLIN, 0});
        const bool paused = Clock::now() < pausedUntil;
        {
            std::lock_guard lock(o.mutex);
            for (int fd : o.retired)
                close(fd);
            o.retired.clear();
            for (const LocalClass& c : o.classes) {
                if (c.listenFd >= 0 && !paused) {
                    fds.push_back(pollfd{c.listenFd, POLLIN, 0});
                    cookies.push_back(c.cookie);
                }
            }
        }
        if (!readableAny(fds, paused ? pausedUntil : Clock::time_point::max()))
            continue;
        if (fds[0].revents) {
            char buffer[64];
            while (read(o.wakePipe[0], buffer, sizeof buffer) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors or memory: the connection stays in the
                // backlog, and polling again at once would only spin.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                    errno != ECONNABORTED)
                    pausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
                continue;
            }
            ucred cred{};
            socklen_t credLen = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 ||
                cred.uid != geteuid()) {
                close(fd);
                continue;
            }
            if (!admitChannel(cred.pid)) {
                refuseChannel(fd);
                continue;
            }
            bool offered = false;
            HWND apartment = nullptr;
            {
                std::lock_guard lock(o.mutex);
                for (LocalClass& c : o.classes) {
                    if (c.cookie != cookies[i - 1] || (c.used && !(c.flags & REGCLS_MULTIPLEUSE)))
                        continue;
                    offered = true;
                    apartment = c.apartment;
                    if (!(c.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE))) {
                        c.used = true; // single use: no other client gets it
                        unpublish(c);
                    }
                }
            }
            if (!offered) {
                close(fd);
                releaseChannel(cred.pid);
                continue;
            }
            auto task = std::make_unique<Task>();
            task->connection = std::make_shared<Connection>(fd, false, cred.pid);
            task->helloCookie = cookies[i - 1];
            deliver(apartment, task.release());
        }
    }
}

} // namespace

// --- Interface marshalers ----------------------------------------------------------

MarshalerRegistration::MarshalerRegistration(const InterfaceMarshaler* m, size_t count)
    : marshalers_(m), count_(count) {
    std::lock_guard lock(g_marshalersMutex);
    for (size_t i = 0; i < count; ++i)
        marshalers().push_back(&m[i]);
}

MarshalerRegistration::~MarshalerRegistration() {
    std::lock_guard lock(g_marshalersMutex);
    auto& all = marshalers();
    for (size_t i = 0; i < count_; ++i)
        all.erase(std::remove(all.begin(), all.end(), &marshalers_[i]), all.end());
}

const InterfaceMarshaler* findMarshaler(REFIID iid) {
    {
        std::lock_guard lock(g_marshalersMutex);
        // The latest registration wins: a module loaded later may know more.
        auto& all = marshalers();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (*(*it)->iid == iid)
                return *it;
    }
    return registeredMarshaler(iid);
}

// --- Proxy calls ----------------------------------------------------------------------

ProxyCall::ProxyCall(ProxyLink* link, UINT slot)
    : link_(link), slot_(slot), in_(static_cast<InterfaceLink*>(link)->manager->connection.get()) {}

ProxyCall::~ProxyCall() = default;

HRESULT ProxyCall::invoke() {
    if (in_.status() != S_OK)
        return in_.status() == E_NOINTERFACE ? E_NOINTERFACE : RPC_E_CLIENT_CANTMARSHAL_DATA;
    auto* link = static_cast<InterfaceLink*>(link_);
    Connection& c = *link->manager->connection;
    HRESULT hr = c.call(link->manager->object, link->iid, slot_, in_.bytes(), &answer_);
    if (FAILED(hr))
        return hr;
    out_ = Reader(answer_.data(), answer_.size(), &c);
    out_.scalar(&result_);
    return out_.ok() ? S_OK : RPC_E_INVALID_DATA;
}

// --- Process-wide entry points ----------------------------------------------------------

HRESULT connectToClass(REFCLSID clsid, REFIID riid, void** ppv) {
    sockaddr_un addr;
    socklen_t len;
    const std::string name = classSocketName(clsid);
    if (!classAddress(name, &addr, &len))
        return REGDB_E_CLASSNOTREG;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return E_OUTOFMEMORY;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // A name left by a server that ended without revoking: nobody serves it.
        if (errno == ECONNREFUSED)
            unlinkat(classesDirFd(), name.c_str(), 0);
        close(fd);
        return REGDB_E_CLASSNOTREG;
    }
    if (!peerIsSameUser(fd)) {
        close(fd);
        return E_ACCESSDENIED;
    }
    auto connection = std::make_shared<Connection>(fd, true);
    FrameHeader h;
    std::vector<char> body;
    if (!connection->readFrame(&h, &body,
                               Clock::now() + std::chrono::milliseconds(kHelloTimeoutMs)))
        return REGDB_E_CLASSNOTREG; // refused: going away, or its single use taken
    if (h.kind == static_cast<uint32_t>(FrameKind::Refused)) {
        int32_t refusal = 0;
        if (body.size() == sizeof refusal)
            std::memcpy(&refusal, body.data(), sizeof refusal);
        return FAILED(refusal) ? refusal : CO_E_SERVER_EXEC_FAILURE; // too busy, for instance
    }
    if (h.kind != static_cast<uint32_t>(FrameKind::Hello))
        return REGDB_E_CLASSNOTREG;
    connection->start();
    Reader r(body.data(), body.size(), connection.get());
    IUnknown* object = nullptr;
    r.iface(IID_IUnknown, reinterpret_cast<void**>(&object));
    if (!r.end() || !object) {
        if (object)
            object->Release();
        return CO_E_SERVER_EXEC_FAILURE;
    }
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

bool offerClass(DWORD cookie, REFCLSID clsid, IUnknown* object, DWORD flags) {
    Offers& o = offers();
    int dirFd = classesDirFd();
    if (dirFd < 0)
        return false;
    LocalClass c;
    c.cookie = cookie;
    c.clsid = clsid;
    c.flags = flags;
    c.apartment = apartmentWindow();
    const std::string name = classSocketName(clsid);
    c.temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(cookie);
    sockaddr_un addr;
    socklen_t len;
    if (!classAddress(c.temp, &addr, &len))
        return false;
    c.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.listenFd < 0)
        return false;
    unlinkat(dirFd, c.temp.c_str(), 0);
    if (bind(c.listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(c.listenFd, 64) != 0) {
        unlinkat(dirFd, c.temp.c_str(), 0);
        close(c.listenFd);
        return false;
    }
    std::lock_guard lock(o.mutex);
    if (!o.started) {
        if (pipe2(o.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 || !startThread(acceptLoop)) {
            unlinkat(dirFd, c.temp.c_str(), 0);
            close(c.listenFd);
            return false;
        }
        o.started = true;
    }
    c.object = object; // the registration's reference, which outlives the offer
    c.suspended = (flags & REGCLS_SUSPENDED) != 0;
    if (!c.suspended)
        publish(c);
    o.classes.push_back(std::move(c));
    wakeAcceptor(o);
    return true;
}

void withdrawClass(DWORD cookie) {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    auto& all = o.classes;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->cookie != cookie)
            continue;
        unpublish(*it);
        unlinkat(classesDirFd(), it->temp.c_str(), 0);
        o.retired.push_back(it->listenFd);
        all.erase(it);
        wakeAcceptor(o);
        return;
    }
}

} // namespace win32::rpc

namespace win32::com_internal {

void awaitIncomingCalls() {
    using namespace win32::rpc;
    InFlight& f = inFlight();
    {
        std::unique_lock lock(f.mutex);
        // A call that leaves COM itself does not wait for its own answer.
        const int own = t_inCall ? 1 : 0;
        f.idle.wait_for(lock, std::chrono::seconds(5), [&] { return f.calls <= own; });
    }
    // As the apartment ends, what peers still hold of its objects goes back
    // here, and nothing of theirs reaches the objects afterwards: the calls
    // and releases already taken from the connections are waited for.
    std::vector<std::shared_ptr<Connection>> connections;
    {
        LiveConnections& l = liveConnections();
        std::lock_guard lock(l.mutex);
        for (const auto& c : l.all) {
            if (auto live = c.lock())
                connections.push_back(std::move(live));
        }
    }
    for (const auto& c : connections) {
        for (IUnknown* p : c->disconnect(nullptr))
            p->Release();
    }
    connections.clear();
    std::unique_lock lock(f.mutex);
    const int own = t_inMultithreadedTask ? 1 : 0;
    f.idle.wait_for(lock, std::chrono::seconds(5), [&] { return f.multithreadedTasks <= own; });
}

void leaveSingleThreadedApartment() {
    using namespace win32::rpc;
    HWND window = t_apartmentWindow;
    if (!window)
        return;
    t_apartmentWindow = nullptr;
    MSG msg;
    while (PeekMessageW(&msg, window, kDeliverMessage, kDeliverMessage, PM_REMOVE)) {
        if (Task* task = withdraw(msg.lParam, window))
            cancelTask(task);
    }
    DestroyWindow(window);
    // Those whose message the window took with it.
    for (Task* task : withdrawAll(window))
        cancelTask(task);
}

} // namespace win32::com_internal

using namespace win32::rpc;

WIN32_API BOOL CompatWin32_AwaitComServerIdle(DWORD timeoutMs) {
    InFlight& f = inFlight();
    std::unique_lock lock(f.mutex);
    return f.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return f.served == 0 && f.calls == 0 && f.multithreadedTasks == 0;
    });
}

WIN32_API HRESULT CoResumeClassObjects() {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    for (LocalClass& c : o.classes) {
        if (c.suspended && !c.used) {
            c.suspended = false;
            publish(c);
        }
    }
    return S_OK;
}

WIN32_API HRESULT CoSuspendClassObjects() {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    suspendAll(o);
    return S_OK;
}

WIN32_API ULONG CoAddRefServerProcess() {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    return static_cast<ULONG>(++o.serverReferences);
}

WIN32_API ULONG CoReleaseServerProcess() {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    // No new client may come in while the server winds down.
    if (o.serverReferences > 0 && --o.serverReferences == 0)
        suspendAll(o);
    return static_cast<ULONG>(o.serverReferences);
}
