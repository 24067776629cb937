// LyncModel: the bridge's one client of Lync's Office-integration COM API.
//
// It finds a running Lync, obtains Lync's interfaces in three stages (init
// state 0 to 3, 3 meaning signed in), reacts to sign-in, sign-out and
// shut-down, which it passes on to the dispatcher as posted messages, and
// carries out the handler's operations on the dispatcher thread.
//
// Threads: the dispatcher (every operation), lifecycle watcher threads
// (Init) and Lync's event threads (state changes, shut-down, presence).
// Lock order: m_LifecycleLock, m_PendingLock, m_InterfacesLock,
// m_SubscriptionLock; m_SelfPresenceLock and m_ReferencesLock are leaves,
// never held while calling out. The lifecycle lock serialises Init and the
// sign-in, sign-out and shut-down handling. Interface references are
// copied (counted) under m_ReferencesLock by whoever uses them, so a
// sign-out on an event thread never releases one from under an operation.
#pragma once

#include "ComRef.h"
#include "DispatchEventHandler.h"

#include <LyncBridge/LyncTypes.h>
#include <fennic/Mutex.h>
#include <lync/OCOM.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace LyncBridge {

class LyncModel {
public:
    LyncModel();
    ~LyncModel();
    LyncModel(const LyncModel&) = delete;
    LyncModel& operator=(const LyncModel&) = delete;

    // --- Lifecycle ---
    // Starts a lifecycle watcher thread that initialises the model once Lync
    // is up.
    void StartWatchingLync();
    // Runs the stages still missing; returns the state reached.
    int Init();
    // Releases the six Lync references.
    void UnInit();
    int initState() const { return m_InitState.load(); }
    bool isSignedIn() const { return m_InitState.load() == 3; }
    // Lifecycle watcher threads running in the process.
    static int lifecycleWatchers();

    // --- Contacts and numbers ---
    LyncContact GetContact(const std::wstring& uri);
    std::shared_ptr<LyncContactNumbers> GetContactNumber(const std::wstring& uri);
    int GetContactList(const std::shared_ptr<std::vector<LyncContact>>& list);
    std::wstring GetSelfContactUri();

    // --- Own presence ---
    LyncPresenceStateEnum::LyncPresenceState GetSelfPresence();
    void SetPresence(int state);
    bool isCustomPresenceEnabled() const { return m_CustomPresenceEnabled.load(); }
    void RegisterForSelfpresenceEvents(std::weak_ptr<SelfPresenceObserver> observer);

    // --- Presence watching ---
    void RegisterForPresenceEvents(std::weak_ptr<PresenceObserver> observer);
    void StartWatching(const std::wstring& uri);
    void StopWatching(const std::wstring& uri);
    void EnqueueForPresenceWatching(const std::wstring& uri);

    // --- Conversations ---
    // Takes ownership of `text`.
    void StartConversation(SAFEARRAY* uris, BSTR text);
    void CloseConversation(const std::vector<std::wstring>& uris);

private:
    typedef DispatchEventHandler<OCOM::IUCOfficeIntegration, OCOM::_IUCOfficeIntegrationEvents>
        ShutDownSink;
    typedef DispatchEventHandler<OCOM::ILyncClient, OCOM::_ILyncClientEvents> StateChangedSink;
    typedef DispatchEventHandler<OCOM::IContact, OCOM::_IContactEvents> ContactSink;
    typedef DispatchCallback<OCOM::_IContactsAndGroupsCallback> SearchCallback;

    void WatchLync();
    void ObtainUCOffice();
    void ObtainClientAndAutomation();
    void ObtainManagersAndSubscription();
    void InitializeShutDownHandler();
    void InitializeStateChangedHandler();
    void WatchPendingContacts();
    void NotifyOnShutdown(DISPPARAMS* params);
    void OnLyncStateChanged(DISPPARAMS* params);
    void NotifyOnSignin();
    void NotifyOnSignout();
    // Posts a notification to the dispatcher.
    void Post(UINT message);
    // A sink handler that runs `member` and logs `failure` for anything it
    // throws, so no exception reaches Lync's event threads.
    DispatchHandler Guarded(void (LyncModel::*member)(DISPPARAMS*), const char* failure);

    HRESULT getCustomActivities();
    void NotifySelfContactInfoChanged(DISPPARAMS* params);
    void OnSearchCompleted(DISPPARAMS* params);
    void NotifyContactInfoChanged(DISPPARAMS* params);
    void ResetWatchedContacts();
    // Calls every live contact-presence observer; holds m_SubscriptionLock.
    void CallPresenceObservers(const std::wstring& uri,
                               FennicUnified::PresenceStateEnum::PresenceState state,
                               const std::wstring& activity);
    LyncContact BuildLyncContact(OCOM::IContact* contact);
    HRESULT readGroup(OCOM::IGroup* group, std::vector<LyncContact>& list);

    // Counted copies of the references, taken under m_ReferencesLock.
    template <class T> ComRef<T> Copy(const ComRef<T>& member) const {
        std::lock_guard<std::mutex> lock(m_ReferencesLock);
        return member;
    }
    // Swaps a reference out under m_ReferencesLock; released by the caller.
    template <class T> ComRef<T> Take(ComRef<T>& member) {
        std::lock_guard<std::mutex> lock(m_ReferencesLock);
        return std::move(member);
    }
    template <class T> void Store(ComRef<T>& member, ComRef<T> value) {
        std::lock_guard<std::mutex> lock(m_ReferencesLock);
        std::swap(member, value);
    }

    std::atomic<int> m_InitState{0};
    ComRef<OCOM::IUCOfficeIntegration> m_UCOffice;
    ComRef<OCOM::ILyncClient> m_LyncClient;
    ComRef<OCOM::IAutomation> m_Automation;
    ComRef<OCOM::IConversationManager> m_ConversationManager;
    ComRef<OCOM::IContactManager> m_ContactManager;
    ComRef<OCOM::IContactSubscription> m_Subscription;
    ShutDownSink* m_ShutDownSink = nullptr;                           // lifecycle lock
    StateChangedSink* m_StateChangedSink = nullptr;                   // lifecycle lock
    ContactSink* m_SelfContactSink = nullptr;                         // lifecycle lock
    SearchCallback* m_SearchCallback = nullptr;                       // interfaces lock
    std::map<std::wstring, ContactSink*> m_WatchedContacts;           // subscription lock
    std::vector<std::weak_ptr<PresenceObserver>> m_PresenceObservers; // subscription lock
    std::set<std::weak_ptr<SelfPresenceObserver>, std::owner_less<>>
        m_SelfPresenceObservers;              // self-presence lock
    std::set<std::wstring> m_PendingContacts; // pending lock
    std::atomic<bool> m_CustomPresenceEnabled{false};
    // Activity texts of the custom states 1 and 2; m_ReferencesLock.
    std::wstring m_OnACallActivity, m_InConferenceActivity;
    bool m_FirstStart = false; // lifecycle lock
    bool m_ComInitialized = false;

    fennic::Mutex m_LifecycleLock;
    fennic::Mutex m_ShutDownSinkLock;
    fennic::Mutex m_StateChangedSinkLock;
    fennic::Mutex m_SubscriptionLock;
    fennic::Mutex m_SelfPresenceLock;
    fennic::Mutex m_PendingLock;
    fennic::Mutex m_InterfacesLock;
    mutable std::mutex m_ReferencesLock;
};

} // namespace LyncBridge
