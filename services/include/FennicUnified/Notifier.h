// FennicUnified::Notifier: calls its observers on each change. The notifier
// owns each registration; the caller gets a weak handle, so dropping the
// handle leaves the observer registered. removeObserver ends it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace FennicUnified {

class Notifier {
public:
    struct Registration {
        std::function<void()> function;
    };

    std::weak_ptr<Registration> addObserver(std::function<void()> function);
    void removeObserver(const std::weak_ptr<Registration>& registration);
    // Calls every observer, outside the notifier's lock.
    void notify();
    std::size_t observerCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

} // namespace FennicUnified
