// FennicUnified::FeatureSetEventManagerOstwick: stands between the presence
// listener and the services dispatcher; by its state it drops, holds or hands
// over the tasks it is given.
#pragma once

#include <fennic/Mutex.h>
#include <fennic/Task.h>

#include <list>
#include <memory>

namespace FennicUnified {

class UnifiedFactory;

class FeatureSetEventManagerOstwick {
public:
    enum State { Discard = 0, Queue = 1, HandOver = 2 };

    explicit FeatureSetEventManagerOstwick(std::shared_ptr<UnifiedFactory> factory);

    // Drops the task (state 0 or unknown), queues it (1) or enqueues it on
    // the services dispatcher at once (2).
    void addTask(std::shared_ptr<fennic::Task> task);
    // 0 discards the queue, 1 creates one, 2 hands it over in arrival order;
    // then the state becomes the value given.
    void setState(int state);

private:
    void createQueue();
    void deleteQueue();
    void flushQueue();
    void dispatchTask(std::shared_ptr<fennic::Task> task);

    std::shared_ptr<UnifiedFactory> factory_;
    std::shared_ptr<std::list<std::shared_ptr<fennic::Task>>> queuedItems_;
    fennic::Mutex lock_;
    int state_ = Discard;
};

} // namespace FennicUnified
