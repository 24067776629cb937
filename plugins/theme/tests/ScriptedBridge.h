// A scripted Lync bridge for the branding plugin's tests: the test program
// answers GetLyncModelHandler itself. It keeps Lync's sign-in state, the
// user's presence and the custom-presence offer as the test sets them,
// records every published presence and calls the registered observers on
// request. In threaded mode it has a dispatcher thread with a window, as the
// real bridge does, and runs sign-in observers there while the registering
// thread waits in SendMessageW.
#pragma once

#include <LyncBridge/ILyncModelHandler.h>

#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ScriptedBridge : public LyncBridge::ILyncModelHandler {
public:
    using State = LyncBridge::LyncPresenceStateEnum::LyncPresenceState;

    static ScriptedBridge& instance();

    void Init() override {}
    LyncBridge::LyncContact GetContact(const std::wstring&) override { return {}; }
    std::shared_ptr<LyncBridge::LyncContactNumbers> GetContactNumber(const std::wstring&) override {
        return nullptr;
    }
    int GetContactList(std::shared_ptr<std::vector<LyncBridge::LyncContact>>) override { return 1; }
    std::wstring GetSelfContactUri() override { return L""; }
    void StartConversation(const std::vector<std::wstring>&, const std::wstring&) override {}
    void StartConversation(const std::wstring&, const std::wstring&) override {}
    void CloseConversation(const std::vector<std::wstring>&) override {}
    void CloseConversation(const std::wstring&) override {}
    void StartWatching(const std::wstring&) override {}
    void StopWatching(const std::wstring&) override {}
    void RegisterForPresenceEvents(std::weak_ptr<LyncBridge::PresenceObserver>) override {}
    void EnqueueForPresenceWatching(const std::wstring&) override {}
    void SetShutDownHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}

    // Records the state; with echo on, Lync then reports it as the user's
    // presence (synchronously, to the self-presence observers).
    void SetPresence(int state) override;
    void RegisterForSelfpresenceEvents(
        std::weak_ptr<LyncBridge::SelfPresenceObserver> observer) override;
    State GetSelfPresence() override;
    bool IsCustomPresenceEnabled() override;
    void SetSignOutHandler(std::weak_ptr<LyncBridge::LyncEventObserver> observer) override;
    // Runs the observer before returning when signed in (on the dispatcher
    // thread in threaded mode).
    void SetSignInHandler(std::weak_ptr<LyncBridge::LyncEventObserver> observer) override;
    bool IsSignedIn() override;

    // Script.
    void reset();
    void setSignedIn(bool signedIn);
    void setCustomPresence(bool offered);
    void setEcho(bool echo);
    // Sets the presence Lync reads without telling anyone.
    void setSelfPresence(State state);
    // Sets the presence and tells the self-presence observers.
    void reportSelfPresence(State state);
    // Lync signs in: the state turns signed in and the sign-in observers run.
    void signIn();
    void signOut();
    std::vector<int> published();
    void clearPublished();
    std::size_t signInObservers();
    std::size_t signOutObservers();
    std::size_t selfPresenceObservers();

    // Threaded mode: a dispatcher thread with a message-only window.
    void startDispatcher();
    void stopDispatcher();

private:
    template <class Observer>
    static std::vector<std::shared_ptr<Observer>>
    live(std::vector<std::weak_ptr<Observer>>& observers);
    void onDispatcher(const std::function<void()>& work);
    // Lync signed in or out: the state changes, then the observers run.
    void lyncEvent(bool signedIn, std::vector<std::weak_ptr<LyncBridge::LyncEventObserver>>& list);

    std::recursive_mutex mutex_;
    bool signedIn_ = true;
    bool custom_ = true;
    bool echo_ = true;
    State self_ = LyncBridge::LyncPresenceStateEnum::Available;
    std::vector<int> published_;
    std::vector<std::weak_ptr<LyncBridge::LyncEventObserver>> signIn_, signOut_;
    std::vector<std::weak_ptr<LyncBridge::SelfPresenceObserver>> self_observers_;
    std::thread dispatcher_;
    HWND window_ = nullptr;
    DWORD dispatcherThread_ = 0;
};
