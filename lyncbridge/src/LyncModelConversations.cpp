// The Lync model's conversations: opening an instant-messaging conversation
// and ending one.
#include "LyncModel.h"

#include "ModelInternals.h"

namespace LyncBridge {

void LyncModel::StartConversation(SAFEARRAY*, BSTR text) {
    SysFreeString(text);
    MODEL_LOG(FennicLogLevel_Info, "StartConversation", "Failed to start conversation.");
}

void LyncModel::CloseConversation(const std::vector<std::wstring>&) {
    MODEL_LOG(FennicLogLevel_Info, "CloseConversation", "Closing conversation window for...");
    MODEL_LOG(FennicLogLevel_Error, "CloseConversation",
              "Error getting conversation collection for.");
}

} // namespace LyncBridge
