// The dispatcher's messages and the request records the handler's stubs
// send with them. A record lives on the stub's stack for the length of the
// synchronous call; the dispatcher reads its arguments and writes its result.
#pragma once

#include "LyncBridge/LyncTypes.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace LyncBridge {

enum DispatcherMessage : UINT {
    kSetPresence = WM_USER + 101,
    kGetContactList = WM_USER + 102,
    kGetContact = WM_USER + 103,
    kCloseConversation = WM_USER + 104,
    kGetContactNumber = WM_USER + 105,
    kSetSignOutHandler = WM_USER + 106,
    kSetShutDownHandler = WM_USER + 107,
    kUnused = WM_USER + 108,
    kSetSignInHandler = WM_USER + 109,
    kInit = WM_USER + 110,
    kNotifyShutDown = WM_USER + 111, // posted by the Lync model
    kNotifySignIn = WM_USER + 112,   // posted by the Lync model
    kNotifySignOut = WM_USER + 113,  // posted by the Lync model
    kIsSignedIn = WM_USER + 114,
    kStartConversation = WM_USER + 115,
    kStartWatching = WM_USER + 116,
    kStopWatching = WM_USER + 117,
    kRegisterForPresenceEvents = WM_USER + 118,
    kGetSelfPresence = WM_USER + 119,
    kIsCustomPresenceEnabled = WM_USER + 120,
    kEnqueueForPresenceWatching = WM_USER + 121,
    kGetSelfContactUri = WM_USER + 122,
    kRegisterForSelfpresenceEvents = WM_USER + 123,
};

struct GetContactRequest {
    LyncContact contact; // empty until answered
    std::wstring uri;
};

struct GetContactNumberRequest {
    std::shared_ptr<LyncContactNumbers> numbers; // null until answered
    std::wstring uri;
};

struct GetContactListRequest {
    int result = 1;
    std::shared_ptr<std::vector<LyncContact>> list;
};

// The stub owns both; the dispatcher hands the model a copy of the text.
struct StartConversationRequest {
    SAFEARRAY* uris = nullptr; // BSTR addresses, lower bound 0
    BSTR text = nullptr;
};

} // namespace LyncBridge
