// fennic::ReadWriteLock: writer-preferring reader/writer lock.
#include <fennic/ReadWriteLock.h>

namespace fennic {

void ReadWriteLock::readLock() {
    std::unique_lock<std::mutex> lock(mutex_);
    readersGo_.wait(lock, [this] { return state_ >= 0 && waitingWriters_ == 0; });
    ++state_;
}

int ReadWriteLock::writeLock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != 0) {
        ++waitingWriters_;
        writerGo_.wait(lock, [this] { return state_ == 0; });
        --waitingWriters_;
    }
    state_ = -1;
    return 0;
}

int ReadWriteLock::unlock() {
    bool wakeWriter = false;
    bool wakeReaders = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ < 0)
            state_ = 0;
        else if (state_ > 0)
            --state_;
        wakeWriter = waitingWriters_ != 0 && state_ == 0;
        wakeReaders = waitingWriters_ == 0;
    }
    if (wakeWriter)
        writerGo_.notify_one();
    else if (wakeReaders)
        readersGo_.notify_all();
    return 0;
}

} // namespace fennic
