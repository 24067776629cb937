// Call and meeting requests from a second start of the main program: the
// listed contacts are called, put in a conference or invited to an instant
// meeting.
#include "ContactResolution.h"
#include "LyncLifecycleManager.h"
#include "OstwickPlugin.h"
#include "PluginLog.h"
#include "ResourceIds.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <addinkit/QwilLocalizationHelper.h>
#include <pellum/PluginModule.h>
#include <pellumutils/StringUtils.h>

namespace {

FennicLogger* const s_requestLogger = FennicLogger_getLogger("OstwickPlugin");
const char kRequestSource[] = "src\\OstwickPlugin";

#define REQUEST_LOG(level, function, text)                                                         \
    PLUGIN_LOG(s_requestLogger, level, kRequestSource, function, text)

BSTR messageText(UINT id, const std::wstring& value = std::wstring()) {
    std::wstring text =
        QwilLocalizationHelper::GetLocalizedCString(pellum::moduleHandle(), id, value);
    return SysAllocString(text.c_str());
}

} // namespace

using namespace ostwick_resolution;

void OstwickPlugin::onCommandLineInputCall(std::wstring input) {
    const char function[] = "OstwickPlugin::onCommandLineInputCall";
    REQUEST_LOG(FennicLogLevel_Info, function, "onCommandLineInput event fired");
    LyncBridge::ILyncModelHandler* bridge = lyncBridge();
    if (!bridge || !bridge->IsSignedIn()) {
        REQUEST_LOG(FennicLogLevel_Debug, function,
                    "Lync is not signed in. Can not close conversation.");
        return;
    }
    std::vector<std::string> items = split(input, ',');
    refreshCallDefaultNumber();
    REQUEST_LOG(FennicLogLevel_Info, function, "Right-clicked contacts:");
    for (const auto& item : items)
        REQUEST_LOG(FennicLogLevel_Info, function, "contact: " << item);
    if (items.empty())
        return;

    if (items.size() == 1) {
        callCommandLineContact(*bridge, items.front());
        return;
    }
    REQUEST_LOG(FennicLogLevel_Info, function, "Multiple contact right-clicked");
    bridge->CloseConversation(toWideList(items));
    startConferenceOf(std::move(items), kCommandLineConference);
}

void OstwickPlugin::callCommandLineContact(LyncBridge::ILyncModelHandler& bridge,
                                           std::string item) {
    // Split out of the request: its lines keep the request's name.
    const char function[] = "OstwickPlugin::onCommandLineInputCall";
    REQUEST_LOG(FennicLogLevel_Info, function, "One contact right-clicked");
    REQUEST_LOG(FennicLogLevel_Info, function, "Closing Lync conversation window. User: " << item);
    bridge.CloseConversation(pellumutils::toWideString(item));
    normalizeContact(item);
    if (isPhoneNumber(item)) {
        REQUEST_LOG(FennicLogLevel_Info, function, "Calling phone number only contact: " << item);
        placeCall(item);
        return;
    }
    SingleContactOutcome outcome = resolveSingleContact(item, kCommandLineContact, [&] {
        auto contacts = serviceFactory
                            ? serviceFactory->getServiceByType<FennicUnified::ContactService>()
                            : nullptr;
        return contacts ? contacts->findContact(item) : nullptr;
    });
    if (outcome.numberFound)
        return;
    // The name that the source asked last has for the contact: the contact
    // service's (no window when it does not know the contact), else Lync's.
    if (!callDefaultNumber)
        createNoPhoneMessageBox(contactInformation(outcome.lync.information, kDisplayNameKey));
    else if (outcome.service)
        createNoPhoneMessageBox(pellumutils::toWideString(outcome.service->getDisplayName()));
}

void OstwickPlugin::onCommandLineInputMeeting(std::wstring input) {
    const char function[] = "OstwickPlugin::onCommandLineInputMeeting";
    REQUEST_LOG(FennicLogLevel_Debug, function, "Meetings command line recived...");
    std::vector<std::string> items = split(input, ',');
    LyncBridge::ILyncModelHandler* bridge = lyncBridge();
    if (!bridge || !bridge->IsSignedIn()) {
        REQUEST_LOG(FennicLogLevel_Debug, function,
                    "Lync is not signed in. I can not close conversation...");
        return;
    }
    bridge->CloseConversation(toWideList(items));
    auto meeting = serviceFactory
                       ? serviceFactory->getServiceByType<FennicUnified::MeetingService>()
                       : nullptr;
    if (!meeting)
        return;
    REQUEST_LOG(FennicLogLevel_Debug, function,
                "Meeting service successfully obtained...starting an instant meeting");
    using namespace ostwick_resources;
    if (meeting->isMeetingInProgress()) {
        showMeetingNotification(messageText(kTextWarning), messageText(kTextMeetingNotAvailable),
                                messageText(kTextAnotherMeeting));
        return;
    }
    if (!meeting->hasMeetingAccount()) {
        const wchar_t* application = pluginHost ? pluginHost->getApplicationName() : nullptr;
        showMeetingNotification(
            messageText(kTextError), messageText(kTextNoMeetingAccount),
            messageText(kTextSetUpMeetingAccount, application ? application : L""));
        return;
    }
    for (const auto& item : items) {
        auto presence = serviceFactory->getServiceByType<FennicUnified::PresenceService>();
        auto contacts = serviceFactory->getServiceByType<FennicUnified::ContactService>();
        if (!presence || !contacts) {
            REQUEST_LOG(FennicLogLevel_Debug, function,
                        "Presence or contact services cant be reached for some reason!");
            continue;
        }
        if (auto contact = contacts->findContact(item))
            presence->watchContact(contact, true);
        else
            REQUEST_LOG(FennicLogLevel_Debug, function, "Find existing contatct returned NULL");
    }
    meeting->startInstantMeeting("LyncMeeting", std::make_shared<std::vector<std::string>>(items));
}
