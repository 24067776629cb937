// The framework's services as plugins and service plug-ins reach them through
// the service factory. Each keeps the state it is given and records what it
// was asked (ServiceRecords).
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
    Contact(std::string jid, std::string displayName, std::string phoneNumber);
    virtual ~Contact();
    virtual std::string getDisplayName() const;
    virtual std::string getJid() const;
    virtual std::string getPhoneNumber() const;
    virtual PresenceStateEnum::PresenceState getPresence() const;
    virtual std::string toString() const;
    void setPresence(PresenceStateEnum::PresenceState state);
    // The presence object the IM-and-presence feature set made for the
    // contact; empty until one is set.
    virtual std::shared_ptr<Presence> getPresenceObject() const;
    void setPresenceObject(std::shared_ptr<Presence> presence);

private:
    mutable std::mutex mutex_;
    std::string jid_, displayName_, phoneNumber_;
    PresenceStateEnum::PresenceState presence_ = PresenceStateEnum::Unknown;
    std::shared_ptr<Presence> presenceObject_;
};

using ContactList = std::vector<std::shared_ptr<Contact>>;
using RecordSources = std::vector<std::shared_ptr<fennic::person::PersonRecordSource>>;

class ContactService : public UnifiedService {
public:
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
    // The person-record sources handed to the contact service.
    void injectRecordSources(RecordSources sources);
    RecordSources recordSources() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Contact>> contacts_;
    std::vector<std::string> recents_;
    RecordSources sources_;
};

// ---------------------------------------------------------------------------
// Telephony

class TelephonyConversation {
public:
    TelephonyConversation(int callType, std::vector<std::string> participants);
    virtual ~TelephonyConversation();
    virtual std::shared_ptr<Notifier> getNotifiers();
    virtual int getCallState() const;
    virtual int getCallType() const;
    virtual std::vector<std::string> getParticipants() const;
    // Changes the state and tells the conversation's observers.
    void setCallState(int state);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
    int state_ = 5; // connected
    int type_;
    std::vector<std::string> participants_;
};

class TelephonyService : public UnifiedService {
public:
    std::string getServiceName() const override;
    virtual bool startCall(std::string number, bool withVideo);
    virtual bool startConference(std::shared_ptr<std::vector<std::string>> numbers,
                                 std::shared_ptr<ContactList> contacts, bool withVideo);
    // Told when a conversation is added or ends.
    virtual std::shared_ptr<Notifier> getNotifiers();
    virtual std::vector<std::shared_ptr<TelephonyConversation>> getConversations() const;
    // Adds an incoming or placed conversation (call types 1 missed, 2 placed,
    // 3 received) and tells the observers.
    std::shared_ptr<TelephonyConversation> addConversation(int callType,
                                                           std::vector<std::string> participants);
    // Puts the conversation on hook and removes it.
    void endConversation(const std::shared_ptr<TelephonyConversation>& conversation);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
    std::vector<std::shared_ptr<TelephonyConversation>> conversations_;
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

class InstantMessageConversationService : public UnifiedService {
public:
    std::string getServiceName() const override;
    virtual bool startP2PChat(std::string jid);
};

class MeetingService : public UnifiedService {
public:
    std::string getServiceName() const override;
    virtual bool isMeetingInProgress() const;
    virtual bool hasMeetingAccount() const;
    virtual bool startInstantMeeting(std::string meetingType,
                                     std::shared_ptr<std::vector<std::string>> participants);
    void setHasMeetingAccount(bool has);
    void endMeeting();

private:
    mutable std::mutex mutex_;
    bool inProgress_ = false;
    bool hasAccount_ = true;
};

class PresenceService : public UnifiedService {
public:
    std::string getServiceName() const override;
    virtual void watchContact(std::shared_ptr<Contact> contact, bool watch);
    std::vector<std::string> watchedContacts() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> watched_;
};

} // namespace FennicUnified
