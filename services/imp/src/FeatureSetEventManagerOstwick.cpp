// The deferred event manager: drops, queues or hands over presence tasks.
#include "FeatureSetEventManagerOstwick.h"

#include "Logging.h"

#include <FennicUnified/UnifiedFactory.h>

#include <cassert>

namespace FennicUnified {

namespace {
FennicLogger* logger() {
    static FennicLogger* l =
        FennicLogger_getLogger("fennic-unified.imp.PresenceAdapter.FeatureSetEventManagerOstwick");
    return l;
}

// A line of the manager's `member`.
#define MANAGER_LOG(level, member, expr)                                                           \
    IMP_LOG(logger(), level, "FeatureSetEventManager", "FeatureSetEventManagerOstwick::" member,   \
            expr)
#define MANAGER_DEBUG(member, expr) MANAGER_LOG(FennicLogLevel_Debug, member, expr)
} // namespace

FeatureSetEventManagerOstwick::FeatureSetEventManagerOstwick(
    std::shared_ptr<UnifiedFactory> factory)
    : factory_(std::move(factory)) {}

void FeatureSetEventManagerOstwick::addTask(std::shared_ptr<fennic::Task> task) {
    fennic::ScopedLock hold(&lock_);
    switch (state_) {
    case Queue:
        if (queuedItems_)
            queuedItems_->push_back(std::move(task));
        break;
    case HandOver:
        dispatchTask(std::move(task));
        break;
    default:
        break;
    }
}

void FeatureSetEventManagerOstwick::setState(int state) {
    fennic::ScopedLock hold(&lock_);
    switch (state) {
    case Discard:
        deleteQueue();
        break;
    case Queue:
        createQueue();
        break;
    case HandOver:
        flushQueue();
        break;
    default:
        break;
    }
    state_ = state;
}

void FeatureSetEventManagerOstwick::createQueue() {
    fennic::ScopedLock hold(&lock_);
    assert(queuedItems_ == nullptr && "queuedItems == NULL");
    // A second switch to queueing keeps the tasks already held.
    if (!queuedItems_)
        queuedItems_ = std::make_shared<std::list<std::shared_ptr<fennic::Task>>>();
}

void FeatureSetEventManagerOstwick::deleteQueue() {
    fennic::ScopedLock hold(&lock_);
    if (!queuedItems_)
        return;
    MANAGER_DEBUG("deleteQueue", "Discarding " << queuedItems_->size() << " deferred events");
    queuedItems_.reset();
}

void FeatureSetEventManagerOstwick::flushQueue() {
    fennic::ScopedLock hold(&lock_);
    if (!queuedItems_)
        return;
    MANAGER_DEBUG("flushQueue", "Adding " << queuedItems_->size()
                                          << " deferred events to the service dispatcher");
    while (!queuedItems_->empty()) {
        dispatchTask(queuedItems_->front());
        queuedItems_->pop_front();
    }
    queuedItems_.reset();
}

void FeatureSetEventManagerOstwick::dispatchTask(std::shared_ptr<fennic::Task> task) {
    std::shared_ptr<ServicesDispatcher> dispatcher =
        factory_ ? factory_->getServicesDispatcher() : nullptr;
    if (!dispatcher) {
        MANAGER_LOG(FennicLogLevel_Warning, "dispatchTask",
                    "No services dispatcher; dropping "
                        << (task ? task->toString() : "a null task"));
        return;
    }
    dispatcher->enqueue(std::move(task));
}

} // namespace FennicUnified
