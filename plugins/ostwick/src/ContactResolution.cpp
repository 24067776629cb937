// Contact resolution and call placing: addresses become calls, the
// multiple-numbers or no-number window, or a conference; the windows'
// creation and the meeting notification.
#include "ContactResolution.h"

#include "Dialogs.h"
#include "LyncLifecycleManager.h"
#include "OstwickPlugin.h"
#include "PluginLog.h"
#include "ResourceIds.h"
#include "SingleContactRule.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <addinkit/TelephonyUtils.h>
#include <pellum/PluginModule.h>
#include <pellumutils/StringUtils.h>

#include <windows.h>

#include <new>
#include <regex>

namespace {

FennicLogger* const s_resolutionLogger = FennicLogger_getLogger("OstwickPlugin");
const char kResolutionSource[] = "src\\OstwickPlugin";

#define RESOLUTION_LOG(level, function, text)                                                      \
    PLUGIN_LOG(s_resolutionLogger, level, kResolutionSource, function, text)
// A resolver's line, written in its caller's place: under the operation of
// the path (its rules' function) and the line that called the resolver.
#define RESOLVER_LOG(level, line, rules, text)                                                     \
    PLUGIN_LOG_AT(s_resolutionLogger, level, kResolutionSource, line, (rules).function, text)

// A contact's numbers are logged alike for the command line and a drop.
const char kRightClickedOneNumber[] =
    "One number found for right clicked contact%s. Making a call with number%s";
const char kRightClickedManyNumbers[] = "Multiple phone numbers found for right clicked contact %s";
const char kRightClickedNumbersList[] = "Multiple phone numbers list for right clicked contact %s:";

} // namespace

namespace ostwick_resolution {

CategoryNumbers categoryNumbers(const LyncBridge::LyncContact& contact) {
    CategoryNumbers numbers;
    for (const auto& [type, number] : contactNumbers(contact)) {
        switch (type) {
        case LyncInfoType_WorkPhone:
            numbers.work = pellumutils::toString(number);
            break;
        case LyncInfoType_HomePhone:
            numbers.home = pellumutils::toString(number);
            break;
        case LyncInfoType_MobilePhone:
            numbers.mobile = pellumutils::toString(number);
            break;
        case LyncInfoType_OtherPhone:
            numbers.other = pellumutils::toString(number);
            break;
        default:
            break;
        }
    }
    return numbers;
}

std::shared_ptr<std::vector<std::string>> contactTexts(const LyncBridge::LyncContact& contact) {
    return std::make_shared<std::vector<std::string>>(std::vector<std::string>{
        pellumutils::toString(contactInformation(contact.information, kDisplayNameKey)),
        pellumutils::toString(contactInformation(contact.information, kEmailKey))});
}

size_t numberCount(const LyncBridge::LyncContact& contact) {
    return contact.numbers ? contact.numbers->size() : 0;
}

std::string firstNumber(const LyncBridge::LyncContact& contact) {
    return numberCount(contact) ? pellumutils::toString(contact.numbers->front().second)
                                : std::string();
}

std::string leadingDigits(const std::string& jid) {
    std::smatch match;
    static const std::regex pattern("(^\\d+)@.+", std::regex::ECMAScript);
    return std::regex_search(jid, match, pattern) ? match[1].str() : std::string();
}

} // namespace ostwick_resolution

using namespace ostwick_resolution;

LyncBridge::ILyncModelHandler* OstwickPlugin::lyncBridge() const {
    return lyncBridge_ ? lyncBridge_ : GetLyncModelHandler();
}

void OstwickPlugin::refreshCallDefaultNumber() {
    auto config =
        serviceFactory ? serviceFactory->getServiceByType<FennicUnified::ConfigService>() : nullptr;
    if (!config)
        return;
    auto value = config->getConfigValue(L"CallDefaultNumber");
    callDefaultNumber =
        value && pellumutils::toBool(pellumutils::toLowercase(value->getValueText()), false);
}

void OstwickPlugin::placeCall(const std::string& number) {
    if (!serviceFactory || !serviceFactory->getServiceByType<FennicUnified::TelephonyService>())
        return;
    bool withVideo = addinkit::TelephonyUtils::getStartCallWithVideo(serviceFactory);
    if (auto telephony = serviceFactory->getServiceByType<FennicUnified::TelephonyService>())
        telephony->startCall(number, withVideo);
}

void OstwickPlugin::startConferenceCall(
    std::shared_ptr<std::vector<std::string>> numbers,
    std::shared_ptr<std::vector<std::shared_ptr<FennicUnified::Contact>>> contacts) {
    if (!serviceFactory || !serviceFactory->getServiceByType<FennicUnified::TelephonyService>())
        return;
    bool withVideo = addinkit::TelephonyUtils::getStartCallWithVideo(serviceFactory);
    if (auto telephony = serviceFactory->getServiceByType<FennicUnified::TelephonyService>())
        telephony->startConference(numbers, contacts, withVideo);
}

void OstwickPlugin::bringMainWindowToFront() {
    const wchar_t* application = pluginHost ? pluginHost->getApplicationName() : nullptr;
    HWND main = FindWindowW(L"qwil_manager1", application ? application : L"");
    if (!main)
        return;
    DWORD foregroundThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    DWORD thisThread = GetCurrentThreadId();
    AttachThreadInput(foregroundThread, thisThread, TRUE);
    ShowWindow(main, SW_SHOW);
    SetForegroundWindow(main);
    SetFocus(main);
    AttachThreadInput(foregroundThread, thisThread, FALSE);
}

void OstwickPlugin::showUI(const std::string& work, const std::string& home,
                           const std::string& mobile, const std::string& other, bool hideLabels,
                           std::shared_ptr<std::vector<std::string>> texts) {
    const char function[] = "OstwickPlugin::showUI";
    if (multiplePhonesDialogShown) {
        RESOLUTION_LOG(FennicLogLevel_Info, function,
                       "Multiple phone numbers dialog already created. Abort creation of another "
                       "one.");
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function,
                   "Showing multiple phone number resolving window.");
    // An object left from a window that could not be created goes first.
    delete multiplePhonesDialog;
    multiplePhonesDialog = new (std::nothrow)
        OstwickMultiplePhonesDialog(work, home, mobile, other, hideLabels, texts);
    if (!multiplePhonesDialog) {
        RESOLUTION_LOG(FennicLogLevel_Error, function,
                       "Failed to create MutliplePhonesDialogClass.");
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function,
                   "Successfully generated MultiplePhonesDialogClass object.");
    multiplePhonesDialog->setHost(pluginHost);
    multiplePhonesDialog->setServiceFactory(serviceFactory);
    multiplePhonesDialog->Create(pellum::moduleHandle(), ostwick_resources::kMultiplePhonesLayout);
    if (!multiplePhonesDialog->IsWindow()) {
        RESOLUTION_LOG(FennicLogLevel_Error, function,
                       "Multiple phone number resolving window failed to create.");
        delete multiplePhonesDialog;
        multiplePhonesDialog = nullptr;
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function,
                   "Multiple phone number resolving window created succesfully, show and update.");
    bringMainWindowToFront();
    multiplePhonesDialog->ShowWindow(SW_SHOW);
    multiplePhonesDialog->BringWindowToTop();
    multiplePhonesDialogShown = true;
}

void OstwickPlugin::createNoPhoneMessageBox(std::wstring name) {
    const char function[] = "OstwickPlugin::createNoPhoneMessageBox";
    if (noPhoneDialogShown) {
        RESOLUTION_LOG(FennicLogLevel_Info, function,
                       "'No Phone' dialog already created. Abort creation of another one.");
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function, "Showing Ostwick 'No Phone' Dialog.");
    delete noPhoneDialog;
    noPhoneDialog = new (std::nothrow) NoPhoneDialog(std::move(name));
    if (!noPhoneDialog)
        return;
    RESOLUTION_LOG(FennicLogLevel_Info, function,
                   "Successfully generated Ostwick 'No Phone' Dialog object.");
    noPhoneDialog->InjectDependencies(pluginHost);
    noPhoneDialog->Create(pellum::moduleHandle(), ostwick_resources::kNoPhoneLayout);
    if (!noPhoneDialog->IsWindow()) {
        RESOLUTION_LOG(FennicLogLevel(2), function, "Ostwick 'No Phone' Dialog failed to create.");
        delete noPhoneDialog;
        noPhoneDialog = nullptr;
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function,
                   "Ostwick 'No Phone' Dialog created succesfully, show and update.");
    noPhoneDialog->BringWindowToTop();
    noPhoneDialog->ShowWindow(SW_SHOW);
    noPhoneDialog->BringWindowToTop();
    noPhoneDialogShown = true;
}

void OstwickPlugin::createAboutBox() {
    const char function[] = "OstwickPlugin::createAboutBox";
    if (aboutDialogShown) {
        RESOLUTION_LOG(FennicLogLevel_Info, function,
                       "About dialog already created. Abort creation of another one.");
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function, "Showing Ostwick About Dialog.");
    delete aboutDialog;
    aboutDialog = new (std::nothrow) AboutDialog(pluginHost, this);
    if (!aboutDialog) {
        RESOLUTION_LOG(FennicLogLevel(2), function,
                       "Failed to create Ostwick About Dialog object.");
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function,
                   "Successfully generated Ostwick About Dialog object.");
    aboutDialog->Create(pellum::moduleHandle(), ostwick_resources::kAboutLayout);
    if (!aboutDialog->IsWindow()) {
        RESOLUTION_LOG(FennicLogLevel(2), function, "Ostwick About Dialog failed to create.");
        delete aboutDialog;
        aboutDialog = nullptr;
        return;
    }
    RESOLUTION_LOG(FennicLogLevel_Info, function,
                   "Ostwick About Dialog created succesfully, show and update.");
    aboutDialog->ShowWindow(SW_SHOW);
    aboutDialogShown = true;
}

void OstwickPlugin::showMeetingNotification(BSTR title, BSTR message, BSTR detail) {
    IPellumNotifications* notifications = nullptr;
    if (pluginHost &&
        SUCCEEDED(pluginHost->QueryInterface(__uuidof(IPellumNotifications),
                                             reinterpret_cast<void**>(&notifications))) &&
        notifications) {
        // The user is told why no meeting starts: the message with its detail.
        std::wstring text = message ? message : L"";
        if (detail && *detail)
            text += std::wstring(L" ") + detail;
        BSTR body = SysAllocString(text.c_str());
        notifications->showNotification(title, body);
        SysFreeString(body);
        notifications->Release();
    }
    SysFreeString(title);
    SysFreeString(message);
    SysFreeString(detail);
}

void OstwickPlugin::processSingleUri(std::string address) {
    const char function[] = "OstwickPlugin::processSingleUri";
    RESOLUTION_LOG(FennicLogLevel_Info, function, "Process single Uri dropped");
    if (isPhoneNumber(address)) {
        RESOLUTION_LOG(FennicLogLevel_Debug, function,
                       "Phone only contact found. Calling number: " << address);
        placeCall(address);
        return;
    }
    if (isNumericJid(address)) {
        std::string number = leadingDigits(address);
        RESOLUTION_LOG(FennicLogLevel_Debug, function,
                       "Phone number form JID found. Calling number: " << number);
        placeCall(number);
        return;
    }
    // The contact service is asked first: it may create the contact.
    auto contacts = serviceFactory
                        ? serviceFactory->getServiceByType<FennicUnified::ContactService>()
                        : nullptr;
    auto jidContact = contacts ? contacts->findOrCreateContact(address) : nullptr;
    auto serviceContact = contacts ? contacts->findContact(address) : nullptr;
    if (resolveSingleContact(address, kDroppedContact, [&] { return serviceContact; }).numberFound)
        return;
    if (!jidContact) {
        RESOLUTION_LOG(FennicLogLevel_Error, function,
                       "Failed to find/create Ostwick contact for JID lookup");
        return;
    }
    performOstwickJIDLookUp(address, jidContact);
}

void OstwickPlugin::performOstwickJIDLookUp(std::string address,
                                            std::shared_ptr<FennicUnified::Contact> contact) {
    if (!contact)
        return;
    std::string jid = contact->getJid();
    SingleContactOutcome outcome = resolveSingleContact(jid, kContactUnderJid, nullptr);
    if (outcome.numberFound)
        return;
    std::wstring name = contactInformation(outcome.lync.information, kDisplayNameKey);
    if (name.empty())
        name = pellumutils::toWideString(jid.empty() ? address : jid);
    createNoPhoneMessageBox(name);
}

SingleContactOutcome OstwickPlugin::resolveSingleContact(const std::string& address,
                                                         const SingleContactRules& rules,
                                                         const ServiceContactLookup& askService,
                                                         int line) {
    KnownNumbers known{.callDefaultNumber = rules.defaultNumber && callDefaultNumber};
    if (known.callDefaultNumber)
        RESOLVER_LOG(FennicLogLevel_Debug, line, rules,
                     "Getting the info about the contact from Lync");
    else if (rules.processing)
        RESOLVER_LOG(FennicLogLevel_Info, line, rules, withValue(rules.processing, address));
    SingleContactOutcome outcome{.lync = lyncContact(address)};
    known.lyncNumbers = numberCount(outcome.lync);
    SingleContactStep step = decideSingleContact(known);
    if (step == SingleContactStep::AskContactService) {
        RESOLVER_LOG(FennicLogLevel_Debug, line, rules,
                     "Getting the info about the contact from contact services");
        outcome.service = askService ? askService() : nullptr;
        known.serviceNumber = outcome.service && !outcome.service->getPhoneNumber().empty();
        step = decideSingleContact(known);
    }
    outcome.numberFound = true;
    switch (step) {
    case SingleContactStep::CallLyncNumber:
        callFirstLyncNumber(address, outcome.lync, rules, known.callDefaultNumber, line);
        break;
    case SingleContactStep::CallServiceNumber:
        RESOLVER_LOG(FennicLogLevel_Debug, line, rules,
                     "Contact found. Calling the contact " << address << " with phone "
                                                           << outcome.service->getPhoneNumber());
        placeCall(outcome.service->getPhoneNumber());
        break;
    case SingleContactStep::ChooseNumber:
        chooseAmongNumbers(address, outcome.lync, rules, line);
        break;
    case SingleContactStep::AskContactService: // answered above
    case SingleContactStep::NoNumber:
        RESOLVER_LOG(FennicLogLevel_Info, line, rules, withValue(rules.noNumbers, address));
        outcome.numberFound = false;
        break;
    }
    return outcome;
}

void OstwickPlugin::callFirstLyncNumber(const std::string& address,
                                        const LyncBridge::LyncContact& contact,
                                        const SingleContactRules& rules, bool asDefault, int line) {
    std::string number = firstNumber(contact);
    if (asDefault)
        RESOLVER_LOG(FennicLogLevel_Debug, line, rules,
                     "Getting phone: " << number << " directly from Lync and starting a call");
    else
        RESOLVER_LOG(FennicLogLevel_Info, line, rules,
                     withValues(rules.oneNumber, {address, number}));
    placeCall(number);
}

void OstwickPlugin::chooseAmongNumbers(const std::string& address,
                                       const LyncBridge::LyncContact& contact,
                                       const SingleContactRules& rules, int line) {
    RESOLVER_LOG(FennicLogLevel_Info, line, rules, withValue(rules.manyNumbers, address));
    CategoryNumbers numbers = categoryNumbers(contact);
    RESOLVER_LOG(FennicLogLevel_Info, line, rules, withValue(rules.numbersList, address));
    RESOLVER_LOG(FennicLogLevel_Info, line, rules, "Work: " << numbers.work);
    RESOLVER_LOG(FennicLogLevel_Info, line, rules, "Home: " << numbers.home);
    RESOLVER_LOG(FennicLogLevel_Info, line, rules, "CellPhoneNum: " << numbers.mobile);
    RESOLVER_LOG(FennicLogLevel_Info, line, rules, "OtherPhone: " << numbers.other);
    showUI(numbers.work, numbers.home, numbers.mobile, numbers.other, false, contactTexts(contact));
}

LyncBridge::LyncContact OstwickPlugin::lyncContact(const std::string& address) const {
    LyncBridge::ILyncModelHandler* bridge = lyncBridge();
    return bridge ? bridge->GetContact(pellumutils::toWideString(address))
                  : LyncBridge::LyncContact();
}

void OstwickPlugin::processMultiUri(std::vector<std::string> addresses) {
    RESOLUTION_LOG(FennicLogLevel_Info, "OstwickPlugin::processMultiUri",
                   "Multiple contact dropped");
    startConferenceOf(std::move(addresses), kDroppedConference);
}

void OstwickPlugin::startConferenceOf(std::vector<std::string> addresses,
                                      const ConferenceRules& rules, int line) {
    auto numbers = std::make_shared<std::vector<std::string>>();
    auto participants = std::make_shared<FennicUnified::ContactList>();
    auto contacts = serviceFactory
                        ? serviceFactory->getServiceByType<FennicUnified::ContactService>()
                        : nullptr;
    auto config =
        serviceFactory ? serviceFactory->getServiceByType<FennicUnified::ConfigService>() : nullptr;
    LyncBridge::ILyncModelHandler* bridge = lyncBridge();
    std::string self;
    if (rules.skipSelf && bridge) {
        self = pellumutils::toString(bridge->GetSelfContactUri());
        stripSipPrefix(self);
    }
    for (std::string address : addresses) {
        if (rules.skipSelf) {
            // The domain is read for every address, as the setting may change.
            auto domain = config ? config->getConfigValue(L"presencedomain") : nullptr;
            if (domain && domain->isSet()) {
                if (address == self) {
                    RESOLVER_LOG(FennicLogLevel_Info, line, rules,
                                 "Skipping self contact when creating conference call.");
                    continue;
                }
            } else {
                RESOLVER_LOG(FennicLogLevel_Error, line, rules, "PresenceDomain not set!");
            }
        }
        if (rules.processing)
            RESOLVER_LOG(FennicLogLevel_Info, line, rules, withValue(rules.processing, address));
        if (rules.normalise)
            normalizeContact(address);
        // The contact service may create the contact: asked for every address.
        auto jidContact =
            rules.retryUnderJid && contacts ? contacts->findOrCreateContact(address) : nullptr;
        if (isPhoneNumber(address)) {
            RESOLVER_LOG(FennicLogLevel_Debug, line, rules, withValue(rules.phoneOnly, address));
            numbers->push_back(address);
            continue;
        }
        LyncBridge::LyncContact contact = lyncContact(address);
        if (numberCount(contact) == 0 && jidContact)
            contact = lyncContact(jidContact->getJid());
        if (numberCount(contact) >= 1) {
            std::string number = firstNumber(contact);
            if (rules.lyncLookup)
                RESOLVER_LOG(FennicLogLevel_Debug, line, rules,
                             withValue(rules.lyncLookup, address));
            RESOLVER_LOG(FennicLogLevel_Debug, line, rules, withValue(rules.lyncNumber, number));
            numbers->push_back(number);
            continue;
        }
        RESOLVER_LOG(FennicLogLevel_Debug, line, rules, withValue(rules.serviceLookup, address));
        auto serviceContact = contacts ? contacts->findContact(address) : nullptr;
        if (serviceContact && !serviceContact->getPhoneNumber().empty()) {
            RESOLVER_LOG(FennicLogLevel_Debug, line, rules,
                         withValue(rules.serviceContact, address));
            participants->push_back(serviceContact);
        } else if (serviceContact) {
            RESOLVER_LOG(FennicLogLevel_Debug, line, rules,
                         "Contact: " << address << " doesnt have a phone.");
        }
    }
    RESOLVER_LOG(FennicLogLevel_Info, line, rules, rules.heading);
    for (const auto& number : *numbers)
        RESOLVER_LOG(FennicLogLevel_Info, line, rules, "phone: " << number);
    for (const auto& contact : *participants)
        RESOLVER_LOG(FennicLogLevel_Info, line, rules, "contacts: " << contact->getJid());
    startConferenceCall(numbers, participants);
}

namespace ostwick_resolution {

const SingleContactRules kCommandLineContact = {
    .function = "OstwickPlugin::onCommandLineInputCall",
    .defaultNumber = true,
    .processing = "Processing Lync contact: %s",
    .noNumbers = "No numbers found for right clicked contact %s",
    .oneNumber = kRightClickedOneNumber,
    .manyNumbers = kRightClickedManyNumbers,
    .numbersList = kRightClickedNumbersList,
};

const SingleContactRules kDroppedContact = {
    .function = "OstwickPlugin::processSingleUri",
    .defaultNumber = true,
    .processing = nullptr,
    .noNumbers = "No numbers found for URI: %s - Trying againg with Ostwick JID lookup in case "
                 "email and JID are different",
    .oneNumber = kRightClickedOneNumber,
    .manyNumbers = kRightClickedManyNumbers,
    .numbersList = kRightClickedNumbersList,
};

const SingleContactRules kContactUnderJid = {
    .function = "OstwickPlugin::performOstwickJIDLookUp",
    .defaultNumber = false,
    .processing = nullptr,
    .noNumbers = "No numbers found for dropped contact based on Ostwick lookup for JID: %s",
    .oneNumber = "One number found for dropped contact based on Ostwick lookup for JID: %s. "
                 "Making a call with number: %s",
    .manyNumbers =
        "Multiple phone numbers found for dropped contact based on Ostwick lookup for JID: %s",
    .numbersList =
        "Multiple phone numbers list for dropped contact based on Ostwick lookup for JID: %s:",
};

const ConferenceRules kCommandLineConference = {
    .function = "OstwickPlugin::onCommandLineInputCall",
    .skipSelf = true,
    .normalise = true,
    .retryUnderJid = false,
    .processing = "Processing Lync contact: %s",
    .phoneOnly = "Phone number only contact %s Adding number to a participant list.",
    .lyncLookup = "Getting phone number for contact %sfrom Lync",
    .lyncNumber = "Adding %s number to a participant list.",
    .serviceLookup = "Getting phone number for contact %sfrom contact services.",
    .serviceContact = "Contact found. Adding contact%s to participant list.",
    .heading = "RIGHT CLICK: Creating a conference. Participants: ",
};

const ConferenceRules kDroppedConference = {
    .function = "OstwickPlugin::processMultiUri",
    .skipSelf = false,
    .normalise = false,
    .retryUnderJid = true,
    .processing = nullptr,
    .phoneOnly = "Phone only contact found, enlisting its number into participants list: %s",
    .lyncLookup = nullptr,
    .lyncNumber = "Getting phone: %s directly from Lync and adding number to a participant list",
    .serviceLookup = "Getting the info about the contact from contact services",
    .serviceContact = "Contact found. Adding the contact %s to a participant list. ",
    .heading = "DRAG AND DROP: Creating a conference. Participants: ",
};

std::string withValues(const char* text, std::initializer_list<std::string_view> values) {
    std::string line = text;
    size_t from = 0;
    for (std::string_view value : values) {
        size_t at = line.find("%s", from);
        if (at == std::string::npos)
            break;
        line.replace(at, 2, value);
        // A "%s" inside a value stays as it came.
        from = at + value.size();
    }
    return line;
}

} // namespace ostwick_resolution
