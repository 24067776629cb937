// FennicUnified::Notifier: calls its observers on each change and hands them
// the change's arguments (none for the plain Notifier). The notifier owns each
// registration; the caller gets a weak handle, so dropping the handle leaves
// the observer registered. removeObserver ends it.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace FennicUnified {

template <class... Args> class BasicNotifier {
public:
    using Function = std::function<void(Args...)>;
    struct Registration {
        Function function;
    };

    std::weak_ptr<Registration> addObserver(Function function) {
        auto registration = std::make_shared<Registration>(Registration{std::move(function)});
        std::lock_guard lock(mutex_);
        registrations_.push_back(registration);
        return registration;
    }

    void removeObserver(const std::weak_ptr<Registration>& registration) {
        auto target = registration.lock();
        if (!target)
            return;
        std::lock_guard lock(mutex_);
        std::erase(registrations_, target);
    }

    // Calls every observer, outside the notifier's lock: an observer may add
    // or remove observers, which takes effect from the next change.
    void notify(const Args&... args) {
        std::vector<std::shared_ptr<Registration>> current;
        {
            std::lock_guard lock(mutex_);
            current = registrations_;
        }
        for (auto& registration : current) {
            if (registration->function)
                registration->function(args...);
        }
    }

    std::size_t observerCount() const {
        std::lock_guard lock(mutex_);
        return registrations_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

using Notifier = BasicNotifier<>;

} // namespace FennicUnified
