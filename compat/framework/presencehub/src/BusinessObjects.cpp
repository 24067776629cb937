// The framework's business-object base and presence notifiers.
#include <FennicUnified/BusinessObjects.h>

#include <atomic>
#include <cstdio>

namespace FennicUnified {

namespace {
std::string newGuid() {
    static std::atomic<unsigned long long> counter{0};
    unsigned long long n = ++counter;
    char text[40];
    std::snprintf(text, sizeof text, "{%08llX-0000-4000-8000-%012llX}", n >> 32,
                  n & 0xFFFFFFFFFFFFull);
    return text;
}
} // namespace

UnifiedBusinessObjectImpl::UnifiedBusinessObjectImpl(std::shared_ptr<UnifiedFactory> factory,
                                                     std::string typeName)
    : factory_(std::move(factory)), typeName_(std::move(typeName)), guid_(newGuid()) {}

UnifiedBusinessObjectImpl::~UnifiedBusinessObjectImpl() = default;

std::string UnifiedBusinessObjectImpl::getGuid() const {
    return guid_;
}

std::string UnifiedBusinessObjectImpl::toString() const {
    return typeName_ + " [" + guid_ + "]";
}

std::shared_ptr<Notifier> UnifiedBusinessObjectImpl::getNotifiers() {
    return notifier_;
}

void UnifiedBusinessObjectImpl::fireOnInfoChanged() {
    notifier_->notify();
}

void UnifiedBusinessObjectImpl::EnsureUpdateAccess() {
    std::lock_guard lock(mutex_);
    ++updates_;
}

unsigned UnifiedBusinessObjectImpl::updateCount() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

PresenceNotifiersImpl::PresenceNotifiersImpl() : presence_(std::make_shared<Notifier>()) {}
PresenceNotifiersImpl::~PresenceNotifiersImpl() = default;
std::shared_ptr<Notifier> PresenceNotifiersImpl::getPresenceNotifier() {
    return presence_;
}
void PresenceNotifiersImpl::firePresenceChanged() {
    presence_->notify();
}

} // namespace FennicUnified
