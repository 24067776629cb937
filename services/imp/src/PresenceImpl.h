// FennicUnified::PresenceBaseImpl and PresenceImpl: the presence object the
// adapter makes for the framework's contacts, and the presence name tables.
#pragma once

#include "UnifiedFactoryWrapper.h"

#include <FennicUnified/BusinessObjects.h>

#include <memory>
#include <mutex>
#include <string>

namespace FennicUnified {

// "Available" ... "Unknown" for 0 to 5; empty for any other value.
std::string presenceStateName(int state);
// The status names used by getStatusText, index 0 to 14; empty otherwise.
std::string presenceStatusName(int index);

class PresenceBaseImpl : public UnifiedBusinessObjectImpl, public Presence {
public:
    explicit PresenceBaseImpl(std::shared_ptr<UnifiedFactory> factory);

    std::shared_ptr<PresenceNotifiersImpl> getNotifiers() override;
    PresenceStateEnum::PresenceState getState() const override;
    std::string getMessage() const override;
    bool getInMeeting() const override;
    bool getInMeridaneMeeting() const override;
    bool getSharingDesktop() const override;
    int getIMState() const override;
    int getPhoneState() const override;
    bool getHasPhone() const override;
    bool getIsManual() const override;
    bool getUnlabelledFlag() const override;
    bool getIsSecure() const override;
    std::shared_ptr<UnifiedBusinessObject> getAttachedObject() const override;
    void setAttachedObject(std::shared_ptr<UnifiedBusinessObject> object) override;

    virtual void ensureNotifiers();
    void setState(PresenceStateEnum::PresenceState state) override;
    void setMessage(const std::string& message) override;
    virtual void setInMeeting(bool value);
    virtual void setInMeridaneMeeting(bool value);
    virtual void setSharingDesktop(bool value);
    virtual void setIMState(int value);
    virtual void setPhoneState(int value);
    virtual void setHasPhone(bool value);
    virtual void setIsManual(bool value);
    virtual void setUnlabelledFlag(bool value);
    virtual void setIsSecure(bool value);

    std::string getGuid() const override;
    std::string toString() const override;
    virtual std::string getInterfaceName() const;

protected:
    // Every read and write passes the framework's update-access check first.
    void access() const;

private:
    PresenceStateEnum::PresenceState state_ = PresenceStateEnum::Unknown;
    std::string message_;
    bool inMeeting_ = false;
    bool inMeridaneMeeting_ = false;
    bool sharingDesktop_ = false;
    int imState_ = 3;
    int phoneState_ = 2;
    bool hasPhone_ = false;
    bool isManual_ = false;
    bool unlabelledFlag_ = false;
    bool isSecure_ = false;
    std::shared_ptr<UnifiedBusinessObject> attachedObject_;

    std::mutex notifiersMutex_;
    std::shared_ptr<PresenceNotifiersImpl> notifiers_;
    std::weak_ptr<Notifier::Registration> notifiersRegistration_;
};

class PresenceImpl : public PresenceBaseImpl {
public:
    explicit PresenceImpl(std::shared_ptr<UnifiedFactoryWrapper> wrapper);

    // Back to the values of a new object; State 5 in phone mode, else 3.
    void clear();
    std::string toString() const override;
    virtual std::string getStatusText(bool omitStateName) const;

private:
    std::shared_ptr<UnifiedFactoryWrapper> wrapper_;
};

} // namespace FennicUnified
