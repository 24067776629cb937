// A stand-in for the Lync bridge: a contact list, a signed-in flag and the
// sign-in observers, held weakly and called at registration while signed in,
// as the bridge does.
#pragma once

#include <LyncBridge/ILyncModelHandler.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace people_test {

class FakeLyncHandler : public LyncBridge::ILyncModelHandler {
public:
    using Contacts = std::vector<LyncBridge::LyncContact>;

    // A contact with address, display name, e-mail and numbers (type, text).
    static LyncBridge::LyncContact
    contact(const std::wstring& uri, const std::wstring& displayName = L"",
            const std::wstring& email = L"",
            std::vector<std::pair<LyncInfoType, std::wstring>> numbers = {}) {
        LyncBridge::LyncContact c;
        c.information[LyncInfoType_Uri] = uri;
        if (!displayName.empty())
            c.information[LyncInfoType_DisplayName] = displayName;
        if (!email.empty())
            c.information[LyncInfoType_EmailAddress] = email;
        c.numbers = std::make_shared<LyncBridge::LyncContactNumbers>(std::move(numbers));
        return c;
    }

    void setContacts(Contacts list, int result = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        contacts_ = std::move(list);
        listResult_ = result;
    }

    // Signs in and calls every live sign-in observer; expired ones are dropped.
    void signIn() {
        std::vector<std::weak_ptr<LyncBridge::LyncEventObserver>> observers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signedIn_ = true;
            observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                            [](const auto& o) { return o.expired(); }),
                             observers_.end());
            observers = observers_;
        }
        for (const auto& weak : observers)
            if (auto observer = weak.lock())
                (*observer)();
    }
    void signOut() {
        std::lock_guard<std::mutex> lock(mutex_);
        signedIn_ = false;
    }

    int registrations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_;
    }
    size_t liveObservers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count_if(observers_.begin(), observers_.end(),
                             [](const auto& o) { return !o.expired(); });
    }
    int listReads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return listReads_;
    }

    void SetSignInHandler(std::weak_ptr<LyncBridge::LyncEventObserver> observer) override {
        bool callNow;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++registrations_;
            observers_.push_back(observer);
            callNow = signedIn_;
        }
        if (callNow)
            if (auto locked = observer.lock())
                (*locked)();
    }
    int GetContactList(std::shared_ptr<std::vector<LyncBridge::LyncContact>> list) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++listReads_;
        list->insert(list->end(), contacts_.begin(), contacts_.end());
        return listResult_;
    }
    bool IsSignedIn() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return signedIn_;
    }

    // Not used by the record source.
    void Init() override {}
    LyncBridge::LyncContact GetContact(const std::wstring&) override { return {}; }
    std::shared_ptr<LyncBridge::LyncContactNumbers> GetContactNumber(const std::wstring&) override {
        return nullptr;
    }
    std::wstring GetSelfContactUri() override { return L""; }
    void StartConversation(const std::vector<std::wstring>&, const std::wstring&) override {}
    void StartConversation(const std::wstring&, const std::wstring&) override {}
    void CloseConversation(const std::vector<std::wstring>&) override {}
    void CloseConversation(const std::wstring&) override {}
    void SetPresence(int) override {}
    void StartWatching(const std::wstring&) override {}
    void StopWatching(const std::wstring&) override {}
    void RegisterForPresenceEvents(std::weak_ptr<LyncBridge::PresenceObserver>) override {}
    void RegisterForSelfpresenceEvents(std::weak_ptr<LyncBridge::SelfPresenceObserver>) override {}
    void EnqueueForPresenceWatching(const std::wstring&) override {}
    LyncBridge::LyncPresenceStateEnum::LyncPresenceState GetSelfPresence() override {
        return LyncBridge::LyncPresenceStateEnum::Unknown;
    }
    bool IsCustomPresenceEnabled() override { return false; }
    void SetSignOutHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    void SetShutDownHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}

private:
    std::mutex mutex_;
    Contacts contacts_;
    int listResult_ = 0;
    bool signedIn_ = false;
    int registrations_ = 0;
    int listReads_ = 0;
    std::vector<std::weak_ptr<LyncBridge::LyncEventObserver>> observers_;
};

} // namespace people_test
