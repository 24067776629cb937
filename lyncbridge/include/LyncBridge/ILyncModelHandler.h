// LyncBridge/ILyncModelHandler.h - the one way into the Lync client.
//
// GetLyncModelHandler returns the process-wide handler. Each operation is
// carried out on the bridge's dispatcher thread, one at a time, and the
// caller waits for it; an operation called from that thread (for instance
// from a sign-in observer) runs at once, nested. The handler is never freed
// and is never held by a shared pointer.
//
// Observers are handed over as std::weak_ptr: the registering side keeps the
// owning std::shared_ptr for as long as it wants to be called, and the
// bridge drops an observer whose owner let it go.
#ifndef LYNCBRIDGE_ILYNCMODELHANDLER_H
#define LYNCBRIDGE_ILYNCMODELHANDLER_H

#include "LyncBridge/LyncTypes.h"

#include <memory>
#include <string>
#include <vector>

#define LYNCBRIDGE_API __attribute__((visibility("default")))

namespace LyncBridge {

// The operations in the order of their slots.
struct ILyncModelHandler {
    // Starts watching for the Lync client; the model initialises itself once
    // Lync is up.
    virtual void Init() = 0;
    // An empty contact (no information, null numbers) on failure.
    virtual LyncContact GetContact(const std::wstring& uri) = 0;
    // Null on failure.
    virtual std::shared_ptr<LyncContactNumbers> GetContactNumber(const std::wstring& uri) = 0;
    // Appends every contact of the user's groups; 0 on success, otherwise a
    // failure code, and the vector is then not to be used.
    virtual int GetContactList(std::shared_ptr<std::vector<LyncContact>> list) = 0;
    virtual std::wstring GetSelfContactUri() = 0;
    // Opens an instant-messaging conversation and sends `text` when it is not
    // empty. An empty list throws _com_error(E_INVALIDARG).
    virtual void StartConversation(const std::vector<std::wstring>& uris,
                                   const std::wstring& text) = 0;
    virtual void StartConversation(const std::wstring& uri, const std::wstring& text) = 0;
    // Ends the conversation whose participants are exactly these (and the user).
    virtual void CloseConversation(const std::vector<std::wstring>& uris) = 0;
    virtual void CloseConversation(const std::wstring& uri) = 0;
    // A LyncPresenceState value.
    virtual void SetPresence(int state) = 0;
    virtual void StartWatching(const std::wstring& uri) = 0;
    virtual void StopWatching(const std::wstring& uri) = 0;
    virtual void RegisterForPresenceEvents(std::weak_ptr<PresenceObserver> observer) = 0;
    virtual void RegisterForSelfpresenceEvents(std::weak_ptr<SelfPresenceObserver> observer) = 0;
    // Watched at the next sign-in.
    virtual void EnqueueForPresenceWatching(const std::wstring& uri) = 0;
    virtual LyncPresenceStateEnum::LyncPresenceState GetSelfPresence() = 0;
    virtual bool IsCustomPresenceEnabled() = 0;
    virtual void SetSignOutHandler(std::weak_ptr<LyncEventObserver> observer) = 0;
    virtual void SetShutDownHandler(std::weak_ptr<LyncEventObserver> observer) = 0;
    // Called at once, before this returns, when Lync is signed in.
    virtual void SetSignInHandler(std::weak_ptr<LyncEventObserver> observer) = 0;
    virtual bool IsSignedIn() = 0;

protected:
    ~ILyncModelHandler() = default;
};

} // namespace LyncBridge

// The process-wide handler, created (with its dispatcher thread) on the first
// call. Throws when the dispatcher cannot be started; a later call tries again.
extern "C" LYNCBRIDGE_API LyncBridge::ILyncModelHandler* GetLyncModelHandler();

#endif // LYNCBRIDGE_ILYNCMODELHANDLER_H
