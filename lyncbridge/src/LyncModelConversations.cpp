// The Lync model's conversations: opening an instant-messaging conversation
// (and sending its first text with ENTER in the window's input control), and
// ending the conversation with exactly the given participants.
#include "LyncModel.h"

#include "ModelInternals.h"

#include <algorithm>

namespace LyncBridge {

namespace {

// Reads the conversation window's handle up to ten times, a second apart,
// until it is there; null when it never is.
HWND conversationWindowHandle(OCOM::IConversationWindow* window) {
    for (int attempt = 0; window && attempt < 10; ++attempt) {
        MODEL_LOG(FennicLogLevel_Info, "StartConversation", "Getting Lync IM window handle...");
        LONG_PTR handle = 0;
        if (SUCCEEDED(window->get_Handle(&handle)) && handle)
            return reinterpret_cast<HWND>(handle);
        Sleep(1000);
    }
    return nullptr;
}

} // namespace

void LyncModel::StartConversation(SAFEARRAY* uris, BSTR text) {
    OwnedBstr ownedText;
    *ownedText.out() = text;
    const bool empty = !text || SysStringLen(text) == 0;

    OwnedSafeArray contextTypes(VT_I4, 2), contextValues(VT_VARIANT, 2);
    LONG types[] = {OCOM::AutomationContextFirstInstantMessage,
                    OCOM::AutomationContextWindowPosition};
    contextTypes.put(0, &types[0]);
    contextTypes.put(1, &types[1]);
    OwnedVariant first, position;
    first->bstrVal = OwnedBstr(empty ? std::wstring() : ownedText.text()).release();
    first->vt = VT_BSTR;
    position->vt = VT_I2;
    position->iVal = -1;
    contextValues.put(1, position.get());

    const ComRef<OCOM::IAutomation> automation = Copy(m_Automation);
    ComRef<OCOM::IConversationWindow> window;
    auto start = [&](VARIANT* firstText) {
        contextValues.put(0, firstText);
        if (!automation)
            return E_FAIL;
        return automation->StartConversation(OCOM::AutomationModalityInstantMessage, uris,
                                             contextTypes.get(), contextValues.get(), window.out());
    };

    if (empty) {
        const HRESULT hr = start(first.get());
        if (FAILED(hr)) {
            MODEL_LOG(FennicLogLevel_Info, "StartConversation", "Failed to start conversation.");
            return;
        }
        if (HWND handle = conversationWindowHandle(window.get()))
            SetForegroundWindow(handle);
        return;
    }

    // The conversation is opened without the text first, then again with it.
    OwnedVariant none;
    none->bstrVal = OwnedBstr(std::wstring()).release();
    none->vt = VT_BSTR;
    start(none.get());
    window.reset();
    if (FAILED(start(first.get()))) {
        MODEL_LOG(FennicLogLevel_Info, "StartConversation", "Failed to start conversation.");
        return;
    }
    MODEL_LOG(FennicLogLevel_Info, "StartConversation", "Conversation started. Sending ENTER...");
    HWND handle = conversationWindowHandle(window.get());
    if (!handle) {
        MODEL_LOG(FennicLogLevel_Error, "StartConversation", "Faild to get handle hwnd");
        return;
    }
    SetForegroundWindow(handle);
    HWND panel = FindWindowExW(handle, nullptr, L"DirectUIHWND", nullptr);
    if (!panel) {
        MODEL_LOG(FennicLogLevel_Error, "StartConversation", "Faild to get handle panel_hwnd");
        return;
    }
    HWND input = FindWindowExW(panel, nullptr, L"Internet Explorer_Server", nullptr);
    if (!input) {
        MODEL_LOG(FennicLogLevel_Error, "StartConversation", "Faild to get handle im_hwnd");
        return;
    }
    SendMessageW(input, WM_CHAR, 13, 0);
}

void LyncModel::CloseConversation(const std::vector<std::wstring>& given) {
    const std::vector<std::wstring> uris = given;
    const size_t n = uris.size();
    MODEL_LOG(FennicLogLevel_Info, "CloseConversation", "Closing conversation window for...");
    const ComRef<OCOM::IConversationManager> manager = Copy(m_ConversationManager);
    ComRef<OCOM::IConversationCollection> conversations;
    if (!manager || FAILED(manager->get_Conversations(conversations.out())) || !conversations) {
        MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                  "Error getting conversation collection for.");
        return;
    }
    ComRef<IUnknown> unknown;
    if (FAILED(conversations->get__NewEnum(unknown.out())) || !unknown) {
        MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                  "Error getting enumerator for conversation collection.");
        return;
    }
    const ComRef<IEnumVARIANT> conversationEnum = unknown.query<IEnumVARIANT>();
    if (!conversationEnum) {
        MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                  "Error querying conversation collection IUnknown enumerator for IEnumVRIANT.");
        return;
    }
    for (;;) {
        OwnedVariant item;
        ULONG fetched = 0;
        if (conversationEnum->Next(1, item.get(), &fetched) != S_OK)
            return;
        const auto conversation = elementAs<OCOM::IConversation>(*item.get());
        if (!conversation) {
            MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                      "Querying enumVariant for IConverstaion interface failed for.");
            continue;
        }
        LONG state = -1;
        if (FAILED(conversation->get_State(&state)) || state != OCOM::ucConversationActive)
            continue;
        ComRef<OCOM::IParticipantCollection> participants;
        if (FAILED(conversation->get_Participants(participants.out())) || !participants) {
            MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                      "Error getting participant collection for.");
            continue;
        }
        LONG count = 0;
        if (FAILED(participants->get_Count(&count)) ||
            (size_t(count) != n && size_t(count) != n + 1))
            continue;
        ComRef<IUnknown> participantsUnknown;
        if (FAILED(participants->get__NewEnum(participantsUnknown.out())) || !participantsUnknown) {
            MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                      "Error getting enumerator for participant collection for.");
            continue;
        }
        const ComRef<IEnumVARIANT> participantEnum = participantsUnknown.query<IEnumVARIANT>();
        if (!participantEnum) {
            MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                      "Error getting enumeration for conversation participants.");
            continue;
        }
        size_t matches = 0;
        for (;;) {
            OwnedVariant participantItem;
            if (participantEnum->Next(1, participantItem.get(), &fetched) != S_OK)
                break;
            const auto participant = elementAs<OCOM::IParticipant>(*participantItem.get());
            if (!participant) {
                MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
                          "Querying enumVariant for IParticipant interface failed.");
                continue;
            }
            ComRef<OCOM::IContact> contact;
            OwnedBstr address;
            if (FAILED(participant->get_Contact(contact.out())) || !contact ||
                FAILED(contact->get_Uri(address.out())))
                continue;
            if (std::find(uris.begin(), uris.end(), address.text()) == uris.end())
                continue;
            if (++matches == n) {
                conversation->End();
                return;
            }
        }
    }
}

} // namespace LyncBridge
