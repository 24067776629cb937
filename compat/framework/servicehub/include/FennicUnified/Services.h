// The framework's services as plugins and service plug-ins reach them through
// the service factory. Each keeps the state it is given and records what it
// was asked (ServiceRecords). Where the framework hands work to a service
// plug-in (the presence and chat subsets of the IM-and-presence feature set,
// the injected person-record sources), these services do the same: work on
// a feature set runs on the services dispatcher, as the framework's own.
#pragma once

#include <FennicUnified/FeatureSet.h>
#include <FennicUnified/Notifier.h>
#include <FennicUnified/PresenceState.h>
#include <FennicUnified/UnifiedService.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fennic::person {
class PersonRecordSource;
}

namespace FennicUnified {

class UnifiedFactory;
class Presence;

// ---------------------------------------------------------------------------
// Contacts

class Contact {
public:
    Contact(std::string jid, std::string displayName, std::string phoneNumber, std::string uri = {},
            std::string email = {}, std::string username = {});
    virtual ~Contact();
    virtual std::string getDisplayName() const;
    virtual std::string getJid() const;
    virtual std::string getPhoneNumber() const;
    // The contact's address ("sip:..."), e-mail address, user name and phone
    // number (the same as getPhoneNumber).
    virtual std::string getUri() const;
    virtual std::string getEmail() const;
    virtual std::string getUsername() const;
    virtual std::string getNumber() const;
    virtual PresenceStateEnum::PresenceState getPresence() const;
    virtual std::string toString() const;
    void setPresence(PresenceStateEnum::PresenceState state);
    // What the contact service learns of the person from a record source:
    // the texts given replace the contact's; empty ones change nothing.
    void learn(const std::string& displayName, const std::string& phoneNumber,
               const std::string& uri, const std::string& email);
    // The presence object the IM-and-presence feature set made for the
    // contact; empty until one is set.
    virtual std::shared_ptr<Presence> getPresenceObject() const;
    void setPresenceObject(std::shared_ptr<Presence> presence);

private:
    mutable std::mutex mutex_;
    std::string jid_, displayName_, phoneNumber_, uri_, email_, username_;
    PresenceStateEnum::PresenceState presence_ = PresenceStateEnum::Unknown;
    std::shared_ptr<Presence> presenceObject_;
};

using ContactList = std::vector<std::shared_ptr<Contact>>;
using RecordSources = std::vector<std::shared_ptr<fennic::person::PersonRecordSource>>;

class ContactService : public UnifiedService {
public:
    // The factory, weakly, to reach the presence service; none for a
    // service on its own.
    explicit ContactService(std::weak_ptr<UnifiedFactory> factory = {});
    std::string getServiceName() const override;
    // Adds the address to the recent contacts (once) and answers its contact.
    virtual std::shared_ptr<Contact> addRecent(std::string address);
    // The known contact with that address, or an empty pointer.
    virtual std::shared_ptr<Contact> findContact(std::string address);
    virtual std::shared_ptr<Contact> findOrCreateContact(std::string address);
    virtual std::shared_ptr<ContactList> findContactsByJid(std::string jid);

    // Seeds a known contact (replacing one with the same address).
    void addContact(std::shared_ptr<Contact> contact);
    std::vector<std::string> recents() const;
    // The person-record sources handed to the contact service. Each is kept
    // and started; from then on searches ask it.
    void injectRecordSources(RecordSources sources);
    RecordSources recordSources() const;
    // What the user typed into the search box: every source is asked through
    // a predictive search of its own, on the calling thread, and waited for
    // (at most kSearchWait each); the people found, one contact per JID
    // (per record where there is none) in the order found, become known
    // contacts whose presence is watched.
    virtual ContactList searchContacts(const std::string& text);
    static constexpr unsigned kSearchWaitMilliseconds = 10000;

private:
    std::weak_ptr<UnifiedFactory> factory_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Contact>> contacts_;
    std::vector<std::string> recents_;
    RecordSources sources_;
};

// ---------------------------------------------------------------------------
// Telephony

class TelephonyParticipantNotifiers {
public:
    TelephonyParticipantNotifiers();
    virtual ~TelephonyParticipantNotifiers();
    // Told when the participant changes.
    virtual std::shared_ptr<Notifier> getFirstNotifier();

private:
    std::shared_ptr<Notifier> first_;
};

// One party of a call.
class TelephonyParticipant {
public:
    explicit TelephonyParticipant(std::shared_ptr<Contact> contact);
    virtual ~TelephonyParticipant();
    virtual std::shared_ptr<Contact> getContact() const;
    virtual std::shared_ptr<TelephonyParticipantNotifiers> getNotifiers();
    // Tells the participant's observers that it changed.
    void fireChanged();

private:
    std::shared_ptr<Contact> contact_;
    std::shared_ptr<TelephonyParticipantNotifiers> notifiers_;
};

class TelephonyConversationNotifiers {
public:
    TelephonyConversationNotifiers();
    virtual ~TelephonyConversationNotifiers();
    // Told when the call's state changes.
    virtual std::shared_ptr<Notifier> getCallStateNotifier();

private:
    std::shared_ptr<Notifier> callState_;
};

// A call. States: 1 on hook, 2 ring out, 3 ring in, 5 connected, 6 hold,
// 12 dialing (among others); types: 1 missed (also an incoming desk-phone
// call), 2 placed, 3 received.
class TelephonyConversation {
public:
    TelephonyConversation(int callType, std::vector<std::shared_ptr<Contact>> participants,
                          int state = 5);
    virtual ~TelephonyConversation();
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", made when the call is.
    virtual std::string getGuid() const;
    virtual std::shared_ptr<TelephonyConversationNotifiers> getNotifiers();
    virtual int getCallState() const;
    virtual int getCallType() const;
    virtual std::vector<std::shared_ptr<TelephonyParticipant>> getParticipants() const;
    // Changes the state and tells the call-state observers.
    void setCallState(int state);

private:
    friend class TelephonyService;
    mutable std::mutex mutex_;
    const std::string guid_;
    std::shared_ptr<TelephonyConversationNotifiers> notifiers_;
    int state_;
    int type_;
    std::vector<std::shared_ptr<TelephonyParticipant>> participants_;
    int lineCall_ = 0; // the call's id on the phone line, 0 for none
};

using TelephonyConversationList = std::vector<std::shared_ptr<TelephonyConversation>>;
// A change of the call list: a flag (always true), the calls added and the
// calls removed; either list may be empty, neither is null.
using ConversationsNotifier = BasicNotifier<bool, std::shared_ptr<TelephonyConversationList>,
                                            std::shared_ptr<TelephonyConversationList>>;

class TelephonyServiceNotifiers {
public:
    TelephonyServiceNotifiers();
    virtual ~TelephonyServiceNotifiers();
    virtual std::shared_ptr<ConversationsNotifier> getConversationsNotifier();

private:
    std::shared_ptr<ConversationsNotifier> conversations_;
};

// The phone the telephony service places its calls on and hears its calls
// from (in this tree the simulated Lync plays it).
class PhoneLine {
public:
    virtual ~PhoneLine();
    // Places a call to the parties ("tel:" numbers, "sip:" addresses): its id
    // on the line, 0 when the line cannot place it.
    virtual int placeCall(const std::vector<std::string>& parties) = 0;
    virtual void endCall(int id) = 0;
};

class TelephonyService : public UnifiedService {
public:
    TelephonyService();
    std::string getServiceName() const override;
    // A placed call: listed at once, dialing on a line (whose reports then
    // drive it), connected without one.
    virtual bool startCall(std::string number, bool withVideo);
    virtual bool startConference(std::shared_ptr<std::vector<std::string>> numbers,
                                 std::shared_ptr<ContactList> contacts, bool withVideo);
    virtual std::shared_ptr<TelephonyServiceNotifiers> getNotifiers();
    virtual TelephonyConversationList getConversations() const;
    // Adds an incoming or placed call (call types 1 missed, 2 placed,
    // 3 received) in the given state and tells the call-list observers.
    std::shared_ptr<TelephonyConversation>
    addConversation(int callType, std::vector<std::shared_ptr<Contact>> participants,
                    int state = 5);
    // Puts the call on hook, removes it and tells the call-list observers;
    // a call of the line is ended there too.
    void endConversation(const std::shared_ptr<TelephonyConversation>& conversation);

    // The phone line, from now on (null: none).
    void setLine(std::shared_ptr<PhoneLine> line);
    // The line's report on one of its calls: `state` is the call's new state
    // (1 on hook ends it). A call the service does not know yet is added as
    // a call of `callType` with `participants` (nothing for one that ended
    // or that the service already ended).
    void lineCallChanged(int lineCall, int callType,
                         std::vector<std::shared_ptr<Contact>> participants, int state);

private:
    std::shared_ptr<TelephonyConversation>
    placeCall(std::vector<std::shared_ptr<Contact>> participants,
              const std::vector<std::string>& parties);
    // With mutex_ held: the call listed, nobody told yet.
    std::shared_ptr<TelephonyConversation>
    addConversationLocked(int callType, std::vector<std::shared_ptr<Contact>> participants,
                          int state);
    void notifyAdded(const std::shared_ptr<TelephonyConversation>& conversation);

    mutable std::mutex mutex_;
    std::shared_ptr<TelephonyServiceNotifiers> notifiers_;
    TelephonyConversationList conversations_;
    std::shared_ptr<PhoneLine> line_;
    // Every call of the line the service has seen, by its id there (an
    // expired entry: a call that has gone).
    std::map<int, std::weak_ptr<TelephonyConversation>> lineCalls_;
};

// ---------------------------------------------------------------------------
// Configuration

class ConfigValue {
public:
    ConfigValue(std::wstring key, bool set, std::wstring value);
    virtual ~ConfigValue();
    virtual std::wstring getKey() const;
    virtual std::wstring getValue() const;
    virtual std::wstring getValueText() const;
    virtual bool isSet() const;
    // Set and not empty.
    bool hasValue() const;

private:
    std::wstring key_;
    bool set_;
    std::wstring value_;
};

// A source of configuration values that the configuration feature set asks
// after the values set through the configuration service; stores of higher
// priority are asked first.
class ConfigStore {
public:
    virtual ~ConfigStore();
    virtual std::string getName() const = 0;
    virtual int getPriority() const = 0;
    virtual bool retrieveValue(const std::wstring& key, std::wstring& value) const = 0;
};

class ConfigService : public UnifiedService {
public:
    std::string getServiceName() const override;
    // A value object for any key; isSet tells whether the key has one.
    virtual std::shared_ptr<ConfigValue> getConfigValue(std::wstring key);
    virtual void setConfigValue(std::wstring key, std::wstring value);

    void addConfigStore(std::shared_ptr<ConfigStore> store);
    void addPasswordKey(std::wstring key);
    bool isPasswordKey(const std::wstring& key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::wstring, std::wstring> values_;
    std::vector<std::shared_ptr<ConfigStore>> stores_;
    std::set<std::wstring> passwordKeys_;
};

// The configuration feature set: configuration stores join the configuration
// service through it.
class ConfigFeatureSet : public FeatureSet {
public:
    explicit ConfigFeatureSet(std::shared_ptr<ConfigService> service);
    virtual void addConfigStore(std::shared_ptr<ConfigStore> store);
    virtual void addPasswordKey(std::wstring key);

private:
    std::shared_ptr<ConfigService> service_;
};

// ---------------------------------------------------------------------------
// System: feature sets

class SystemService : public UnifiedService {
public:
    explicit SystemService(std::shared_ptr<FeatureSetController> controller);
    std::string getServiceName() const override;
    // The same controller that getFeatureSetController hands out.
    virtual void startFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                                  std::shared_ptr<FeatureSetIds> ids);
    virtual void stopFeatureSets(std::shared_ptr<FeatureSetLifecycleCallback> listener,
                                 std::shared_ptr<FeatureSetIds> ids);
    virtual std::shared_ptr<FeatureSetController> getFeatureSetController();
    // Ids started and not stopped since.
    FeatureSetIds startedFeatureSets() const;

private:
    std::shared_ptr<FeatureSetController> controller_;
};

// ---------------------------------------------------------------------------
// Conversations, meetings, presence

// The framework's conversations; plugins only ask whether it is there.
class ConversationService : public UnifiedService {
public:
    std::string getServiceName() const override;
};

// Chats and chat commands, carried by the IM-and-presence feature set's
// chat subset (feature set 1200) on the services dispatcher; without that
// feature set they are recorded only.
class InstantMessageConversationService : public UnifiedService {
public:
    explicit InstantMessageConversationService(std::weak_ptr<UnifiedFactory> factory = {});
    std::string getServiceName() const override;
    // A one-to-one chat with the contact: where the feature set carries
    // chats by its IM commands, as the Lync adapter does, the chat is opened
    // as IMCMD_DESKTOPSHARE_INVITATION's conversation.
    virtual bool startP2PChat(std::string jid);
    // Sends the contact a meeting invitation as the IM command `code` with
    // its content.
    virtual bool sendMeetingInvitation(std::string jid, int code, std::string content);

private:
    void sendCommand(const std::string& jid, int code, const std::string& content);
    std::weak_ptr<UnifiedFactory> factory_;
};

class MeetingService : public UnifiedService {
public:
    explicit MeetingService(std::weak_ptr<UnifiedFactory> factory = {});
    std::string getServiceName() const override;
    virtual bool isMeetingInProgress() const;
    virtual bool hasMeetingAccount() const;
    virtual bool startInstantMeeting(std::string meetingType,
                                     std::shared_ptr<std::vector<std::string>> participants);
    // The user invites one more person to the meeting in progress: the
    // invitation (IMCMD_CALENDAR_INVITEMORE, with the meeting's join URL,
    // topic and start time) goes over IM. False without a meeting.
    virtual bool inviteToMeeting(std::string jid);
    void setHasMeetingAccount(bool has);
    void endMeeting();
    // The meeting in progress: its join URL ("" without one).
    std::string joinUrl() const;

private:
    std::weak_ptr<UnifiedFactory> factory_;
    mutable std::mutex mutex_;
    bool inProgress_ = false;
    bool hasAccount_ = true;
    unsigned meetings_ = 0;
    std::string joinUrl_, topic_, startTime_;
};

// Presence of the framework's contacts: a watched contact gets a presence
// object from the IM-and-presence feature set, which is asked to watch it;
// the changes it reports reach the contact and are recorded.
class PresenceService : public UnifiedService {
public:
    explicit PresenceService(std::weak_ptr<UnifiedFactory> factory = {});
    std::string getServiceName() const override;
    virtual void watchContact(std::shared_ptr<Contact> contact, bool watch);
    std::vector<std::string> watchedContacts() const;

private:
    std::weak_ptr<UnifiedFactory> factory_;
    mutable std::mutex mutex_;
    std::vector<std::string> watched_;
};

} // namespace FennicUnified
