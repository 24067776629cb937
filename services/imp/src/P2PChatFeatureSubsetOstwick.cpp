// The chat subset: command dispatch to the Lync bridge, the invitation text
// forms and the names of command codes and chat states.
#include "P2PChatFeatureSubsetOstwick.h"

#include "Logging.h"

#include <FennicUnified/Services.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <pellumutils/StringUtils.h>
#include <torvicoreutils/StringUtils.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace FennicUnified {

namespace {

FennicLogger* logger() {
    static FennicLogger* l = FennicLogger_getLogger("impostwick.imp.P2PChatFeatureSubset");
    return l;
}

// A line of the subset's `member`.
#define CHAT_LOG(level, member, expr)                                                              \
    IMP_LOG(logger(), level, "P2PChatFeatureSubsetOstwick",                                        \
            "P2PChatFeatureSubsetOstwick::" member, expr)
#define CHAT_DEBUG(member, expr) CHAT_LOG(FennicLogLevel_Debug, member, expr)

constexpr std::pair<int, const char*> kCommandNames[] = {
    {0, "IMCMD_DESKTOPSHARE_INVITATION"},
    {1, "IMCMD_DESKTOPSHARE_ACCEPT"},
    {2, "IMCMD_DESKTOPSHARE_DECLINE"},
    {3, "IMCMD_DESKTOPSHARE_CANCELINVITATION"},
    {4, "IMCMD_MEETING_INVITE"},
    {5, "IMCMD_MEETING_ACCEPT"},
    {6, "IMCMD_MEETING_DECLINE"},
    {7, "IMCMD_MEETING_CANCELINVITATION"},
    {8, "CHATCMD_CONF_INVITE"},
    {10, "IMCMD_MERIDANE_HOSTINVITE_P2PAUDIO"},
    {11, "IMCMD_MERIDANE_ATTENDEEDENY_P2PAUDIO"},
    {12, "IMCMD_MERIDANE_P2PAUDIO_JOINFAIL"},
    {13, "IMCMD_MERIDANE_P2PAUDIO_STOP"},
    {14, "CHATCMD_MERIDANE_HOSTINVITE_CONFAUDIO"},
    {15, "CHATCMD_MERIDANE_ATTENDEEDENY_CONFAUDIO"},
    {17, "CHATCMD_MERIDANE_AUDIOCONF_STOP"},
    {18, "CHATCMD_MERIDANE_AUDIO_P2PTOCONFHOST_SUCCESS"},
    {19, "CHATCMD_MERIDANE_AUDIO_P2PTOCONFHOST_FAIL"},
    {20, "CHATCMD_MERIDANE_AUDIO_P2PTOCONFATTENDEE_SUCCESS"},
    {21, "CHATCMD_MERIDANE_AUDIO_P2PTOCONFATTENDEE_FAIL"},
    {22, "IMCMD_MERIDANE_HOSTINVITE_P2PVIDEO"},
    {23, "IMCMD_MERIDANE_ATTENDEEDENY_P2PVIDEO"},
    {24, "IMCMD_MERIDANE_P2PVIDEO_JOINFAIL"},
    {25, "IMCMD_MERIDANE_P2PVIDEO_STOP"},
    {26, "CHATCMD_MERIDANE_HOSTINVITE_CONFVIDEO"},
    {27, "CHATCMD_MERIDANE_ATTENDEEDENY_CONFVIDEO"},
    {28, "CHATCMD_MERIDANE_VIDEOCONF_JOINFAIL"},
    {29, "CHATCMD_MERIDANE_VIDEOCONF_STOP"},
    {30, "IMCMD_AOL_VOIP_INVITE"},
    {31, "IMCMD_AOL_VIDEO_INVITE"},
    {32, "IMCMD_PREPARE_JOIN_VOIPCONF"},
    {33, "IMCMD_AUTO_JOIN_VOIPCONF"},
    {34, "IMCMD_AOL_FILEXFER_INVITE"},
    {35, "IMCMD_AOL_FILEXFER_STOP"},
    {36, "IMCMD_AOL_FILEXFER_REQUEST_AVSCAN"},
    {37, "IMCMD_POLICY_AUTORESP_SECURE_CONFLCT"},
    {38, "IMCMD_POLICY_AUTORESP_SECURE_CONFLCT_SELF"},
    {39, "IMCMD_POLICY_AUTORESP_DOMAIN_CONFLICT"},
    {40, "IMCMD_POLICY_AUTORESP_OFF_CONFLICT"},
    {100, "IMCMD_AOL_FILEXFER_AVSCANBOT_NOVIRUS"},
    {101, "IMCMD_AOL_FILEXFER_AVSCANBOT_CANCEL"},
    {102, "IMCMD_AOL_FILEXFER_AVSCANBOT_SCAN"},
    {103, "IMCMD_AOL_FILEXFER_AVSCANBOT_VIRUS"},
    {104, "IMCMD_MERIDANE_VOICECONF_CLOSE"},
    {105, "IMCMD_FACETIME_STOP_P2PVOICEINVITE"},
    {106, "IMCMD_FACETIME_STOP_P2PVIDEOINVITE"},
    {107, "IMCMD_FACETIME_STOP_DSINVITE"},
    {108, "IMCMD_FACETIME_STOP_VOICECONFINVITE"},
    {109, "IMCMD_WORKSPACE_INVITATION"},
    {110, "IMCMD_WKSPINVITE_ACCEPTED"},
    {111, "IMCMD_WKSPINVITE_DENIED"},
    {112, "IMCMD_WKSP_MEMBER_REMOVED"},
    {113, "IMCMD_AUDIOONLY"},
    {114, "IMCMD_MULTIMEDIACONFLICT"},
    {115, "CHATCMD_MERIDANE_AUDIOCONF_REMOVEBUDDY"},
    {116, "IMCMD_AOL_VOIP_DECLINE"},
    {117, "IMCMD_AOL_VIDEO_DECLINE"},
    {118, "IMCMD_WKSP_EDIT_SPACENAME"},
    {119, "IMCMD_SCHEDULE_ZORVEXMEETING_INVITATION"},
    {121, "IMCMD_AES_REQUEST_SESSIONKEY"},
    {122, "IMCMD_AES_PKCS"},
    {123, "IMCMD_AES_REQUEST_CERT"},
    {124, "IMCMD_AES_ACK"},
    {125, "IMCMD_AES_FAILED"},
    {129, "CHATCMD_AES_TELCONF"},
    {131, "IMCMD_AES_TOKENRING_REQUEST_CERT"},
    {132, "IMCMD_AES_TOKENRING_REQUEST_SESSIONKEY"},
    {133, "IMCMD_AES_TOKENRING_PKCS"},
    {134, "IMCMD_AES_TOKENRING_ACK"},
    {140, "IMCMD_ZORVEXMEETING_INVITATE_ATTENDEES_"},
    {141, "IMCMD_LOG_FILEXFER"},
    {142, "IMCMD_CALENDAR_REMINDER"},
    {143, "IMCMD_CALENDAR_INVITEMORE"},
    {221, "IMCMD_AES_RSA_REQUEST_PUBKEY"},
    {222, "IMCMD_AES_RSA_REQUEST_SESSION_KEY"},
    {223, "IMCMD_AES_RSA_SIGNATURE"},
    {224, "IMCMD_AES_RSA_ACK"},
    {225, "IMCMD_AES_RSA_FAILED"},
    {301, "IMCMD_DND_AUTORESP_BLOCK_NOTIFICATION"},
    {302, "IMCMD_DND_AUTORESP_BLOCK_INCOMEMESSAGE"},
    {303, "IMCMD_AUDIOCONF_START"},
    {304, "IMCMD_AUDIOCONF_STOP"},
    {305, "IMCMD_DND_AUTORESP_MESSAGE"},
    {306, "IMCMD_DND_AUTORESP_INVITATION"},
    {330, "IMCMD_SCREENCAPTURE_FILES_INFO"},
    {331, "IMCMD_SCREENCAPTURE_STOP_ALL"},
    {332, "IMCMD_DESKTOPSHARE_NOT_SUPPORT"},
    {2903, "IMCMD_P2P_DESKTOP_SHARE_INVITE"},
    {2904, "IMCMD_P2P_DESKTOP_SHARE_INVITE_DECLINED"},
    {2905, "IMCMD_P2P_DESKTOP_SHARE_INVITE_REVOKED"},
    {2906, "IMCMD_P2P_DESKTOP_SHARE_REVERSE_INVITE"},
    {2907, "IMCMD_P2P_DESKTOP_SHARE_REVERSE_CONNECTION_FAILED"},
    {2908, "IMCMD_P2P_DESKTOP_SHARE_ACTIVE_SESSION"},
    {4017, "CHATCMD_ZORVEX_AUDIO_CONF_INVITE"},
    {4018, "CHATCMD_ZORVEX_AUDIO_CONF_RENAME_USER"},
    {4019, "CHATCMD_ZORVEX_AUDIO_CONF_MERGE"},
    {4020, "CHATCMD_ZORVEX_AUDIO_CONF_REMOVE_USER"},
    {4021, "CHATCMD_ZORVEX_AUDIO_CONF_REINVITE"},
    {4022, "CHATCMD_ZORVEX_AUDIO_CONF_ENDED"},
};

enum CommandCode {
    DesktopShareInvitation = 0,
    MeetingInvite = 4,
    MeetingCancelInvitation = 7,
    ScheduledMeetingInvite = 140,
    CalendarReminder = 142,
    CalendarInviteMore = 143,
};

const std::string kInviteKey = "SendMeetingInviteUsingLyncIM";

// The text between the first `open` and the first `close` of `content`,
// when both occur and `open` comes first.
bool between(const std::string& content, const std::string& open, const std::string& close,
             std::string& inner) {
    std::size_t from = content.find(open);
    std::size_t to = content.find(close);
    if (from == std::string::npos || to == std::string::npos || from >= to)
        return false;
    from += open.size();
    if (from > to)
        return false;
    inner = content.substr(from, to - from);
    return true;
}

} // namespace

namespace ChatText {

const char* commandName(int code) {
    auto found = std::find_if(std::begin(kCommandNames), std::end(kCommandNames),
                              [code](const auto& entry) { return entry.first == code; });
    return found == std::end(kCommandNames) ? "" : found->second;
}

const char* chatStateName(int state) {
    static const char* const names[] = {"Active", "Inactive", "Gone", "Composing", "Paused"};
    return state >= 0 && state < 5 ? names[state] : "";
}

bool linkInvitation(const std::string& content, std::wstring& text) {
    text.clear();
    std::size_t link = content.find("http");
    std::size_t end = content.find('<');
    if (link == std::string::npos || end == std::string::npos || link >= end)
        return false;
    text = TorviCoreUtils::toWideString("You are invited to a following meeting.\nJoinURL: " +
                                        content.substr(link, end - link));
    return true;
}

bool taggedInvitation(const std::string& content, std::wstring& text) {
    text.clear();
    std::string join, topic, start;
    if (!between(content, "<JoinURL>", "</JoinURL>", join)) {
        if (content.find("<JoinURL/>") == std::string::npos)
            return false;
        join.clear();
    }
    if (!between(content, "<MeetingTopic>", "</MeetingTopic>", topic) ||
        !between(content, "<StartTime>", "</StartTime>", start))
        return false;
    text = TorviCoreUtils::toWideString("You are invited to a following meeting: " + join +
                                        "\nMeetings topic: " + topic + "\nStart time: " + start);
    return true;
}

bool parameterInvitation(const std::string& content, std::wstring& text) {
    text.clear();
    std::wstring wide = TorviCoreUtils::toWideString(content);
    std::vector<std::wstring> fields;
    std::size_t from = 0;
    while (from <= wide.size()) {
        std::size_t to = wide.find(L'\x11', from);
        if (to == std::wstring::npos)
            to = wide.size();
        if (to > from)
            fields.push_back(wide.substr(from, to - from));
        from = to + 1;
    }
    if (fields.size() < 6) {
        CHAT_LOG(FennicLogLevel_Warning, "ParseMeetingsScheduleOnlineMeetingMessage",
                 "param size less than 6. size " << fields.size());
        return false;
    }
    text = L"You are invited to a following meeting.\nJoin: " + decodeEntities(fields[4]) +
           L"\nMeetingTopic: " + decodeEntities(fields[1]);
    return true;
}

std::wstring decodeEntities(const std::wstring& text) {
    static const std::pair<const wchar_t*, wchar_t> entities[] = {
        {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&apos;", L'\''}, {L"&amp;", L'&'},
    };
    std::wstring decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == L'&') {
            for (const auto& [entity, character] : entities) {
                std::wstring_view name(entity);
                if (text.compare(at, name.size(), name) == 0) {
                    decoded += character;
                    at += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            decoded += text[at++];
    }
    return decoded;
}

} // namespace ChatText

P2PChatFeatureSubsetOstwick::P2PChatFeatureSubsetOstwick(std::shared_ptr<ConfigService> config)
    : config_(std::move(config)) {}

P2PChatFeatureSubsetOstwick::~P2PChatFeatureSubsetOstwick() = default;

void P2PChatFeatureSubsetOstwick::SendInstantMessage(const std::string& jid, const std::string&,
                                                     const std::string&,
                                                     std::shared_ptr<UnifiedCallback>) {
    CHAT_DEBUG("SendInstantMessage", "jid: " << jid);
    CHAT_DEBUG("SendInstantMessage", "exit");
}

void P2PChatFeatureSubsetOstwick::SetKnownInstantMessageCommandCodes(
    std::shared_ptr<std::vector<int>> codes) {
    CHAT_DEBUG("SetKnownInstantMessageCommandCodes", "codes: " << (codes ? codes->size() : 0));
    CHAT_DEBUG("SetKnownInstantMessageCommandCodes", "exit");
}

void P2PChatFeatureSubsetOstwick::SetIMCommandCodesToHandleAsMessage(
    std::shared_ptr<std::vector<int>> codes) {
    CHAT_DEBUG("SetIMCommandCodesToHandleAsMessage", "codes: " << (codes ? codes->size() : 0));
    CHAT_DEBUG("SetIMCommandCodesToHandleAsMessage",
               "PresenceAdapter::SetIMCommandCodesToHandleAsMessage: exit");
}

bool P2PChatFeatureSubsetOstwick::inviteUsingLyncIM() const {
    auto value = config_->getConfigValue(TorviCoreUtils::toWideString(kInviteKey));
    if (!value)
        return false;
    // The client utilities' boolean rule, as for the other switches: a
    // policy DWORD 1 reads "1" and turns the invitations on.
    return pellumutils::toBool(pellumutils::toLowercase(value->getValueText()), false);
}

void P2PChatFeatureSubsetOstwick::SendInstantMessageCommand(const std::string& jid, int code,
                                                            const std::string& content,
                                                            const std::string&, bool,
                                                            std::shared_ptr<UnifiedCallback>) {
    CHAT_DEBUG("SendInstantMessageCommand", "jid: " << jid
                                                    << ", cmd: " << ChatText::commandName(code)
                                                    << ", cmdContent: " << content);
    LyncBridge::ILyncModelHandler* lync = GetLyncModelHandler();
    if (!lync || !lync->IsSignedIn()) {
        CHAT_LOG(FennicLogLevel_Warning, "SendInstantMessageCommand",
                 "Lync is not signed in. "
                 "Can not start conversation.");
        return;
    }
    std::wstring uri = TorviCoreUtils::toWideString(jid);
    switch (code) {
    case DesktopShareInvitation:
        if (!config_) {
            CHAT_LOG(FennicLogLevel_Error, "SendInstantMessageCommand",
                     "ConfigService is "
                     "NULL.");
            break;
        }
        CHAT_DEBUG("SendInstantMessageCommand", "IM recieved for "
                                                "uri = "
                                                    << jid);
        lync->StartConversation(uri, std::wstring());
        break;
    case MeetingInvite:
    case ScheduledMeetingInvite:
    case CalendarReminder:
    case CalendarInviteMore: {
        if (!config_) {
            CHAT_LOG(FennicLogLevel_Error, "SendInstantMessageCommand",
                     "ConfigService is "
                     "NULL.");
            break;
        }
        if (!inviteUsingLyncIM())
            break;
        std::wstring text;
        bool readable = code == MeetingInvite ? ChatText::linkInvitation(content, text)
                        : code == ScheduledMeetingInvite
                            ? ChatText::parameterInvitation(content, text)
                            : ChatText::taggedInvitation(content, text);
        // An invitation that cannot be read is not sent: the contact would
        // only get an error text.
        if (!readable) {
            CHAT_LOG(FennicLogLevel_Warning, "SendInstantMessageCommand",
                     "Invalid message "
                     "format! Nothing sent to "
                         << jid);
            break;
        }
        lync->StartConversation(uri, text);
        break;
    }
    case MeetingCancelInvitation:
        CHAT_DEBUG("SendInstantMessageCommand",
                   "Meetings cancel invite recieved for uri = " << jid);
        break;
    default:
        break;
    }
    CHAT_DEBUG("SendInstantMessageCommand", "exit");
}

void P2PChatFeatureSubsetOstwick::SendChatState(const std::string& jid, int chatState, bool isP2P) {
    CHAT_DEBUG("SendChatState",
               "jid: " << jid << ", chatStateValue: " << ChatText::chatStateName(chatState)
                       << ", isP2P: " << TorviCoreUtils::toString(isP2P));
    CHAT_DEBUG("SendChatState", "exit");
}

std::string P2PChatFeatureSubsetOstwick::GenerateXMPPId() {
    CHAT_DEBUG("GenerateXMPPId", "GenerateXMPPId.");
    return "OK";
}

} // namespace FennicUnified
