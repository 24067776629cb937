// The handler: each operation packs its arguments into a request, sends it
// to the dispatcher window and unpacks the answer.
#include "LyncBridge/ILyncModelHandler.h"

#include "ComRef.h"
#include "MessageOnlyWindow.h"
#include "Requests.h"
#include "Utils.h"

#include <fennic/Mutex.h>

#include <atomic>

namespace LyncBridge {

namespace {

class LyncModelHandler final : public ILyncModelHandler {
public:
    // Starts the dispatcher when it does not run yet; throws when it cannot.
    LyncModelHandler() { MessageOnlyWindow::instance(); }

    void Init() override { send(kInit, 0); }
    LyncContact GetContact(const std::wstring& uri) override {
        GetContactRequest r;
        r.uri = uri;
        send(kGetContact, &r);
        return r.contact;
    }
    std::shared_ptr<LyncContactNumbers> GetContactNumber(const std::wstring& uri) override {
        GetContactNumberRequest r;
        r.uri = uri;
        send(kGetContactNumber, &r);
        return r.numbers;
    }
    int GetContactList(std::shared_ptr<std::vector<LyncContact>> list) override {
        GetContactListRequest r;
        r.list = list;
        send(kGetContactList, &r);
        return r.result;
    }
    std::wstring GetSelfContactUri() override {
        std::wstring uri;
        send(kGetSelfContactUri, &uri);
        return uri;
    }
    void StartConversation(const std::vector<std::wstring>& uris,
                           const std::wstring& text) override {
        if (uris.empty())
            _com_issue_error(E_INVALIDARG);
        StartConversationMessage message(uris, text);
        send(kStartConversation, &message.request);
    }
    void StartConversation(const std::wstring& uri, const std::wstring& text) override {
        StartConversation(std::vector<std::wstring>{uri}, text);
    }
    void CloseConversation(const std::vector<std::wstring>& uris) override {
        send(kCloseConversation, const_cast<std::vector<std::wstring>*>(&uris));
    }
    void CloseConversation(const std::wstring& uri) override {
        std::vector<std::wstring> uris{uri};
        send(kCloseConversation, &uris);
    }
    void SetPresence(int state) override { send(kSetPresence, static_cast<LPARAM>(state)); }
    void StartWatching(const std::wstring& uri) override {
        send(kStartWatching, const_cast<std::wstring*>(&uri));
    }
    void StopWatching(const std::wstring& uri) override {
        send(kStopWatching, const_cast<std::wstring*>(&uri));
    }
    void RegisterForPresenceEvents(std::weak_ptr<PresenceObserver> observer) override {
        send(kRegisterForPresenceEvents, &observer);
    }
    void RegisterForSelfpresenceEvents(std::weak_ptr<SelfPresenceObserver> observer) override {
        send(kRegisterForSelfpresenceEvents, &observer);
    }
    void EnqueueForPresenceWatching(const std::wstring& uri) override {
        send(kEnqueueForPresenceWatching, const_cast<std::wstring*>(&uri));
    }
    // Offline when the dispatcher's work fails.
    LyncPresenceStateEnum::LyncPresenceState GetSelfPresence() override {
        int state = LyncPresenceStateEnum::Offline;
        send(kGetSelfPresence, &state);
        return static_cast<LyncPresenceStateEnum::LyncPresenceState>(state);
    }
    bool IsCustomPresenceEnabled() override {
        bool enabled = false;
        send(kIsCustomPresenceEnabled, &enabled);
        return enabled;
    }
    void SetSignOutHandler(std::weak_ptr<LyncEventObserver> observer) override {
        send(kSetSignOutHandler, &observer);
    }
    void SetShutDownHandler(std::weak_ptr<LyncEventObserver> observer) override {
        send(kSetShutDownHandler, &observer);
    }
    void SetSignInHandler(std::weak_ptr<LyncEventObserver> observer) override {
        send(kSetSignInHandler, &observer);
    }
    bool IsSignedIn() override {
        bool signedIn = false;
        send(kIsSignedIn, &signedIn);
        return signedIn;
    }

private:
    // The addresses (each with "sip:" in front unless it has it) and the text
    // of a conversation request, owned for the length of the call.
    struct StartConversationMessage {
        StartConversationMessage(const std::vector<std::wstring>& uris, const std::wstring& text) {
            request.uris = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(uris.size()));
            if (!request.uris)
                _com_issue_error(E_OUTOFMEMORY);
            for (LONG i = 0; i < static_cast<LONG>(uris.size()); ++i) {
                const std::wstring& uri = uris[static_cast<size_t>(i)];
                OwnedBstr address(hasSipPrefix(uri) ? uri : L"sip:" + uri);
                if (FAILED(SafeArrayPutElement(request.uris, &i, address.get())))
                    _com_issue_error(E_OUTOFMEMORY);
            }
            request.text = OwnedBstr(text).release();
        }
        ~StartConversationMessage() {
            if (request.uris)
                SafeArrayDestroy(request.uris);
            SysFreeString(request.text);
        }
        StartConversationRequest request;
    };

    template <class T> static void send(UINT message, T* request) {
        MessageOnlyWindow::SendRequest(message, request);
    }
    static void send(UINT message, LPARAM lParam) {
        SendMessageW(MessageOnlyWindow::handle(), message, 0, lParam);
    }
};

// The handler singleton: never destroyed, since other modules and threads
// may use it until the process ends.
std::atomic<ILyncModelHandler*> s_handler{nullptr};
fennic::Mutex s_handlerLock;

} // namespace

} // namespace LyncBridge

extern "C" LYNCBRIDGE_API LyncBridge::ILyncModelHandler* GetLyncModelHandler() {
    using namespace LyncBridge;
    if (ILyncModelHandler* handler = s_handler.load(std::memory_order_acquire))
        return handler;
    fennic::ScopedLock lock(&s_handlerLock);
    if (!s_handler.load(std::memory_order_relaxed))
        s_handler.store(new LyncModelHandler, std::memory_order_release);
    return s_handler.load(std::memory_order_relaxed);
}
