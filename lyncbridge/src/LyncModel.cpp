// The Lync model's lifecycle: the watcher, the three initialisation stages,
// sign-in, sign-out and shut-down.
#include "LyncModel.h"

#include "MessageOnlyWindow.h"
#include "ModelInternals.h"
#include "Requests.h"
#include "Utils.h"

#include <pellumutils/ThreadHelper.h>

namespace LyncBridge {

namespace {

// The logger named "LyncBridge", obtained once during static initialisation and handed out by
// bridgeLogger to every file of the model.
FennicLogger* const s_modelLogger = FennicLogger_getLogger("LyncBridge");
// Process-wide count of lifecycle watcher threads, shared by every LyncModel; it goes up before a
// watcher starts and down when its loop ends or its start throws.
std::atomic<int> s_watchers{0};

} // namespace

FennicLogger* bridgeLogger() {
    return s_modelLogger;
}

// Joins the multithreaded apartment; S_FALSE (already initialised on this thread) also needs a
// matching CoUninitialize, so both count as success. Any other result, such as a thread already in
// another apartment model, leaves the flag false and the destructor then skips CoUninitialize.
LyncModel::LyncModel() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    m_ComInitialized = hr == S_OK || hr == S_FALSE;
    if (!m_ComInitialized)
        MODEL_LOG(FennicLogLevel_Fatal, "LyncModel",
                  "Call to 'CoInitializeEx' failed. LyncModel won't be available during this "
                  "application session.");
}

// Releases the search callback's reference, drops the six Lync references through UnInit, and only
// then leaves COM, so no Release runs after CoUninitialize.
LyncModel::~LyncModel() {
    MODEL_DEBUG("~LyncModel", "Destructing LyncModel object.");
    if (m_SearchCallback)
        m_SearchCallback->Release();
    UnInit();
    if (m_ComInitialized)
        CoUninitialize();
}

int LyncModel::lifecycleWatchers() {
    return s_watchers.load();
}

void LyncModel::StartWatchingLync() {
    MODEL_DEBUG("StartWatchingLync", "Launching Lync lifecycle watcher.");
    // Counted before the thread exists, so lifecycleWatchers never reads zero while a watcher is
    // about to run; if starting the thread throws, the count is undone and the exception passes to
    // the caller.
    ++s_watchers;
    try {
        pellumutils::ThreadHelper::executeOnNewThread([this] { WatchLync(); }, true);
    } catch (...) {
        --s_watchers;
        throw;
    }
}

// Polls every 5 s until Lync is up and the model holds the client (state 2
// or more): a stage-2 failure is retried at the next poll instead of leaving
// the model without a state-change sink for the whole Lync session.
void LyncModel::WatchLync() {
    for (;;) {
        Sleep(5000);
        try {
            // Example: Lync is up, the office object is obtained but the client is not, so Init
            // returns 1 and the loop sleeps another 5 s; once Init returns 2 or 3 the loop ends.
            // An exception from either call is logged and the polling goes on.
            if (isLyncUpAndRunning() && Init() >= 2)
                break;
        } catch (...) {
            MODEL_LOG(FennicLogLevel_Error, "WatchLync", "Failed to initialize Lync model.");
        }
    }
    // Only reached after the loop has ended, so the count covers the whole polling time.
    --s_watchers;
}

// Holds the lifecycle lock so that watcher threads and the sign-in handling never run stages at
// the same time; NotifyOnSignin calls this while already holding that lock.
int LyncModel::Init() {
    fennic::ScopedLock lifecycle(&m_LifecycleLock);
    // Each case runs the stages from the current state on, and a later stage only when the earlier
    // one moved the state. Example: from 0, the office is obtained (1) but the client fails, so
    // the state stays 1, stage 3 is skipped and 1 is returned.
    switch (m_InitState.load()) {
    case 0:
        ObtainUCOffice();
        if (m_InitState.load() != 0)
            ObtainClientAndAutomation();
        if (m_InitState.load() > 1)
            ObtainManagersAndSubscription();
        break;
    case 1:
        ObtainClientAndAutomation();
        if (m_InitState.load() != 1)
            ObtainManagersAndSubscription();
        break;
    case 2:
        ObtainManagersAndSubscription();
        break;
    // State 3: everything is held, nothing to do.
    default:
        MODEL_LOG(FennicLogLevel_Info, "Init", "LyncModel already initialized.");
        break;
    }
    const int state = m_InitState.load();
    // m_FirstStart is set only by a successful stage 2 and cleared at the end of every call, so
    // this sign-in is posted only when stages 2 and 3 both succeed in one Init. If stage 3 must
    // wait for the user to sign in, the later sign-in event posts instead.
    if (m_FirstStart && state == 3) {
        MODEL_LOG(FennicLogLevel_Info, "Init", "LyncModel first start. Call signin observers.");
        Post(kNotifySignIn);
    }
    m_FirstStart = false;
    return state;
}

// Creates the office-integration object in Lync's own process (local server); a failure returns
// with the state still 0, so the watcher tries again at its next poll.
void LyncModel::ObtainUCOffice() {
    ComRef<OCOM::IUCOfficeIntegration> office;
    const HRESULT hr =
        CoCreateInstance(OCOM::CLSID_UCOfficeIntegration, nullptr, CLSCTX_LOCAL_SERVER,
                         OCOM::IID_IUCOfficeIntegration, reinterpret_cast<void**>(office.out()));
    if (FAILED(hr) || !office) {
        MODEL_WDEBUG("ObtainUCOffice",
                     L"CoCreateInstance for UCOfficeIntegration failed. Aborting starting "
                     L"procedure.");
        return;
    }
    Store(m_UCOffice, std::move(office));
    m_InitState = 1;
    MODEL_LOG(FennicLogLevel_Info, "ObtainUCOffice",
              "UCOfficeIntegration co-created successfully.");
    // Comes after the store, since the shut-down sink advises on the object it copies from
    // m_UCOffice.
    InitializeShutDownHandler();
}

void LyncModel::ObtainClientAndAutomation() {
    const ComRef<OCOM::IUCOfficeIntegration> office = Copy(m_UCOffice);
    OwnedBstr version(L"14.0.0.0");
    ComRef<IUnknown> object;
    // Both interfaces are requested with the same version string; each arrives as IUnknown and is
    // queried for its typed interface.
    if (!office ||
        FAILED(office->GetInterface(version.get(), OCOM::oiInterfaceILyncClient, object.out())) ||
        !object) {
        MODEL_LOG(FennicLogLevel_Error, "ObtainClientAndAutomation",
                  "Failed to obtain 'oiInterfaceILyncClient' interface.");
        return;
    }
    ComRef<OCOM::ILyncClient> client = object.query<OCOM::ILyncClient>();
    // Emptied so the second GetInterface writes into an empty reference and the first IUnknown is
    // let go.
    object.reset();
    if (!client) {
        MODEL_LOG(FennicLogLevel_Error, "ObtainClientAndAutomation",
                  "Failed to obtain 'ILyncClient' interface.");
        return;
    }
    MODEL_LOG(FennicLogLevel_Info, "ObtainClientAndAutomation",
              "Successfully obtained Lync client.");
    if (FAILED(office->GetInterface(version.get(), OCOM::oiInterfaceIAutomation, object.out())) ||
        !object) {
        MODEL_LOG(FennicLogLevel_Error, "ObtainClientAndAutomation",
                  "Failed to obtain 'oiInterfaceIAutomation' interface.");
        return;
    }
    ComRef<OCOM::IAutomation> automation = object.query<OCOM::IAutomation>();
    object.reset();
    if (!automation) {
        MODEL_LOG(FennicLogLevel_Error, "ObtainClientAndAutomation",
                  "Failed to obtain 'IAutomation' interface.");
        return;
    }
    MODEL_LOG(FennicLogLevel_Info, "ObtainClientAndAutomation",
              "Successfully obtained automation object.");
    // Client and automation are stored only once both were obtained; any failure above leaves the
    // state at 1 with nothing stored, so the next Init repeats the whole stage.
    Store(m_LyncClient, std::move(client));
    Store(m_Automation, std::move(automation));
    m_InitState = 2;
    // After the store, since the state-change sink advises on the client copied from m_LyncClient.
    InitializeStateChangedHandler();
    m_FirstStart = true;
}

void LyncModel::ObtainManagersAndSubscription() {
    const ComRef<OCOM::ILyncClient> client = Copy(m_LyncClient);
    LONG clientState = 0;
    if (!client || FAILED(client->get_State(&clientState))) {
        MODEL_LOG(FennicLogLevel_Info, "ObtainManagersAndSubscription",
                  "Failed to obtain Lync client state.");
        return;
    }
    // Not signed in: returns quietly with the state left at 2; the sign-in event later runs Init
    // again and retries this stage.
    if (clientState != OCOM::ucClientStateSignedIn)
        return;
    ComRef<OCOM::IConversationManager> conversations;
    if (FAILED(client->get_ConversationManager(conversations.out())) || !conversations) {
        MODEL_LOG(FennicLogLevel_Error, "ObtainManagersAndSubscription",
                  "Failed to obtain conversation manager.");
        return;
    }
    MODEL_LOG(FennicLogLevel_Info, "ObtainManagersAndSubscription",
              "Successfully obtained conversation manager.");
    ComRef<OCOM::IContactManager> contacts;
    if (FAILED(client->get_ContactManager(contacts.out())) || !contacts) {
        MODEL_LOG(FennicLogLevel_Info, "ObtainManagersAndSubscription",
                  "Failed to obtained contact manager.");
        return;
    }
    MODEL_LOG(FennicLogLevel_Info, "ObtainManagersAndSubscription",
              "Successfully obtained contact manager.");
    ComRef<OCOM::IContactSubscription> subscription;
    if (FAILED(contacts->CreateSubscription(subscription.out())) || !subscription) {
        MODEL_LOG(FennicLogLevel_Error, "ObtainManagersAndSubscription",
                  "Failed to create subscription.");
        return;
    }
    MODEL_LOG(FennicLogLevel_Info, "ObtainManagersAndSubscription",
              "Successfully created subscription.");
    // The three are stored together and only after all were obtained, so a partial failure stores
    // none of them.
    Store(m_ConversationManager, std::move(conversations));
    Store(m_ContactManager, std::move(contacts));
    Store(m_Subscription, std::move(subscription));

    // A failure here is only logged; the model still reaches state 3.
    if (FAILED(getCustomActivities()))
        MODEL_LOG(FennicLogLevel_Error, "ObtainManagersAndSubscription",
                  "Failed to obtain custom presence states.");
    MODEL_LOG(FennicLogLevel_Info, "ObtainManagersAndSubscription",
              "Final initialization stage completed successfully.");
    m_InitState = 3;

    // The sink on the user's own contact; one left from a session that ended
    // without a sign-out is shut down first.
    ShutdownSinkAndRelease(m_SelfContactSink);
    // If the self object or its contact cannot be read, no self-contact sink is made, but the
    // state stays 3.
    ComRef<OCOM::ISelf> self;
    ComRef<OCOM::IContact> selfContact;
    if (SUCCEEDED(client->get_Self(self.out())) && self &&
        SUCCEEDED(self->get_Contact(selfContact.out())) && selfContact)
        m_SelfContactSink = new ContactSink(selfContact.get(),
                                            Guarded(&LyncModel::NotifySelfContactInfoChanged,
                                                    "Failed to notify self-presence observers."));
    // Starts watching the URIs enqueued before sign-in; its pending lock comes after the lifecycle
    // lock Init holds, as the lock order requires.
    WatchPendingContacts();
}

// The set holds each URI once; it is emptied only after every URI has been passed to
// StartWatching.
void LyncModel::WatchPendingContacts() {
    fennic::ScopedLock pending(&m_PendingLock);
    for (const std::wstring& uri : m_PendingContacts) {
        MODEL_WDEBUG("WatchPendingContacts",
                     L"Preparing to watch presence for enqueued contact: " << uri << L".");
        StartWatching(uri);
    }
    m_PendingContacts.clear();
}

void LyncModel::UnInit() {
    fennic::ScopedLock interfaces(&m_InterfacesLock);
    MODEL_WDEBUG("UnInit", L"Entered ->LyncModel::UnInit");
    // Each Take swaps the reference out under m_ReferencesLock and the reset releases it after
    // that lock is gone, so no call into Lync runs under the references lock. The order is the
    // reverse of the stages that obtained them.
    Take(m_Subscription).reset();
    Take(m_ContactManager).reset();
    Take(m_ConversationManager).reset();
    Take(m_Automation).reset();
    Take(m_LyncClient).reset();
    Take(m_UCOffice).reset();
    MODEL_WDEBUG("UnInit", L"Exited ->LyncModel::UnInit");
}

// Checked once without the lock and again under it, so two threads that race here create only one
// sink.
void LyncModel::InitializeShutDownHandler() {
    if (m_ShutDownSink)
        return;
    MODEL_LOG(FennicLogLevel_Info, "InitializeShutDownHandler",
              "Initializing dispinterface: OnShuttingDown.");
    fennic::ScopedLock lock(&m_ShutDownSinkLock);
    if (m_ShutDownSink)
        return;
    const ComRef<OCOM::IUCOfficeIntegration> office = Copy(m_UCOffice);
    m_ShutDownSink = new ShutDownSink(
        office.get(), Guarded(&LyncModel::NotifyOnShutdown, "Failed to handle Lync shut-down."));
    MODEL_LOG(FennicLogLevel_Info, "InitializeShutDownHandler",
              "Successfully initialized OnShuttingDown dispinterface.");
}

void LyncModel::InitializeStateChangedHandler() {
    if (m_StateChangedSink)
        return;
    MODEL_LOG(FennicLogLevel_Info, "InitializeStateChangedHandler",
              "Initializing dispinterface: OnStateChanged.");
    fennic::ScopedLock lock(&m_StateChangedSinkLock);
    if (m_StateChangedSink)
        return;
    const ComRef<OCOM::ILyncClient> client = Copy(m_LyncClient);
    m_StateChangedSink =
        new StateChangedSink(client.get(), Guarded(&LyncModel::OnLyncStateChanged,
                                                   "Failed to handle Lync state change."));
    MODEL_LOG(FennicLogLevel_Info, "InitializeStateChangedHandler",
              "Successfully initialized OnStateChanged dispinterface.");
}

// The handler calls `member` through the member pointer on this model; `failure` is kept as a bare
// pointer, so callers pass string literals.
DispatchHandler LyncModel::Guarded(void (LyncModel::*member)(DISPPARAMS*), const char* failure) {
    return [this, member, failure](DISPPARAMS* params) {
        try {
            (this->*member)(params);
        } catch (...) {
            MODEL_LOG(FennicLogLevel_Error, "Invoke", failure);
        }
    };
}

void LyncModel::OnLyncStateChanged(DISPPARAMS* params) {
    MODEL_DEBUG("OnLyncStateChanged", "Received event from Lync 'OnStateChanged'.");
    LONG newState = 0;
    ComRef<OCOM::IClientStateChangedEventData> data;
    // The new state arrives as an IDispatch in the first argument; missing arguments, another
    // variant type or a failed query all end in the error below.
    if (params && params->cArgs >= 1 && params->rgvarg[0].vt == VT_DISPATCH)
        data = ComRef<IDispatch>(params->rgvarg[0].pdispVal, true)
                   .query<OCOM::IClientStateChangedEventData>();
    if (!data || FAILED(data->get_NewState(&newState))) {
        MODEL_LOG(FennicLogLevel_Error, "OnLyncStateChanged",
                  "Failed to retrieve new state from Lync.");
        return;
    }
    // Signing out and signed out both count as a sign-out; every other state but signed in is
    // ignored.
    if (newState == OCOM::ucClientStateSignedOut || newState == OCOM::ucClientStateSigningOut)
        NotifyOnSignout();
    else if (newState == OCOM::ucClientStateSignedIn)
        NotifyOnSignin();
}

void LyncModel::NotifyOnSignin() {
    fennic::ScopedLock lifecycle(&m_LifecycleLock);
    // A sign-in that finds the model below state 3 runs the missing stages first, still under the
    // lifecycle lock taken above.
    if (m_InitState.load() != 3) {
        MODEL_LOG(FennicLogLevel_Info, "NotifyOnSignin",
                  "User has signed into Lync but LyncModel is not fully initialized. "
                  "Initializing LyncModel...");
        Init();
    }
    // Drains whatever was enqueued, including URIs added after a stage 3 that already drained the
    // set.
    WatchPendingContacts();
    MODEL_LOG(FennicLogLevel_Info, "NotifyOnSignin",
              "Lync client state changed to: SignedIn. Sending message to observers.");
    Post(kNotifySignIn);
}

// Takes the pending lock before the interfaces lock, the order that stage 3
// and the sign-in keep, since resetting the watched contacts needs it.
void LyncModel::NotifyOnSignout() {
    fennic::ScopedLock lifecycle(&m_LifecycleLock);
    fennic::ScopedLock pending(&m_PendingLock);
    fennic::ScopedLock interfaces(&m_InterfacesLock);
    MODEL_WDEBUG("NotifyOnSignout", L"Entered ->LyncModel::NotifyOnSignout");
    // Only the signed-in references go; client, automation and office stay, so the next sign-in
    // needs only stage 3.
    Take(m_Subscription).reset();
    Take(m_ContactManager).reset();
    Take(m_ConversationManager).reset();
    ShutdownSinkAndRelease(m_SelfContactSink);
    // Back to "client held" from signed in only: a sign-out that arrives late,
    // after a shut-down, must not claim a client the model no longer holds
    // (the watcher would then stop before Lync is back).
    if (m_InitState.load() > 2)
        m_InitState = 2;
    // Custom presence is switched off and the custom activity texts are cleared under
    // m_ReferencesLock, the lock that guards those texts.
    m_CustomPresenceEnabled = false;
    {
        std::lock_guard<std::mutex> lock(m_ReferencesLock);
        m_InConferenceActivity.clear();
        m_OnACallActivity.clear();
    }
    ResetWatchedContacts();
    MODEL_LOG(FennicLogLevel_Info, "NotifyOnSignout",
              "Lync client state changed to: SignedOut. Notifying observers.");
    Post(kNotifySignOut);
    MODEL_WDEBUG("NotifyOnSignout", L"Exited ->LyncModel::NotifyOnSignout");
}

// Runs inside the shut-down sink's own Invoke, which holds a reference of
// its own, so releasing the sink here is safe.
void LyncModel::NotifyOnShutdown(DISPPARAMS*) {
    // Both sinks are unadvised and released before the references go, then the state returns to 0
    // and a new watcher waits for Lync to come back. If starting that watcher throws, the Guarded
    // wrapper logs it.
    fennic::ScopedLock lifecycle(&m_LifecycleLock);
    ShutdownSinkAndRelease(m_StateChangedSink);
    ShutdownSinkAndRelease(m_ShutDownSink);
    UnInit();
    m_InitState = 0;
    ResetWatchedContacts();
    MODEL_LOG(FennicLogLevel_Info, "NotifyOnShutdown",
              "Lync client state changed to: ShuttingDown. Sending message to observers.");
    Post(kNotifyShutDown);
    StartWatchingLync();
}

// Posted, not sent, so an event thread never waits for the dispatcher; both message parameters are
// zero.
void LyncModel::Post(UINT message) {
    PostMessageW(MessageOnlyWindow::instance().handle(), message, 0, 0);
}

} // namespace LyncBridge
