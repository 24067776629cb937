// Business objects of the framework (PresenceHub): the base every business
// object derives from, the presence interface and the presence notifiers.
#pragma once

#include <FennicUnified/Notifier.h>
#include <FennicUnified/PresenceState.h>

#include <memory>
#include <mutex>
#include <string>

namespace FennicUnified {

class UnifiedFactory;

class UnifiedBusinessObject {
public:
    virtual ~UnifiedBusinessObject();
    virtual std::string getGuid() const = 0;
    virtual std::string toString() const = 0;
};

// Factory, type name, observers and a process-unique identifier.
class UnifiedBusinessObjectImpl : public virtual UnifiedBusinessObject {
public:
    UnifiedBusinessObjectImpl(std::shared_ptr<UnifiedFactory> factory, std::string typeName);
    ~UnifiedBusinessObjectImpl() override;

    std::string getGuid() const override;
    // "<type name> [<guid>]".
    std::string toString() const override;
    std::shared_ptr<Notifier> getNotifiers();
    // Tells the observers that the object's information changed.
    void fireOnInfoChanged();
    // Every update of the object passes here first; the framework's objects
    // may be updated from any thread, so it only counts updates.
    void EnsureUpdateAccess();
    unsigned updateCount() const;

protected:
    std::shared_ptr<UnifiedFactory> factory() const { return factory_; }
    const std::string& typeName() const { return typeName_; }

private:
    std::shared_ptr<UnifiedFactory> factory_;
    std::string typeName_;
    std::string guid_;
    std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
    mutable std::mutex mutex_;
    unsigned updates_ = 0;
};

class PresenceNotifiersImpl;

// A contact's presence as the framework shows it.
class Presence : public virtual UnifiedBusinessObject {
public:
    virtual std::shared_ptr<PresenceNotifiersImpl> getNotifiers() = 0;
    virtual PresenceStateEnum::PresenceState getState() const = 0;
    virtual std::string getMessage() const = 0;
    virtual bool getInMeeting() const = 0;
    virtual bool getInMeridaneMeeting() const = 0;
    virtual bool getSharingDesktop() const = 0;
    virtual int getIMState() const = 0;
    virtual int getPhoneState() const = 0;
    virtual bool getHasPhone() const = 0;
    virtual bool getIsManual() const = 0;
    virtual bool getUnlabelledFlag() const = 0;
    virtual bool getIsSecure() const = 0;
    virtual std::shared_ptr<UnifiedBusinessObject> getAttachedObject() const = 0;
    virtual void setAttachedObject(std::shared_ptr<UnifiedBusinessObject> object) = 0;
    virtual void setState(PresenceStateEnum::PresenceState state) = 0;
    virtual void setMessage(const std::string& message) = 0;
};

// Observers of presence changes, one notifier for the contact's presence.
class PresenceNotifiersImpl {
public:
    PresenceNotifiersImpl();
    virtual ~PresenceNotifiersImpl();
    virtual std::shared_ptr<Notifier> getPresenceNotifier();
    void firePresenceChanged();

private:
    std::shared_ptr<Notifier> presence_;
};

} // namespace FennicUnified
