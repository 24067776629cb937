// The IM-and-presence feature set that a service plug-in provides (id 1200),
// and the feature subsets the framework asks it for.
#pragma once

#include <FennicUnified/FeatureSet.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace FennicUnified {

class Presence;

// Contact presence: presence objects and watch requests by JID.
class PresenceFeatureSubset {
public:
    virtual ~PresenceFeatureSubset();
    virtual void setSelfPresence(int state, int reason) = 0;
    virtual void refreshSelfPresence() = 0;
    virtual void setSelfMessage(const std::string& message, bool manual) = 0;
    virtual bool isSelfPresenceSupported(int state) = 0;
    virtual void setCapability(int capability, bool enabled) = 0;
    virtual void setLocation(const std::string& location, bool manual) = 0;
    virtual void resetSelfPresence() = 0;
    virtual std::shared_ptr<Presence> CreatePresence() = 0;
    virtual void StartWatching(const std::string& jid, bool limited) = 0;
    virtual void StopWatching(const std::string& jid, bool limited) = 0;
    virtual void setNote(const std::string& note, int kind, bool manual) = 0;
    virtual void setIdle(int seconds, bool idle) = 0;
    virtual bool isIdle() = 0;
    virtual void setAutoAway(int minutes) = 0;
    virtual void setAutoOffline(int minutes) = 0;
};

// One-to-one chat.
class P2PChatFeatureSubset {
public:
    virtual ~P2PChatFeatureSubset();
    virtual void SendInstantMessage(const std::string& jid, const std::string& message,
                                    const std::string& threadId,
                                    std::shared_ptr<UnifiedCallback> callback) = 0;
    virtual void SetKnownInstantMessageCommandCodes(std::shared_ptr<std::vector<int>> codes) = 0;
    virtual void SetIMCommandCodesToHandleAsMessage(std::shared_ptr<std::vector<int>> codes) = 0;
    virtual void SendInstantMessageCommand(const std::string& jid, int code,
                                           const std::string& content, const std::string& threadId,
                                           bool isP2P,
                                           std::shared_ptr<UnifiedCallback> callback) = 0;
    virtual void SendChatState(const std::string& jid, int chatState, bool isP2P) = 0;
    virtual std::string GenerateXMPPId() = 0;
};

// Privacy: blocked contacts and who may see the user's presence.
class PrivacyPolicyFeatureSubset {
public:
    virtual ~PrivacyPolicyFeatureSubset();
    virtual void blockContact(const std::string& jid) = 0;
    virtual bool isContactBlocked(const std::string& jid) = 0;
    virtual void unblockContact(const std::string& jid) = 0;
    virtual int getContactPolicy(const std::string& jid, int kind) = 0;
    virtual bool isPolicySupported(int kind) = 0;
    virtual bool setContactPolicy(const std::string& jid, int kind) = 0;
    virtual void refreshPolicies() = 0;
    virtual bool setDefaultPolicy(int kind, bool allow) = 0;
    virtual int getBlockedCount() = 0;
    virtual std::int64_t getPolicyVersion() = 0;
    virtual void setPolicyFlags(int flags, bool on) = 0;
    virtual bool isPrivacyEnabled() = 0;
};

class ContactSearchFeatureSubset;
class GroupChatFeatureSubset;
class FileTransferFeatureSubset;
class RosterFeatureSubset;
class MessageArchiveFeatureSubset;
class VCardFeatureSubset;

class IMPresenceFeatureSet : public FeatureSet {
public:
    ~IMPresenceFeatureSet() override;
    virtual std::shared_ptr<PresenceFeatureSubset> GetPresenceFeatureSubset() = 0;
    virtual std::shared_ptr<P2PChatFeatureSubset> GetP2PChatFeatureSubset() = 0;
    virtual std::shared_ptr<GroupChatFeatureSubset> GetGroupChatFeatureSubset() = 0;
    virtual std::shared_ptr<FileTransferFeatureSubset> GetFileTransferFeatureSubset() = 0;
    virtual std::shared_ptr<RosterFeatureSubset> GetRosterFeatureSubset() = 0;
    virtual std::shared_ptr<PrivacyPolicyFeatureSubset> GetPrivacyPolicyFeatureSubset() = 0;
    virtual std::shared_ptr<ContactSearchFeatureSubset> GetContactSearchFeatureSubset() = 0;
    virtual std::shared_ptr<MessageArchiveFeatureSubset> GetMessageArchiveFeatureSubset() = 0;
    virtual std::shared_ptr<VCardFeatureSubset> GetVCardFeatureSubset() = 0;
};

} // namespace FennicUnified
