// A scripted Lync bridge for the adapter's tests: the test program answers
// GetLyncModelHandler itself and records what the adapter asks of the bridge.
#pragma once

#include <LyncBridge/ILyncModelHandler.h>

#include <mutex>
#include <string>
#include <vector>

class FakeLyncBridge : public LyncBridge::ILyncModelHandler {
public:
    static FakeLyncBridge& instance();

    void Init() override {}
    LyncBridge::LyncContact GetContact(const std::wstring&) override { return {}; }
    std::shared_ptr<LyncBridge::LyncContactNumbers> GetContactNumber(const std::wstring&) override {
        return nullptr;
    }
    int GetContactList(std::shared_ptr<std::vector<LyncBridge::LyncContact>>) override { return 1; }
    std::wstring GetSelfContactUri() override { return L""; }
    void StartConversation(const std::vector<std::wstring>&, const std::wstring&) override {}
    void StartConversation(const std::wstring& uri, const std::wstring& text) override {
        record(L"StartConversation " + uri + L"|" + text);
    }
    void CloseConversation(const std::vector<std::wstring>&) override {}
    void CloseConversation(const std::wstring&) override {}
    void SetPresence(int) override {}
    void StartWatching(const std::wstring& uri) override { record(L"StartWatching " + uri); }
    void StopWatching(const std::wstring& uri) override { record(L"StopWatching " + uri); }
    void RegisterForPresenceEvents(std::weak_ptr<LyncBridge::PresenceObserver> observer) override;
    void RegisterForSelfpresenceEvents(std::weak_ptr<LyncBridge::SelfPresenceObserver>) override {}
    void EnqueueForPresenceWatching(const std::wstring& uri) override {
        record(L"EnqueueForPresenceWatching " + uri);
    }
    LyncBridge::LyncPresenceStateEnum::LyncPresenceState GetSelfPresence() override {
        return LyncBridge::LyncPresenceStateEnum::LyncPresenceState(0);
    }
    bool IsCustomPresenceEnabled() override { return false; }
    void SetSignOutHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    void SetShutDownHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    void SetSignInHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    bool IsSignedIn() override;

    // As the bridge does: calls every live presence observer, dropping the
    // expired ones; answers how many were called.
    int reportPresence(const std::wstring& uri,
                       FennicUnified::PresenceStateEnum::PresenceState state,
                       const std::wstring& activity);
    std::size_t observerCount();
    void setSignedIn(bool signedIn);
    std::vector<std::wstring> calls();
    void reset();

private:
    void record(const std::wstring& call);

    std::recursive_mutex mutex_;
    bool signedIn_ = false;
    std::vector<std::wstring> calls_;
    std::vector<std::weak_ptr<LyncBridge::PresenceObserver>> observers_;
};
