// fennic::person::Listenable: a set of weakly held listeners, one entry per
// listener, in owner order. Notifiers copy the set under its mutex and call
// the copy without it, so a listener may add listeners while it is called.
#pragma once

#include <fennic/Mutex.h>

#include <memory>
#include <set>

namespace fennic::person {

template <class Listener> class Listenable {
public:
    using ListenerSet = std::set<std::weak_ptr<Listener>, std::owner_less<std::weak_ptr<Listener>>>;

    // Adding a listener already in the set keeps one entry.
    void addListener(const std::shared_ptr<Listener>& listener) {
        ScopedLock lock(&listenersMutex);
        listeners.insert(listener);
    }

    ListenerSet copyListeners() {
        ScopedLock lock(&listenersMutex);
        return listeners;
    }

    size_t listenerCount() {
        ScopedLock lock(&listenersMutex);
        return listeners.size();
    }

    // Calls live(listener) for each live listener of a copy of the set and
    // expired() for each one whose owner has gone (it stays in the set).
    template <class Live, class Expired> void forEachListener(Live live, Expired expired) {
        for (const std::weak_ptr<Listener>& weak : copyListeners()) {
            if (std::shared_ptr<Listener> listener = weak.lock())
                live(listener);
            else
                expired();
        }
    }

protected:
    Listenable() = default;
    ~Listenable() = default;

    ListenerSet listeners;
    Mutex listenersMutex;
};

} // namespace fennic::person
