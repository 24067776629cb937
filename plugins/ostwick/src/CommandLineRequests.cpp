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

    auto contacts = serviceFactory
                        ? serviceFactory->getServiceByType<FennicUnified::ContactService>()
                        : nullptr;

    if (items.size() == 1) {
        std::string item = items.front();
        REQUEST_LOG(FennicLogLevel_Info, function, "One contact right-clicked");
        REQUEST_LOG(FennicLogLevel_Info, function,
                    "Closing Lync conversation window. User: " << item);
        bridge->CloseConversation(pellumutils::toWideString(item));
        normalizeContact(item);
        if (isPhoneNumber(item)) {
            REQUEST_LOG(FennicLogLevel_Info, function,
                        "Calling phone number only contact: " << item);
            placeCall(item);
            return;
        }
        if (callDefaultNumber) {
            REQUEST_LOG(FennicLogLevel_Debug, function,
                        "Getting the info about the contact from Lync");
            LyncBridge::LyncContact contact = bridge->GetContact(pellumutils::toWideString(item));
            if (numberCount(contact) >= 1) {
                std::string number = firstNumber(contact);
                REQUEST_LOG(FennicLogLevel_Debug, function,
                            "Getting phone: " << number
                                              << " directly from Lync and starting a call");
                placeCall(number);
                return;
            }
            REQUEST_LOG(FennicLogLevel_Debug, function,
                        "Getting the info about the contact from contact services");
            auto serviceContact = contacts ? contacts->findContact(item) : nullptr;
            if (serviceContact && !serviceContact->getPhoneNumber().empty()) {
                std::string number = serviceContact->getPhoneNumber();
                REQUEST_LOG(FennicLogLevel_Debug, function,
                            "Contact found. Calling the contact " << item << " with phone "
                                                                  << number);
                placeCall(number);
                return;
            }
            REQUEST_LOG(FennicLogLevel_Info, function,
                        "No numbers found for right clicked contact " << item);
            if (serviceContact)
                createNoPhoneMessageBox(
                    pellumutils::toWideString(serviceContact->getDisplayName()));
            return;
        }
        REQUEST_LOG(FennicLogLevel_Info, function, "Processing Lync contact: " << item);
        LyncBridge::LyncContact contact = bridge->GetContact(pellumutils::toWideString(item));
        auto texts = contactTexts(contact);
        size_t count = numberCount(contact);
        if (count == 0) {
            REQUEST_LOG(FennicLogLevel_Info, function,
                        "No numbers found for right clicked contact " << item);
            createNoPhoneMessageBox(contactInformation(contact.information, kDisplayNameKey));
        } else if (count == 1) {
            std::string number = firstNumber(contact);
            REQUEST_LOG(FennicLogLevel_Info, function,
                        "One number found for right clicked contact"
                            << item << ". Making a call with number" << number);
            placeCall(number);
        } else {
            REQUEST_LOG(FennicLogLevel_Info, function,
                        "Multiple phone numbers found for right clicked contact " << item);
            CategoryNumbers numbers = categoryNumbers(contact);
            REQUEST_LOG(FennicLogLevel_Info, function,
                        "Multiple phone numbers list for right clicked contact " << item << ":");
            logCategoryNumbers(function, numbers);
            showUI(numbers.work, numbers.home, numbers.mobile, numbers.other, false, texts);
        }
        return;
    }

    REQUEST_LOG(FennicLogLevel_Info, function, "Multiple contact right-clicked");
    bridge->CloseConversation(toWideList(items));
    startConferenceOf(std::move(items), kCommandLineConference);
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
