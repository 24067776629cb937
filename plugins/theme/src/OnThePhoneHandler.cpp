// The on-the-phone presence handler: call states to Lync presence, Lync's own
// presence to the framework's "LyncDND".
#include "OnThePhoneHandler.h"

#include "ThemeLogging.h"
#include "UpdateOstwickDND.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <algorithm>
#include <iterator>

namespace {

FennicLogger* handlerLogger() {
    static FennicLogger* l = FennicLogger_getLogger("OnThePhoneHandler");
    return l;
}

// A debug line of the handler's `member`.
#define HANDLER_DEBUG(member, expr)                                                                \
    THEME_LOG_DEBUG(handlerLogger(), "src\\OnThePhoneHandler", "OnThePhoneHandler::" member, expr)

namespace Presence = LyncBridge::LyncPresenceStateEnum;

enum CallState { OnHook = 1, RingOut = 2, Connected = 5 };
enum CallType { Missed = 1, Placed = 2, Received = 3 };

LyncBridge::ILyncModelHandler* bridge() {
    return GetLyncModelHandler();
}

} // namespace

OnThePhoneHandler::OnThePhoneHandler() = default;

OnThePhoneHandler::~OnThePhoneHandler() {
    // The call-list observer reaches the handler weakly; taking it away keeps
    // the notifier from growing with handlers that are gone.
    if (conversationsNotifier)
        conversationsNotifier->removeObserver(conversationsRegistration);
}

void OnThePhoneHandler::initialize(FennicUnified::ServiceFactory* factory) {
    std::lock_guard lock(mutex);
    serviceFactory = factory;
    conversationCount = 0;
    lastSelfPresence = Presence::Available;
    rememberedPresence = Presence::Available;
    busyStandsForCall = false;
    onThePhone = false;
    clientIdle = false;
}

std::string OnThePhoneHandler::callStateName(int state) {
    static const char* const names[] = {
        "OffHook",          "OnHook",       "RingOut",    "RingIn",        "Proceed",
        "Connected",        "Hold",         "RemHold",    "Resume",        "Busy",
        "ReOrder",          "Conference",   "Dialing",    "RemInUse",      "HoldRevert",
        "Whisper",          "Parked",       "ParkRevert", "ParkRetrieved", "Preservation",
        "WaitingForDigits", "SpoofRingOut", "Unknown"};
    if (state < 0 || state >= int(std::size(names)))
        return {};
    return names[state];
}

std::string OnThePhoneHandler::callTypeName(int type) {
    static const char* const names[] = {"Unknown", "Missed", "Placed", "Received", "Passive"};
    if (type < 0 || type >= int(std::size(names)))
        return {};
    return names[type];
}

// --- Telephony ---------------------------------------------------------------

void OnThePhoneHandler::registerForTelephonyEvents() {
    HANDLER_DEBUG("registerForTelephonyEvents", "Registering for telephony events");
    FennicUnified::ServiceFactory* factory;
    {
        std::lock_guard lock(mutex);
        factory = serviceFactory;
    }
    if (!factory)
        return;
    auto telephony = factory->getServiceByType<FennicUnified::TelephonyService>();
    auto config = factory->getServiceByType<FennicUnified::ConfigService>();
    std::shared_ptr<FennicUnified::UnifiedFactory> unified;
    if (auto* impl = dynamic_cast<FennicUnified::ServiceFactoryImpl*>(
            FennicUnified::ServiceFactory::getInstance()))
        unified = impl->getUnifiedFactory();

    std::shared_ptr<FennicUnified::ConversationsNotifier> oldNotifier;
    std::weak_ptr<FennicUnified::ConversationsNotifier::Registration> oldRegistration;
    {
        std::lock_guard lock(mutex);
        telephonyService = telephony;
        configService = config;
        unifiedFactory = unified;
        oldNotifier = std::move(conversationsNotifier);
        oldRegistration = conversationsRegistration;
        conversationsNotifier.reset();
        conversationsRegistration.reset();
    }
    // A subscription made again at the next client sign-in replaces the
    // earlier one; the framework's notifier would otherwise call the handler
    // once more for every sign-in.
    if (oldNotifier)
        oldNotifier->removeObserver(oldRegistration);
    if (!telephony)
        return;

    auto notifiers = telephony->getNotifiers();
    auto notifier = notifiers ? notifiers->getConversationsNotifier() : nullptr;
    if (!notifier)
        return;
    std::weak_ptr<OnThePhoneHandler> self = weak_from_this();
    auto registration = notifier->addObserver([self](bool flag, CallList added, CallList removed) {
        if (auto handler = self.lock())
            handler->OnConversationChanged(flag, std::move(added), std::move(removed));
    });
    std::lock_guard lock(mutex);
    conversationsNotifier = notifier;
    conversationsRegistration = registration;
}

std::shared_ptr<FennicUnified::TelephonyService> OnThePhoneHandler::currentTelephony() const {
    std::lock_guard lock(mutex);
    return telephonyService;
}

void OnThePhoneHandler::OnConversationChanged(bool /*flag*/, CallList added, CallList removed) {
    HANDLER_DEBUG("OnConversationChanged",
                  "Conversation state changed, proceeding with single call "
                  "registration for callback events");
    if (added && !added->empty()) {
        HANDLER_DEBUG("OnConversationChanged", "Size of added conversations > 0. Proceeding with "
                                               "changing Lync self presence.");
        for (const auto& call : *added)
            registerForCallStateEvents(call);
    }
    if (removed && !removed->empty())
        RecoverFromOnThePhoneState();
}

void OnThePhoneHandler::registerForCallStateEvents(const Call& call) {
    if (!call)
        return;
    auto notifiers = call->getNotifiers();
    auto notifier = notifiers ? notifiers->getCallStateNotifier() : nullptr;
    if (!notifier)
        return;
    // The call is held weakly: a strong reference in its own notifier would
    // keep it alive for ever.
    std::weak_ptr<OnThePhoneHandler> self = weak_from_this();
    std::weak_ptr<FennicUnified::TelephonyConversation> weakCall = call;
    auto registration = notifier->addObserver([self, weakCall] {
        auto handler = self.lock();
        auto conversation = weakCall.lock();
        if (handler && conversation)
            handler->OnCallStateChange(conversation);
    });
    std::lock_guard lock(mutex);
    callStateRegistration = registration;
}

void OnThePhoneHandler::OnCallStateChange(const Call& call) {
    if (!call)
        return;
    const int state = call->getCallState();
    const int type = call->getCallType();
    const std::string name = call->getGuid();
    HANDLER_DEBUG("OnCallStateChange", "OnThePhoneHadler::OnCallStateChange - Conversation "
                                           << name << " has a voice call state - "
                                           << callStateName(state) << " and call type is - "
                                           << callTypeName(type));
    bool alreadyOnThePhone;
    {
        std::lock_guard lock(mutex);
        alreadyOnThePhone = onThePhone;
    }
    const char* first = nullptr;
    const char* second = nullptr;
    if (type == Received && state == Connected) {
        first = "OnThePhoneHadler::OnCallStateChange - We are receiveing a call. Conversation ";
        second = " is recieved type and call is connected! Setting OnThePhone";
    } else if (type == Missed && state == Connected) {
        first = "OnThePhoneHadler::OnCallStateChange - We are receiveing a desk-phone call. "
                "Conversation ";
        second = " is recieved type and call is connected! Setting OnThePhone";
    } else if (type == Missed && state == RingOut) {
        first = "OnThePhoneHadler::OnCallStateChange - We are placeing a call. Conversation ";
        second = " is placed type and call state is ring out! Setting OnThePhone";
    } else if (type == Placed && state == Connected && !alreadyOnThePhone) {
        first = "OnThePhoneHadler::OnCallStateChange - We are placeing a call. Conversation ";
        second = " is placed type and call state is ring out! Setting OnThePhone";
    } else if (type == Placed && state == RingOut) {
        first = "OnThePhoneHadler::OnCallStateChange - We are placeing a desk-phone call. "
                "Conversation ";
        second = " is placed type and call state is ring out! Setting OnThePhone";
    }
    if (!first)
        return;
    HANDLER_DEBUG("OnCallStateChange", first << name << second);
    SetOnThePhoneState();
    std::lock_guard lock(mutex);
    onThePhone = true;
}

void OnThePhoneHandler::updateConversationCount() {
    auto telephony = currentTelephony();
    const int count = telephony ? int(telephony->getConversations().size()) : 0;
    std::lock_guard lock(mutex);
    conversationCount = count;
}

void OnThePhoneHandler::countOnUiThread() {
    std::shared_ptr<OnThePhoneHandler> self = shared_from_this();
    TorviCoreUtils::WindowsMessageQueueHelper::dispatchForExecution_blockUntilExecutedTr1(
        [self] { self->updateConversationCount(); });
}

// --- Presence ----------------------------------------------------------------

void OnThePhoneHandler::SetOnThePhoneState() {
    auto* lync = bridge();
    if (!lync->IsSignedIn())
        return;
    const LyncPresenceState current = lync->GetSelfPresence();
    const bool custom = lync->IsCustomPresenceEnabled();
    switch (current) {
    case Presence::BusyIdle:
    case Presence::DoNotDisturb:
    case Presence::BeRightBack:
    case Presence::Away:
    // A user who chose Offline stays Offline through the call.
    case Presence::Offline:
        return;
    default:
        break;
    }
    if (custom) {
        HANDLER_DEBUG("SetOnThePhoneState",
                      "setting presence to On the Call - status: " << int(Presence::OnACall));
        lync->SetPresence(Presence::OnACall);
    } else {
        HANDLER_DEBUG("SetOnThePhoneState",
                      "Custom presence not enabled, setting presence to On the Call - status: "
                          << int(Presence::Busy));
        lync->SetPresence(Presence::Busy);
        std::lock_guard lock(mutex);
        busyStandsForCall = true;
    }
}

void OnThePhoneHandler::RecoverFromOnThePhoneState() {
    countOnUiThread();
    {
        std::lock_guard lock(mutex);
        if (conversationCount != 0)
            return;
    }
    auto* lync = bridge();
    if (lync->IsSignedIn()) {
        const bool custom = lync->IsCustomPresenceEnabled();
        LyncPresenceState remembered, last;
        bool idle, busyForCall;
        {
            std::lock_guard lock(mutex);
            remembered = rememberedPresence;
            last = lastSelfPresence;
            idle = clientIdle;
            busyForCall = busyStandsForCall;
        }
        if (remembered == Presence::AvailableIdle) {
            HANDLER_DEBUG("RecoverFromOnThePhoneState", "RecoverFromThePhone, setting presence to: "
                                                            << int(Presence::AvailableIdle));
            lync->SetPresence(Presence::AvailableIdle);
        }
        if (last == Presence::BusyIdle || (last == Presence::Away && idle)) {
            HANDLER_DEBUG("RecoverFromOnThePhoneState",
                          "RecoverFromThePhone while Idle, setting presence to: "
                              << int(Presence::AvailableIdle));
            lync->SetPresence(Presence::AvailableIdle);
        } else if (last == Presence::DoNotDisturb || last == Presence::BeRightBack ||
                   last == Presence::Away || last == Presence::Offline) {
            // The user's own choice stays.
        } else if (custom || last != Presence::Busy || busyForCall) {
            // Without custom presence, Busy the user set (and not published
            // for a call) stays too.
            HANDLER_DEBUG("RecoverFromOnThePhoneState",
                          "RecoverFromThePhone, setting presence to: " << int(Presence::Available));
            lync->SetPresence(Presence::Available);
        }
    }
    std::lock_guard lock(mutex);
    busyStandsForCall = false;
    onThePhone = false;
}

void OnThePhoneHandler::rememberPresence(LyncPresenceState state, bool custom, bool logIt) {
    const LyncPresenceState forCall = custom ? Presence::OnACall : Presence::Busy;
    if (state == forCall)
        return;
    {
        std::lock_guard lock(mutex);
        rememberedPresence = state;
    }
    if (logIt)
        HANDLER_DEBUG("rememberPresence", "Remember presence: " << int(state));
}

void OnThePhoneHandler::SelfPresenceChangedHandler(LyncPresenceState state) {
    HANDLER_DEBUG("SelfPresenceChangedHandler",
                  "OnThePhoneHandler::SelfPresenceChangedHandler ... new_state = " << int(state));
    {
        std::lock_guard lock(mutex);
        lastSelfPresence = state;
    }
    auto* lync = bridge();
    const bool custom = lync->IsCustomPresenceEnabled();
    {
        std::lock_guard lock(mutex);
        if (clientIdle && state != rememberedPresence)
            return;
        if (state == Presence::AvailableIdle || state == Presence::BusyIdle) {
            clientIdle = true;
        }
    }
    if (state == Presence::AvailableIdle || state == Presence::BusyIdle) {
        HANDLER_DEBUG("SelfPresenceChangedHandler",
                      (custom ? "OnThePhoneHandler::SelfPresenceChangedHandler - client "
                                "inactive... new_state = "
                              : "OnThePhoneHandler::SelfPresenceChangedHandler - client "
                                "inactive ... new_state = ")
                          << int(state));
        return;
    }
    HANDLER_DEBUG("SelfPresenceChangedHandler",
                  "OnThePhoneHandler::SelfPresenceChangedHandler - client "
                  "returned from inactive ... new_state =  "
                      << int(state));
    {
        std::lock_guard lock(mutex);
        clientIdle = false;
    }
    if (state == Presence::Offline) {
        HANDLER_DEBUG("SelfPresenceChangedHandler",
                      "OnThePhoneHandler::SelfPresenceChangedHandler - network "
                      "loss ... new_state =  "
                          << int(state));
        return;
    }
    if (state == Presence::DoNotDisturb) {
        HANDLER_DEBUG("SelfPresenceChangedHandler",
                      "OnThePhoneHandler::SelfPresenceChangedHandler - Do Not "
                      "Disturb ... new_state =  "
                          << int(state));
        handOverDnd(true);
        return;
    }
    handOverDnd(false);
    rememberPresence(state, lync->IsCustomPresenceEnabled(), true);
}

void OnThePhoneHandler::SigninHandler() {
    HANDLER_DEBUG("SigninHandler", "OnThePhoneHandler::SigninHandler ... ");
    countOnUiThread();
    auto* lync = bridge();
    const LyncPresenceState current = lync->GetSelfPresence();
    if (current == Presence::DoNotDisturb) {
        HANDLER_DEBUG("SigninHandler", "OnThePhoneHandler::SigninHandler - Do Not Disturb ...");
        handOverDnd(true);
    } else {
        handOverDnd(false);
    }
    int count;
    bool busyForCall;
    {
        std::lock_guard lock(mutex);
        count = conversationCount;
        busyForCall = busyStandsForCall;
    }
    if (count > 0) {
        HANDLER_DEBUG("SigninHandler", "OnThePhoneHandler::SigninHandler ... Lync signed in and "
                                       "we are already on call");
        SetOnThePhoneState();
        return;
    }
    const bool custom = lync->IsCustomPresenceEnabled();
    if ((custom && current == Presence::OnACall) ||
        (!custom && current == Presence::Busy && busyForCall))
        RecoverFromOnThePhoneState();
    const LyncPresenceState now = lync->GetSelfPresence();
    rememberPresence(now, lync->IsCustomPresenceEnabled(), false);
}

void OnThePhoneHandler::SignoutHandler() {
    HANDLER_DEBUG("SignoutHandler", "OnThePhoneHandler::SignoutHandler");
}

void OnThePhoneHandler::handOverDnd(bool dnd) {
    std::shared_ptr<FennicUnified::ConfigService> config;
    std::shared_ptr<FennicUnified::UnifiedFactory> unified;
    {
        std::lock_guard lock(mutex);
        config = configService;
        unified = unifiedFactory;
    }
    if (!unified)
        return;
    std::shared_ptr<fennic::Task> task =
        std::make_shared<FennicUnified::UpdateOstwickDND>(dnd, config);
    if (auto dispatcher = unified->getServicesDispatcher())
        dispatcher->enqueue(task);
}

// --- Bridge observers --------------------------------------------------------

namespace {
// The observer in `field`, made now when the field is empty; null when it
// was there already (registered before).
template <class Observer, class Function>
std::shared_ptr<Observer> createOnce(std::mutex& mutex, std::shared_ptr<Observer>& field,
                                     Function function) {
    std::lock_guard lock(mutex);
    if (field)
        return nullptr;
    field = std::make_shared<Observer>(std::move(function));
    return field;
}
} // namespace

void OnThePhoneHandler::InitSigninListener() {
    HANDLER_DEBUG("InitSigninListener", "Initializing signin handler...");
    std::shared_ptr<OnThePhoneHandler> self = shared_from_this();
    // The bridge may run the observer before this returns, on its own thread.
    if (auto observer = createOnce(mutex, signinObserver, [self] { self->SigninHandler(); }))
        bridge()->SetSignInHandler(observer);
}

void OnThePhoneHandler::InitSignoutListener() {
    HANDLER_DEBUG("InitSignoutListener", "Initializing signout handler...");
    std::shared_ptr<OnThePhoneHandler> self = shared_from_this();
    if (auto observer = createOnce(mutex, signoutObserver, [self] { self->SignoutHandler(); }))
        bridge()->SetSignOutHandler(observer);
}

void OnThePhoneHandler::InitSelfPresenceChangedListener() {
    HANDLER_DEBUG("InitSelfPresenceChangedListener", "Initializing self presence handler...");
    std::shared_ptr<OnThePhoneHandler> self = shared_from_this();
    auto observer = createOnce(mutex, selfPresenceObserver, [self](LyncPresenceState state) {
        self->SelfPresenceChangedHandler(state);
    });
    if (!observer)
        return;
    auto* lync = bridge();
    lync->RegisterForSelfpresenceEvents(observer);
    SelfPresenceChangedHandler(lync->GetSelfPresence());
}

void OnThePhoneHandler::dropBridgeObservers() {
    std::shared_ptr<void> signin, signout, self;
    std::lock_guard lock(mutex);
    // Destroyed after the lock is left: each holds the handler.
    signin = std::move(signinObserver);
    signout = std::move(signoutObserver);
    self = std::move(selfPresenceObserver);
}

// --- Read-outs -----------------------------------------------------------------

int OnThePhoneHandler::getConversationCount() const {
    std::lock_guard lock(mutex);
    return conversationCount;
}
OnThePhoneHandler::LyncPresenceState OnThePhoneHandler::getRememberedPresence() const {
    std::lock_guard lock(mutex);
    return rememberedPresence;
}
OnThePhoneHandler::LyncPresenceState OnThePhoneHandler::getLastSelfPresence() const {
    std::lock_guard lock(mutex);
    return lastSelfPresence;
}
bool OnThePhoneHandler::isBusyStandingForCall() const {
    std::lock_guard lock(mutex);
    return busyStandsForCall;
}
bool OnThePhoneHandler::isOnThePhone() const {
    std::lock_guard lock(mutex);
    return onThePhone;
}
bool OnThePhoneHandler::isClientIdle() const {
    std::lock_guard lock(mutex);
    return clientIdle;
}
