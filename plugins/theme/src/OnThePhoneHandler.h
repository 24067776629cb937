// OnThePhoneHandler: keeps the user's Lync presence in step with the calls of
// the framework's telephony service ('On a Call' or Busy while a call runs,
// the earlier presence back after the last call) and hands Lync's Do not
// disturb state to the framework's configuration.
#pragma once

#include <LyncBridge/LyncTypes.h>

#include <FennicUnified/Services.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace FennicUnified {
class ServiceFactory;
class UnifiedFactory;
} // namespace FennicUnified

class OnThePhoneHandler : public std::enable_shared_from_this<OnThePhoneHandler> {
public:
    using LyncPresenceState = LyncBridge::LyncPresenceStateEnum::LyncPresenceState;
    using Call = std::shared_ptr<FennicUnified::TelephonyConversation>;
    using CallList = std::shared_ptr<FennicUnified::TelephonyConversationList>;

    OnThePhoneHandler();
    ~OnThePhoneHandler();

    // What the branding plugin's initPlugin sets: the service factory, no
    // call counted, Available as last and remembered presence, flags off.
    void initialize(FennicUnified::ServiceFactory* factory);

    // Started at every client sign-in, on the UI thread, in this order.
    void registerForTelephonyEvents();
    void InitSigninListener();
    void InitSignoutListener();
    void InitSelfPresenceChangedListener();

    // Framework notifications (its notification threads).
    void OnConversationChanged(bool flag, CallList added, CallList removed);
    void registerForCallStateEvents(const Call& call);
    void OnCallStateChange(const Call& call);

    // Bridge notifications.
    void SigninHandler();
    void SignoutHandler();
    void SelfPresenceChangedHandler(LyncPresenceState state);

    void updateConversationCount();
    void SetOnThePhoneState();
    void RecoverFromOnThePhoneState();

    // Names of call states and call types for debug text; empty outside the
    // tables.
    static std::string callStateName(int state);
    static std::string callTypeName(int type);

    // Lets the handler go with its owner again: drops the bridge observers,
    // which hold it. For a process that ends the session on purpose.
    void dropBridgeObservers();

    // Read-outs for the plugin's tests.
    int getConversationCount() const;
    LyncPresenceState getRememberedPresence() const;
    LyncPresenceState getLastSelfPresence() const;
    bool isBusyStandingForCall() const;
    bool isOnThePhone() const;
    bool isClientIdle() const;

private:
    std::shared_ptr<FennicUnified::TelephonyService> currentTelephony() const;
    void handOverDnd(bool dnd);
    void rememberPresence(LyncPresenceState state, bool custom, bool logIt);
    void countOnUiThread();

    // Guards every field below. Never held across a bridge call, the UI
    // thread dispatch or a framework call that may notify.
    mutable std::mutex mutex;

    int conversationCount = 0;
    FennicUnified::ServiceFactory* serviceFactory = nullptr;
    std::shared_ptr<LyncBridge::LyncEventObserver> signinObserver;
    std::shared_ptr<LyncBridge::LyncEventObserver> signoutObserver;
    std::shared_ptr<LyncBridge::SelfPresenceObserver> selfPresenceObserver;
    std::shared_ptr<FennicUnified::TelephonyService> telephonyService;
    std::weak_ptr<FennicUnified::ConversationsNotifier::Registration> conversationsRegistration;
    std::weak_ptr<FennicUnified::Notifier::Registration> callStateRegistration;
    std::shared_ptr<FennicUnified::ConfigService> configService;
    std::shared_ptr<FennicUnified::UnifiedFactory> unifiedFactory;
    LyncPresenceState lastSelfPresence = LyncBridge::LyncPresenceStateEnum::Available;
    LyncPresenceState rememberedPresence = LyncBridge::LyncPresenceStateEnum::Available;
    bool busyStandsForCall = false;
    bool onThePhone = false;
    bool clientIdle = false;

    // The notifier the call-list observer sits on.
    std::shared_ptr<FennicUnified::ConversationsNotifier> conversationsNotifier;
};
