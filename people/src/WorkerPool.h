// The person library's two background pools of two threads each (idle time
// 60 s): runInWorkerPool for the record sources and the photo manager,
// runInNotificationPool for the photo downloader's listener notifications.
// Each pool is made on first use and kept until the process ends, since its
// threads may still run then.
#pragma once

#include <fennic/Task.h>

#include <memory>

namespace fennic::person {

void runInWorkerPool(std::shared_ptr<Task> task);
void runInNotificationPool(std::shared_ptr<Task> task);

} // namespace fennic::person
