// fennic/Mutex.h - the lock of the Lync-side modules and its scoped holder.
//
// Header-only: every module that locks compiles its own copy. The mutex is
// recursive for its owner, so a thread that holds it may take it again and
// must release it as often. It always locks: there is no state in which
// lock() returns without exclusion.
#ifndef FENNIC_MUTEX_H
#define FENNIC_MUTEX_H

#include <mutex>

namespace fennic {

class Mutex {
public:
    // Constant-initialised, so a static Mutex is usable from any module's
    // static initialisation.
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until the calling thread holds the mutex; returns 0.
    int lock() {
        m_mutex.lock();
        return 0;
    }
    // Gives up one hold of the calling thread; returns 0.
    int unlock() {
        m_mutex.unlock();
        return 0;
    }

private:
    std::recursive_mutex m_mutex;
};

// Holds a mutex from construction until release() or the end of its scope,
// an exception included.
class ScopedLock {
public:
    explicit ScopedLock(Mutex* mutex) : m_mutex(mutex) {
        if (m_mutex)
            m_mutex->lock();
    }
    ~ScopedLock() { release(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Unlocks once: the result of unlock(), or 0 when already released.
    int release() {
        if (!m_mutex)
            return 0;
        Mutex* mutex = m_mutex;
        m_mutex = nullptr;
        return mutex->unlock();
    }

private:
    Mutex* m_mutex;
};

} // namespace fennic

#endif // FENNIC_MUTEX_H
