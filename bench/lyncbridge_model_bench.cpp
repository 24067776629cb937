// The Lync model's bulk paths against the simulated Lync client:
// - GetContactList for 1,000 and 10,000 contacts through the bridge, against
//   a bare walk that makes the same Lync calls on the same client directly;
//   the difference per contact is the bridge's overhead (target: under
//   20 us);
// - presence fan-out: 1,000 watched contacts and 3 observers, events per
//   second through the bridge against the same events reaching bare sinks
//   (target: over 10,000 events per second).
#include "DispatchEventHandler.h"
#include "LyncModel.h"

#include <FennicLogControl.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <lync/LyncSimulator.h>
#include <win32/control.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// The COM server's registration and class-object entry points are linked into this program and
// called directly; environ passes this process's environment to the spawned process.
extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllGetClassObject(REFCLSID, REFIID, LPVOID*);
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using lyncsim::Control;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls every 200 microseconds and gives up after 120 seconds. The condition is tested first, so
// one that already holds returns at once without sleeping.
template <class F> bool waitUntil(F condition) {
    const auto start = Clock::now();
    while (!condition()) {
        if (secondsSince(start) > 120)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// One index gives one address in the directory, the bare sinks, StartWatching and SetPresence, so
// all of them name the same contacts.
std::wstring contactUri(int i) {
    return L"sip:contact" + std::to_wstring(i) + L"@example.com";
}

void makeDirectory(int contacts) {
    // Reset clears the simulated client's state first, so each call builds a directory of exactly
    // `contacts` entries.
    Control::Reset();
    Control::SetEventThreads(2);
    Control::SetSelf(L"sip:me@example.com");
    std::vector<std::wstring> members;
    for (int i = 0; i < contacts; ++i) {
        lyncsim::ContactSpec c;
        c.uri = contactUri(i);
        c.availability = 3500;
        c.activity = L"Available";
        c.info = {{10, L"Contact " + std::to_wstring(i)}, {12, L"c@example.com"}};
        // The suffix 1000 + i % 9000 stays four digits: contact 9000 gets 1000 again, so numbers
        // repeat past 9,000 contacts while the addresses stay unique.
        c.phones = {{40, L"+1 (555) 010-" + std::to_wstring(1000 + i % 9000)}};
        Control::AddContact(c);
        members.push_back(c.uri);
    }
    // A single group holds every contact, so a walk of all groups visits each contact once; the
    // count check in main relies on this.
    Control::AddGroup(L"Everyone", members);
}

// The same Lync client, reached directly.
OCOM::IContactManager* directManager() {
    // Goes from the class factory to the office integration object, then its client, then its
    // contact manager, releasing each object once the next is held. The caller owns the returned
    // manager and must release it.
    IClassFactory* factory = nullptr;
    DllGetClassObject(OCOM::CLSID_UCOfficeIntegration, IID_IClassFactory, (void**)&factory);
    OCOM::IUCOfficeIntegration* office = nullptr;
    factory->CreateInstance(nullptr, __uuidof(OCOM::IUCOfficeIntegration), (void**)&office);
    factory->Release();
    BSTR version = SysAllocString(L"14.0.0.0");
    IUnknown* object = nullptr;
    office->GetInterface(version, OCOM::oiInterfaceILyncClient, &object);
    SysFreeString(version);
    OCOM::ILyncClient* client = nullptr;
    object->QueryInterface(&client);
    object->Release();
    OCOM::IContactManager* manager = nullptr;
    client->get_ContactManager(&manager);
    client->Release();
    office->Release();
    return manager;
}

// Makes, directly, the Lync calls the bridge makes for each listed contact:
// its address, the contact again by address, added to a subscription that
// is subscribed, its phone endpoints and their texts, its text items.
size_t bareContactList(OCOM::IContactManager* manager) {
    size_t count = 0;
    OCOM::IContactSubscription* subscription = nullptr;
    // One subscription serves the whole walk and is released at the end.
    manager->CreateSubscription(&subscription);
    OCOM::IGroupCollection* groups = nullptr;
    manager->get_Groups(&groups);
    IUnknown* unknown = nullptr;
    groups->get__NewEnum(&unknown);
    IEnumVARIANT* groupEnum = nullptr;
    unknown->QueryInterface(&groupEnum);
    unknown->Release();
    VARIANT g;
    ULONG fetched = 0;
    // Each fetched VARIANT holds a reference, which VariantClear releases once its group or
    // contact is done.
    while (groupEnum->Next(1, &g, &fetched) == S_OK) {
        OCOM::IGroup* group = nullptr;
        g.pdispVal->QueryInterface(&group);
        group->get__NewEnum(&unknown);
        IEnumVARIANT* contacts = nullptr;
        unknown->QueryInterface(&contacts);
        unknown->Release();
        VARIANT c;
        while (contacts->Next(1, &c, &fetched) == S_OK) {
            OCOM::IContact* listed = nullptr;
            c.pdispVal->QueryInterface(&listed);
            BSTR uri = nullptr;
            listed->get_Uri(&uri);
            OCOM::IContact* contact = nullptr;
            manager->GetContactByUri(uri, &contact);
            SysFreeString(uri);
            subscription->AddContact(contact);
            // The type array is built and destroyed for every contact, so the walk pays that cost
            // once per contact.
            SAFEARRAY* types = SafeArrayCreateVector(VT_I4, 0, 6);
            LONG subscribed[] = {0, 7, 40, 41, 42, 43};
            for (LONG i = 0; i < 6; ++i)
                SafeArrayPutElement(types, &i, &subscribed[i]);
            subscription->Subscribe(1, types);
            SafeArrayDestroy(types);
            for (LONG type : {40, 41, 42, 43}) {
                VARIANT v;
                VariantInit(&v);
                // Only results that hold a dispatch object are read as endpoints; VariantClear
                // frees whatever else came back.
                if (SUCCEEDED(contact->GetContactInformation(type, &v)) && v.vt == VT_DISPATCH) {
                    OCOM::IContactEndpoint* endpoint = nullptr;
                    if (SUCCEEDED(v.pdispVal->QueryInterface(&endpoint))) {
                        BSTR text = nullptr;
                        endpoint->get_DisplayName(&text);
                        SysFreeString(text);
                        endpoint->Release();
                    }
                }
                VariantClear(&v);
            }
            contact->Release();
            // These values are read from the enumerated contact, not from the one looked up by
            // address, and the results are discarded.
            for (LONG type : {7, 10, 12, 14, 15, 16, 17, 18, 37, 38}) {
                VARIANT v;
                VariantInit(&v);
                listed->GetContactInformation(type, &v);
                VariantClear(&v);
            }
            listed->Release();
            VariantClear(&c);
            ++count;
        }
        contacts->Release();
        group->Release();
        VariantClear(&g);
    }
    groupEnum->Release();
    groups->Release();
    subscription->Release();
    return count;
}

struct Lync {
    // The spawned process's id. The destructor kills and reaps it only when the id is positive, so
    // the default of -1 leaves nothing to wait for.
    pid_t standIn = -1;
    ~Lync() {
        if (standIn > 0) {
            kill(standIn, SIGKILL);
            waitpid(standIn, nullptr, 0);
        }
    }
};

void setUpAndRunning() {
    // Writes the DWORD value 2 as UpAndRunning under the provider key for the current user,
    // creating the key if needed.
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\IM Providers\\Communicator", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const DWORD two = 2;
    RegSetValueExW(key, L"UpAndRunning", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two),
                   sizeof(two));
    RegCloseKey(key);
}

// Lync shuts down, comes back with a directory of `contacts` and signs in;
// true once the bridge reports the sign-in.
bool restartLync(LyncBridge::ILyncModelHandler* handler, int contacts,
                 const std::shared_ptr<std::atomic<int>>& signIns) {
    // The wait needs IsSignedIn to be false and lifecycleWatchers to be positive before the
    // directory is rebuilt. It fails after 120 seconds, and then restartLync returns false.
    Control::ShutDown();
    if (!waitUntil([&] {
            return !handler->IsSignedIn() && LyncBridge::LyncModel::lifecycleWatchers() > 0;
        }))
        return false;
    // The count is taken before signing in, so only a sign-in after the restart ends the wait, not
    // one counted earlier.
    const int before = *signIns;
    makeDirectory(contacts); // Lync runs again, signed out
    Control::SignIn();
    return waitUntil([&] { return *signIns > before && handler->IsSignedIn(); });
}

// The private machine's folder, removed however the run ends.
struct MachineFolder {
    std::filesystem::path path;
    // Main declares the folder before the Lync object, and locals are destroyed in reverse order,
    // so this removal runs after the process is killed.
    ~MachineFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const char kAbout[] =
    "lyncbridge_model_bench: the Lync model's bulk paths against the simulated Lync\n"
    "client: GetContactList for 1,000 and 10,000 contacts through the bridge\n"
    "against a bare walk making the same Lync calls on the same client (the\n"
    "difference per contact is the bridge's overhead); presence events per second\n"
    "to 3 observers of 1,000 watched contacts through the bridge against the same\n"
    "events reaching bare sinks. It runs on a private machine in the temp folder,\n"
    "removed at the end.\n";

const char kUsage[] = "usage: lyncbridge_model_bench (no arguments; --help prints this)\n";

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s\n%s", kAbout, kUsage);
            return 0;
        }
    // Any argument left after the --help scan is rejected with status 2.
    if (argc > 1) {
        std::fprintf(stderr, "lyncbridge_model_bench: unknown argument: %s\n%s", argv[1], kUsage);
        return 2;
    }
    // The stand-in Lync (below) ends before its folder goes.
    const MachineFolder machine{std::filesystem::temp_directory_path() /
                                ("lyncbridge_model_bench." + std::to_string(getpid()))};
    const std::filesystem::path& root = machine.path;
    std::filesystem::create_directories(root);
    // The variable is set before reconfigure is called, so reconfigure sees the private folder.
    setenv("OSTWICK_MACHINE_ROOT", root.c_str(), 1);
    fenniclogger::reconfigure();
    // Only failures are logged: the figures are the model's, not the log's.
    fenniclogger::setLevel("", FennicLogLevel_Error);
    CompatWin32_SetTimeScale(100);

    Lync lync;
    const std::string standIn = (root / "lync").string();
    // A copy of /bin/sleep named lync is spawned with the argument 3600 and added to the machine,
    // so the machine has a running process of that name; the Lync object kills it when main
    // returns.
    std::filesystem::copy_file("/bin/sleep", standIn);
    char arg0[] = "lync", arg1[] = "3600";
    char* standInArgv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&lync.standIn, standIn.c_str(), nullptr, nullptr, standInArgv, environ) != 0)
        return 1;
    CompatWin32_AddProcessToMachine(DWORD(lync.standIn)); // a process of this machine
    DllRegisterServer();
    setUpAndRunning();

    LyncBridge::ILyncModelHandler* handler = GetLyncModelHandler();
    // The count is atomic and shared: the observer increments it while waitUntil reads it on this
    // thread.
    auto signIns = std::make_shared<std::atomic<int>>(0);
    auto signIn = std::make_shared<LyncBridge::LyncEventObserver>([signIns] { ++*signIns; });
    handler->SetSignInHandler(signIn);

    std::printf("GetContactList through the bridge against a bare walk of the same client\n");
    std::printf("  contacts   bridge ms   bare ms   bridge us/contact   bare us/contact   "
                "overhead us/contact\n");
    // The first size builds the directory and signs in before Init; each later size goes through
    // restartLync instead. Either way the loop goes on only after the bridge reports a sign-in.
    bool first = true;
    for (int contacts : {1000, 10000}) {
        if (!first && !restartLync(handler, contacts, signIns))
            return 1;
        if (first) {
            makeDirectory(contacts);
            Control::SignIn();
            handler->Init();
            first = false;
            if (!waitUntil([&] { return *signIns > 0 && handler->IsSignedIn(); }))
                return 1;
        }
        // The best of three rounds of each, after one round of warming up.
        OCOM::IContactManager* manager = directManager();
        // Both start at 1e9 seconds, so any timed round replaces them.
        double bare = 1e9, bridge = 1e9;
        size_t bareCount = 0;
        int result = 0;
        std::shared_ptr<std::vector<LyncBridge::LyncContact>> list;
        for (int round = 0; round < 4; ++round) {
            auto start = Clock::now();
            bareCount = bareContactList(manager);
            if (round > 0)
                bare = std::min(bare, secondsSince(start));
            // A fresh list is made each round, so the check after the loop sees only the last
            // round's contacts.
            list = std::make_shared<std::vector<LyncBridge::LyncContact>>();
            start = Clock::now();
            result = handler->GetContactList(list);
            if (round > 0)
                bridge = std::min(bridge, secondsSince(start));
        }
        manager->Release();
        // Both walks must see exactly the directory's size, or the figures would compare different
        // work; otherwise the run stops with status 1.
        if (result != 0 || list->size() != size_t(contacts) || bareCount != size_t(contacts)) {
            std::printf("  unexpected list: result %d, %zu contacts\n", result, list->size());
            return 1;
        }
        // The overhead per contact is the difference of the best times: 30 ms through the bridge
        // and 20 ms bare for 1,000 contacts give 10 us.
        std::printf("  %8d %11.1f %9.1f %19.2f %17.2f %21.2f (target: under 20)\n", contacts,
                    bridge * 1e3, bare * 1e3, bridge * 1e6 / contacts, bare * 1e6 / contacts,
                    (bridge - bare) * 1e6 / contacts);
    }

    // Presence fan-out with 1,000 watched contacts.
    constexpr int kWatched = 1000, kEvents = 20000;
    if (!restartLync(handler, kWatched, signIns))
        return 1;

    // Bare sinks on the same contacts, kept current by a subscription of
    // their own.
    std::atomic<long> bareEvents{0};
    double bareRate = 0;
    {
        OCOM::IContactManager* manager = directManager();
        OCOM::IContactSubscription* subscription = nullptr;
        manager->CreateSubscription(&subscription);
        std::vector<LyncBridge::DispatchEventHandler<OCOM::IContact, OCOM::_IContactEvents>*> sinks;
        // Each sink counts every event its contact raises. The counter outlives the sinks, which
        // are shut down before the block ends.
        for (int i = 0; i < kWatched; ++i) {
            OCOM::IContact* contact = nullptr;
            BSTR uri = SysAllocString(contactUri(i).c_str());
            manager->GetContactByUri(uri, &contact);
            SysFreeString(uri);
            subscription->AddContact(contact);
            sinks.push_back(
                new LyncBridge::DispatchEventHandler<OCOM::IContact, OCOM::_IContactEvents>(
                    contact, [&](DISPPARAMS*) { ++bareEvents; }));
            contact->Release();
        }
        // This subscription asks for two information types, against the six of the contact-list
        // walk.
        SAFEARRAY* types = SafeArrayCreateVector(VT_I4, 0, 2);
        LONG presence[] = {0, 7};
        for (LONG i = 0; i < 2; ++i)
            SafeArrayPutElement(types, &i, &presence[i]);
        subscription->Subscribe(2, types);
        SafeArrayDestroy(types);
        const auto start = Clock::now();
        // Event e goes to contact e % 1000, with 6500 on even passes and 3500 on odd ones. Events
        // 0 to 999 set 6500 and 1000 to 1999 set 3500, so each event differs from the contact's
        // previous value, starting from the directory's 3500.
        for (int e = 0; e < kEvents; ++e)
            Control::SetPresence(contactUri(e % kWatched), (e / kWatched) % 2 ? 3500 : 6500, L"x");
        // The clock stops only after WaitForEvents returns, so the time includes the wait for the
        // simulator's events.
        Control::WaitForEvents();
        const double bare = secondsSince(start);
        // The sinks and the subscription are removed before the bridge phase, so that phase's
        // events no longer reach them.
        for (auto* sink : sinks)
            LyncBridge::ShutdownSinkAndRelease(sink);
        subscription->Unsubscribe();
        subscription->Release();
        manager->Release();
        // The rate counts the 20,000 events issued over the elapsed time; the delivered count is
        // printed beside it for comparison.
        bareRate = kEvents / bare;
        std::printf("\npresence events to bare sinks: %.0f events/s (%ld delivered)\n", bareRate,
                    bareEvents.load());
    }

    std::atomic<long> observed{0};
    std::vector<std::shared_ptr<LyncBridge::PresenceObserver>> observers;
    // The observers are registered before any contact is watched, and each counts every presence
    // call it receives.
    for (int o = 0; o < 3; ++o) {
        observers.push_back(std::make_shared<LyncBridge::PresenceObserver>(
            [&](const std::wstring&, FennicUnified::PresenceStateEnum::PresenceState,
                const std::wstring&, unsigned int) { ++observed; }));
        handler->RegisterForPresenceEvents(observers.back());
    }
    for (int i = 0; i < kWatched; ++i)
        handler->StartWatching(contactUri(i));
    // The wait needs 3 x 1000 = 3000 calls, one per watched contact per observer, before timing
    // starts.
    if (!waitUntil([&] { return observed.load() >= 3L * kWatched; }))
        return 1;
    // Pending events are drained and the counter is zeroed, so the timed count holds only the
    // 20,000 changes below.
    Control::WaitForEvents();
    observed = 0;
    const auto start = Clock::now();
    for (int e = 0; e < kEvents; ++e)
        Control::SetPresence(contactUri(e % kWatched), (e / kWatched) % 2 ? 3500 : 6500, L"x");
    Control::WaitForEvents();
    const double bridge = secondsSince(start);
    // The ratio divides the bridge's rate by the bare sinks' rate; it is printed as 0 when the
    // bare rate is zero.
    std::printf("presence events through the bridge to 3 observers: %.0f events/s (%ld observer "
                "calls); ratio to bare sinks %.2f (target: over 10000 events/s)\n",
                kEvents / bridge, observed.load(), bareRate > 0 ? kEvents / bridge / bareRate : 0);
    return 0;
}
