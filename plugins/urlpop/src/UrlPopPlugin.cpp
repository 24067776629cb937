// The browser pop: configuration at sign-in, the calls it watches, and the
// pop when an incoming call connects.
#include "UrlPopPlugin.h"

#include "BrowserManager.h"

#include <FennicLogger.h>
#include <FennicUnified/ServiceFactory.h>
#include <fennic/LogLine.h>
#include <pellum/PluginModule.h>
#include <pellumutils/StringUtils.h>

#include <algorithm>
#include <utility>

namespace {

enum CallState { OnHook = 1, Connected = 5, Hold = 6 };
enum CallType { Missed = 1, Received = 3 };

FennicLogger* urlPopLogger() {
    static FennicLogger* const logger = FennicLogger_getLogger("UrlPopPlugin");
    return logger;
}

// The qualified name of the plugin's member `function`.
std::string memberName(const char* function) {
    return std::string("UrlPopPlugin::") + function;
}

// A line of a member of the plugin, naming this file, the statement's line
// and the member; `text` is a stream expression, built only when the logger
// writes lines of `level`.
#define URLPOP_LOG(level, text)                                                                    \
    FENNIC_LOG(urlPopLogger(), level, "src\\" __FILE_NAME__, memberName(__func__).c_str(), text)
#define URLPOP_INFO(text) URLPOP_LOG(FennicLogLevel_Info, text)
#define URLPOP_ERROR(text) URLPOP_LOG(FennicLogLevel_Error, text)

// The text of a configuration value that is set, or nothing.
bool configText(FennicUnified::ConfigService& config, const wchar_t* key, std::string& text,
                bool* exists = nullptr) {
    auto value = config.getConfigValue(key);
    if (exists)
        *exists = value != nullptr;
    if (!value || !value->isSet())
        return false;
    text = pellumutils::toString(value->getValue());
    return true;
}

} // namespace

UrlPopPlugin::UrlPopPlugin() : liveness(std::make_shared<Liveness>()) {
    liveness->plugin = this;
    pellum::objectCreated();
}

UrlPopPlugin::~UrlPopPlugin() {
    {
        // Waits for observers running now; later ones find no plugin.
        std::unique_lock alive(liveness->mutex);
        liveness->plugin = nullptr;
    }
    // The call-list observer would otherwise stay with the framework for good.
    if (conversationsNotifier)
        conversationsNotifier->removeObserver(conversationsRegistration);
    pellum::objectDestroyed();
}

// --- The contract -------------------------------------------------------------

STDMETHODIMP UrlPopPlugin::initPlugin(IPellumPluginHost* pluginHost,
                                      IPellumServiceProvider* provider) {
    if (!pluginHost)
        return S_OK;
    URLPOP_INFO("UrlPopPlugin initializing...");
    FennicUnified::ServiceFactory* factory = nullptr;
    if (provider) {
        BSTR name = SysAllocString(L"PellumServiceFactory");
        factory = static_cast<FennicUnified::ServiceFactory*>(provider->getService(name));
        SysFreeString(name);
    }
    std::lock_guard lock(mutex);
    host = pluginHost;
    serviceProvider = provider;
    if (provider)
        serviceFactory = factory;
    return S_OK;
}

STDMETHODIMP UrlPopPlugin::startPlugin() {
    return S_OK;
}
STDMETHODIMP UrlPopPlugin::destroy(LONG) {
    return S_OK;
}
STDMETHODIMP UrlPopPlugin::loggedOut() {
    return S_OK;
}
STDMETHODIMP UrlPopPlugin::shutdownRequested(LONG) {
    return E_NOTIMPL;
}
STDMETHODIMP UrlPopPlugin::logoutRequested(LONG) {
    return E_NOTIMPL;
}
STDMETHODIMP UrlPopPlugin::reservedOperation(LONG) {
    return E_NOTIMPL;
}
STDMETHODIMP UrlPopPlugin::processLocalEvent(BSTR, LONG, LONG) {
    return S_OK;
}
STDMETHODIMP UrlPopPlugin::onApplicationStateChanged(LONG) {
    return S_OK;
}

STDMETHODIMP
UrlPopPlugin::onDefaultActionRequested(LONG, std::shared_ptr<PellumSelectionContextStruct> context,
                                       bool* handled) {
    if (handled)
        *handled = false;
    context.reset();
    return S_OK;
}

STDMETHODIMP UrlPopPlugin::loggedIn() {
    URLPOP_INFO("UrlPopPlugin::loggedIn()...");
    FennicUnified::ServiceFactory* factory = currentFactory();
    if (!factory) {
        URLPOP_ERROR("ERROR: UrlPopPlugin::loggedIn - Service Factory is not loaded properly...");
        return S_OK;
    }

    auto conversations = factory->getServiceByType<FennicUnified::ConversationService>();
    {
        std::lock_guard lock(mutex);
        conversationService = conversations;
    }
    if (conversations)
        processConfigFile();
    else
        URLPOP_ERROR("ERROR: UrlPopPlugin::loggedIn - Conversation service is not loaded "
                     "properly...");
    if (!isBrowserPopEnabled())
        return S_OK;

    auto telephony = factory->getServiceByType<FennicUnified::TelephonyService>();
    std::shared_ptr<FennicUnified::ConversationsNotifier> notifier;
    if (telephony) {
        if (auto notifiers = telephony->getNotifiers())
            notifier = notifiers->getConversationsNotifier();
    }
    std::shared_ptr<FennicUnified::ConversationsNotifier> oldNotifier;
    std::weak_ptr<FennicUnified::ConversationsNotifier::Registration> oldRegistration;
    bool observe = false;
    {
        std::lock_guard lock(mutex);
        telephonyService = telephony;
        // The call list is observed once: every sign-in would otherwise add
        // an observer, and each added call would be watched once per sign-in.
        if (notifier &&
            (notifier != conversationsNotifier || conversationsRegistration.expired())) {
            oldNotifier = std::exchange(conversationsNotifier, notifier);
            oldRegistration = std::exchange(conversationsRegistration, {});
            observe = true;
        }
    }
    if (oldNotifier)
        oldNotifier->removeObserver(oldRegistration);
    if (observe) {
        // The framework keeps the observers, whose code is this library's,
        // after the runtime lets go of the plugin: the library stays loaded.
        pellum::pinModule();
        auto alive = liveness;
        auto registration = notifier->addObserver([alive](bool flag, CallList added,
                                                          CallList removed) {
            std::shared_lock running(alive->mutex);
            if (alive->plugin)
                alive->plugin->OnConversationChanged(flag, std::move(added), std::move(removed));
        });
        std::lock_guard lock(mutex);
        conversationsRegistration = registration;
    }

    compileIdFilter();

    std::shared_ptr<BrowserManager> fresh, previous;
    {
        std::lock_guard lock(mutex);
        fresh = std::make_shared<BrowserManager>(uri, idType, idFilter, fallbackUri, ieBehavior,
                                                 fallbackTimeout);
        // A pop running now finishes with the earlier manager first.
        previous = std::exchange(manager, fresh);
        // The settings the new manager was made with, read under the lock.
        URLPOP_INFO("UrlPopPlugin::loggedIn()...browser pop support is on with following "
                    "parametars: uri = "
                    << uri << ", idtype = " << idType << ", idfilter = " << idFilter
                    << ", fallbackuri = " << fallbackUri << ", iebehavior = " << ieBehavior
                    << ", fallbacktimeout = " << fallbackTimeout);
    }
    previous.reset();
    return S_OK;
}

// --- Configuration --------------------------------------------------------------

FennicUnified::ServiceFactory* UrlPopPlugin::currentFactory() const {
    std::lock_guard lock(mutex);
    return serviceFactory;
}

std::shared_ptr<FennicUnified::ConfigService> UrlPopPlugin::configService() const {
    auto* factory = currentFactory();
    return factory ? factory->getServiceByType<FennicUnified::ConfigService>() : nullptr;
}

void UrlPopPlugin::processConfigFile() {
    URLPOP_INFO("UrlPopPlugin is processing config...");
    auto config = configService();
    // The pop is off unless "browserbehavior" is set. It changes in one step
    // with the texts, so a call notified meanwhile sees either sign-in's.
    std::string behavior;
    if (!config || !configText(*config, L"browserbehavior", behavior)) {
        std::lock_guard lock(mutex);
        browserPopEnabled = false;
        return;
    }
    config->setConfigValue(L"BrowserPopSupported", pellumutils::toWideString(true));

    // A key without a value keeps the text of the earlier sign-in.
    std::string contactUri, fallback, filter, type;
    bool uriExists = false;
    const bool hasUri = configText(*config, L"browsercontacturi", contactUri, &uriExists);
    if (uriExists)
        URLPOP_INFO("UrlPopPlugin::processConfigFile()");
    const bool hasFallback = configText(*config, L"browserfallbackuri", fallback);
    const bool hasFilter = configText(*config, L"browseridfilter", filter);
    const bool hasType = configText(*config, L"browseridtype", type);

    std::lock_guard lock(mutex);
    browserPopEnabled = true;
    ieBehavior = behavior;
    if (hasUri)
        uri = contactUri;
    if (hasFallback)
        fallbackUri = fallback;
    if (hasFilter)
        idFilter = filter;
    if (hasType)
        idType = type;
}

void UrlPopPlugin::compileIdFilter() {
    std::string text;
    {
        std::lock_guard lock(mutex);
        text = idFilter;
    }
    std::shared_ptr<const std::regex> compiled;
    bool usable = true;
    if (!text.empty()) {
        try {
            compiled = std::make_shared<const std::regex>(text, std::regex::ECMAScript);
        } catch (const std::regex_error& error) {
            usable = false;
            URLPOP_ERROR("ERROR: UrlPopPlugin - browseridfilter \""
                         << text << "\" is not a valid regular expression (" << error.what()
                         << "); no browser pop until the next sign-in");
        }
    }
    std::lock_guard lock(mutex);
    compiledFilter = std::move(compiled);
    filterUsable = usable;
}

// --- Calls ------------------------------------------------------------------------

void UrlPopPlugin::OnConversationChanged(bool /*flag*/, CallList added, CallList removed) {
    // A call that left the call list is done with, however it ended: its id
    // leaves the handled calls.
    if (removed && !removed->empty()) {
        std::lock_guard lock(mutex);
        for (const auto& call : *removed) {
            if (!call)
                continue;
            const std::string guid = call->getGuid();
            std::erase_if(handledCalls, [&](const std::string& handled) {
                return pellumutils::caseInsensitiveStringEquals(handled, guid);
            });
        }
    }
    auto config = configService();
    // Without a "BrowserPop" value no call is watched.
    std::string text;
    if (!config || !configText(*config, L"BrowserPop", text))
        return;
    if (!pellumutils::toBool(pellumutils::toLowercase(text), false))
        return;
    if (!added)
        return;
    for (const auto& call : *added)
        watchCallState(call);
}

std::function<void()> UrlPopPlugin::callStateObserver(const Call& call) const {
    // The call is held weakly: its own notifiers keep the observer, and a
    // strong reference would keep the call alive for good.
    std::weak_ptr<FennicUnified::TelephonyConversation> weakCall = call;
    auto alive = liveness;
    return [alive, weakCall] {
        std::shared_lock running(alive->mutex);
        auto current = weakCall.lock();
        if (alive->plugin && current)
            alive->plugin->OnCallStateChange(current);
    };
}

void UrlPopPlugin::watchCallState(const Call& call) {
    if (!call)
        return;
    auto notifiers = call->getNotifiers();
    auto notifier = notifiers ? notifiers->getCallStateNotifier() : nullptr;
    if (!notifier)
        return;
    auto registration = notifier->addObserver(callStateObserver(call));
    std::lock_guard lock(mutex);
    callStateRegistration = registration;
}

void UrlPopPlugin::observeFirstParticipant(const Call& call) {
    auto participants = call->getParticipants();
    if (participants.empty() || !participants[0])
        return;
    auto notifiers = participants[0]->getNotifiers();
    if (auto notifier = notifiers ? notifiers->getFirstNotifier() : nullptr)
        notifier->addObserver(callStateObserver(call));
}

void UrlPopPlugin::OnCallStateChange(const Call& call) {
    URLPOP_INFO("UrlPopPlugin::OnCallStateChange");
    if (!call)
        return;
    {
        std::lock_guard lock(mutex);
        if (!conversationService || !browserPopEnabled)
            return;
    }
    const int state = call->getCallState();
    const int type = call->getCallType();
    URLPOP_INFO("UrlPopPlugin::OnCallStateChange - CallType: " << type << " CallState: " << state);
    const std::string guid = call->getGuid();

    if (state == Connected && (type == Received || type == Missed)) {
        // A call pops once: it is listed before the pop, so a later
        // notification for it (a participant change, a resume) finds it.
        {
            std::lock_guard lock(mutex);
            for (const auto& handled : handledCalls) {
                if (pellumutils::caseInsensitiveStringEquals(handled, guid))
                    return;
            }
            handledCalls.push_back(guid);
        }
        observeFirstParticipant(call);
        if (type == Missed)
            URLPOP_INFO("UrlPopPlugin::OnCallStateChange - CallType: " << type << " CallState: "
                                                                       << int(Connected));
        const std::string id = GetIdTypeData(call);
        URLPOP_INFO((type == Received ? "UrlPopPlugin::OnCallStateChange, call recieved: data = "
                                      : "UrlPopPlugin::OnCallStateChange, call recieved in "
                                        "deskphone mode: data = ")
                    << id);
        pop(id);
    } else if (state == Hold) {
        if (!isHandledCall(call)) {
            std::lock_guard lock(mutex);
            handledCalls.push_back(guid);
        }
    } else if (state == OnHook) {
        std::lock_guard lock(mutex);
        auto found = std::find_if(handledCalls.begin(), handledCalls.end(), [&](const auto& g) {
            return pellumutils::caseInsensitiveStringEquals(g, guid);
        });
        if (found != handledCalls.end())
            handledCalls.erase(found);
    }
}

void UrlPopPlugin::pop(const std::string& id) {
    if (!passesIdFilter(id))
        return;
    std::shared_ptr<BrowserManager> current;
    {
        std::lock_guard lock(mutex);
        current = manager;
    }
    // Driven without the plugin's lock, in the manager's own apartment:
    // other calls' notifications and a sign-in do not wait for the browser.
    if (current)
        current->show(id);
}

bool UrlPopPlugin::isHandledCall(const Call& call) const {
    if (!call)
        return false;
    const std::string guid = call->getGuid();
    std::lock_guard lock(mutex);
    return std::any_of(handledCalls.begin(), handledCalls.end(), [&](const std::string& handled) {
        return pellumutils::caseInsensitiveStringEquals(handled, guid);
    });
}

std::string UrlPopPlugin::GetIdTypeData(const Call& call) {
    if (!call) {
        URLPOP_ERROR("ERROR: Conversation could not be loaded...");
        return {};
    }
    auto participants = call->getParticipants();
    if (participants.empty() || !participants[0])
        return {};
    auto contact = participants[0]->getContact();
    if (!contact)
        return {};
    std::string type;
    {
        std::lock_guard lock(mutex);
        type = idType;
    }
    auto is = [&](const char* name) {
        return pellumutils::caseInsensitiveStringEquals(type, name);
    };
    if (is("CallDisplayName"))
        return contact->getDisplayName();
    if (is("ContactBusinessNumber") || is("ContactMobileNumber") || is("ContactHomeNumber") ||
        is("ContactOtherNumber"))
        return {};
    if (is("ContactDisplayName"))
        return contact->getDisplayName();
    if (is("ContactURI"))
        return contact->getUri();
    if (is("ContactEmail"))
        return contact->getEmail();
    if (is("ContactUsername"))
        return contact->getUsername();
    {
        std::lock_guard lock(mutex);
        idType = "CallNumber";
    }
    return contact->getNumber();
}

bool UrlPopPlugin::passesIdFilter(const std::string& id) const {
    std::shared_ptr<const std::regex> filter;
    {
        std::lock_guard lock(mutex);
        if (!filterUsable)
            return false;
        filter = compiledFilter;
    }
    // No filter: every id passes, the empty one too.
    if (!filter)
        return true;
    // An id the manager would not put into the URL anyway is not searched:
    // the expression engine's depth grows with the text.
    if (id.size() > BrowserManager::kMaxIdBytes)
        return false;
    try {
        return std::regex_search(id, *filter);
    } catch (const std::regex_error& error) {
        URLPOP_ERROR("ERROR: UrlPopPlugin - browseridfilter failed on the id (" << error.what()
                                                                                << ")");
        return false;
    }
}

// --- Read-outs ------------------------------------------------------------------

bool UrlPopPlugin::isBrowserPopEnabled() const {
    std::lock_guard lock(mutex);
    return browserPopEnabled;
}

std::string UrlPopPlugin::getIdType() const {
    std::lock_guard lock(mutex);
    return idType;
}

std::shared_ptr<BrowserManager> UrlPopPlugin::browserManager() const {
    std::lock_guard lock(mutex);
    return manager;
}
