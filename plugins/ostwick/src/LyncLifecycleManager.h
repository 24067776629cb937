// LyncLifecycleManager: adds the user's Lync contacts to the client's contact
// service as recent contacts when Lync signs in. It registers a sign-in
// observer with the Lync bridge at the client's sign-in, moves each
// notification to the user interface thread and there copies the contact
// list (bare phone numbers left out). A pass that got the whole list lets
// the observer go; a failed one is repeated at the next Lync sign-in.
#pragma once

#include <LyncBridge/ILyncModelHandler.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace FennicUnified {
class ServiceFactory;
}

class LyncLifecycleManager : public std::enable_shared_from_this<LyncLifecycleManager> {
public:
    // `bridge` null: the process's bridge (GetLyncModelHandler).
    explicit LyncLifecycleManager(LyncBridge::ILyncModelHandler* bridge = nullptr);

    // Borrowed; set by the plugin's initPlugin.
    void setServiceFactory(FennicUnified::ServiceFactory* factory) { serviceFactory = factory; }

    // Registers the sign-in observer, unless one is still held. The bridge
    // calls it at every Lync sign-in, and at once when Lync is signed in.
    void InitSigninListener();
    // The observer's body, on the bridge's dispatcher thread: hands
    // AddRecents to the user interface thread.
    void SigninHandler();
    // On the user interface thread: the contact list into the recents.
    void AddRecents();
    // Lets the observer go (the function object holds the manager, so a
    // manager still listening would otherwise outlive its plugin).
    void ResetSigninListener() { signinHandler.reset(); }
    bool isListening() const { return signinHandler != nullptr; }

private:
    LyncBridge::ILyncModelHandler* bridge() const;

    LyncBridge::ILyncModelHandler* bridge_;
    FennicUnified::ServiceFactory* serviceFactory = nullptr;
    std::shared_ptr<std::function<void()>> signinHandler;
};

// The text under `key` in a contact's information map, or the empty text.
// Key -1 holds the contact's address without its "sip:".
std::wstring contactInformation(const std::map<int, std::wstring>& information, int key);
// A copy of the contact's (type, number) pairs; empty when it has none.
LyncBridge::LyncContactNumbers contactNumbers(const LyncBridge::LyncContact& contact);
