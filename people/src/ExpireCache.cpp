// fennic::ExpireCache: the expiry lists, the timer and the listener
// notifications, compiled for the instance the photo manager uses.
#include <fennic/Task.h>
#include <fennic/person/ExpireCache.h>

#include "PersonLog.h"
#include "WorkerPool.h"

#include <algorithm>
#include <climits>

namespace fennic {

namespace {

// The longest period the timer is armed with; a later expiry re-arms it.
constexpr int64_t kLongestArmMs = 24LL * 60 * 60 * 1000;

// One expiry run of a cache, on the worker pool. The work holds the cache,
// so the timer's thread never holds the last reference to it.
template <class K, class V> class ExpiryWork : public Task {
public:
    explicit ExpiryWork(std::shared_ptr<ExpireCache<K, V>> cache) : cache_(std::move(cache)) {}
    void execute() override { cache_->expireDueKeys(); }

private:
    std::shared_ptr<ExpireCache<K, V>> cache_;
};

} // namespace

template <class K, class V>
ExpireCache<K, V>::ExpireCache(int64_t lifetimeMs)
    : expiryTimer(new person::PersonTimer(this, 1000, true, "ExpireCache")),
      lifetimeMicroseconds_(lifetimeMs * 1000) {}

template <class K, class V> ExpireCache<K, V>::~ExpireCache() {
    person::PersonTimer* timer;
    {
        WriteLock lock(timerLock);
        timer = expiryTimer;
        expiryTimer = nullptr;
    }
    // Waits for a handler that is still running; it finds no cache to lock.
    delete timer;
}

template <class K, class V>
bool ExpireCache<K, V>::lookup(const K& key, std::shared_ptr<V>& value, Timestamp& expiry) {
    ReadLock lock(entriesLock);
    auto found = entries.find(key);
    if (found == entries.end())
        return false;
    value = found->second.value;
    expiry = found->second.expiry;
    return true;
}

template <class K, class V> void ExpireCache<K, V>::put(const K& key, const V& value) {
    put(key, value, Timestamp(Timestamp::now().microseconds + lifetimeMicroseconds_));
}

template <class K, class V>
void ExpireCache<K, V>::put(const K& key, const V& value, Timestamp expiry) {
    std::vector<K> expired;
    {
        WriteLock lock(entriesLock);
        entries[key] = Entry{std::make_shared<V>(value), expiry};
        eraseKey(mKeyTimeValQ, key);
        eraseKey(mKeyExpiredTimeValQ, key);
        insertOrdered(mKeyTimeValQ, std::make_shared<std::pair<K, Timestamp>>(key, expiry));
        processExpiry(expired);
    }
    notifyAll(expired);
}

template <class K, class V>
bool ExpireCache<K, V>::lookup(const K& key, std::shared_ptr<V>& value, bool& expired) {
    Timestamp expiry;
    if (!lookup(key, value, expiry))
        return false;
    expired = expiry.microseconds <= Timestamp::now().microseconds;
    return true;
}

template <class K, class V> std::shared_ptr<V> ExpireCache<K, V>::copyValue(const K& key) {
    onValueAccess(key);
    ReadLock lock(entriesLock);
    auto found = entries.find(key);
    if (found == entries.end() || !found->second.value)
        return nullptr;
    return std::make_shared<V>(*found->second.value);
}

template <class K, class V> void ExpireCache<K, V>::keys(std::list<K>& result) {
    WriteLock lock(entriesLock);
    for (const Record& record : mKeyExpiredTimeValQ)
        result.push_back(record->first);
    for (const Record& record : mKeyTimeValQ)
        result.push_back(record->first);
}

template <class K, class V> std::set<K> ExpireCache<K, V>::liveKeys() {
    WriteLock lock(entriesLock);
    std::set<K> result;
    for (const Record& record : mKeyTimeValQ)
        result.insert(record->first);
    return result;
}

template <class K, class V> std::set<K> ExpireCache<K, V>::expiredKeys() {
    WriteLock lock(entriesLock);
    std::set<K> result;
    for (const Record& record : mKeyExpiredTimeValQ)
        result.insert(record->first);
    return result;
}

template <class K, class V> size_t ExpireCache<K, V>::itemCount() {
    ReadLock lock(entriesLock);
    return entries.size();
}

template <class K, class V> bool ExpireCache<K, V>::remove(const K& key) {
    onRemove(key);
    std::vector<K> expired;
    {
        WriteLock lock(entriesLock);
        if (entries.erase(key) == 0)
            return false;
        auto inExpired = std::find_if(mKeyExpiredTimeValQ.begin(), mKeyExpiredTimeValQ.end(),
                                      [&](const Record& record) { return record->first == key; });
        if (inExpired != mKeyExpiredTimeValQ.end()) {
            mKeyExpiredTimeValQ.erase(inExpired);
        } else if (mKeyTimeValQ.empty()) {
            PERSON_TRACE("fennic::ExpireCache::remove",
                         "mKeyTimeValQ is empty and so returning... ");
            return true;
        } else if (mKeyTimeValQ.front()->first == key) {
            {
                ReadLock timer(timerLock);
                if (expiryTimer && expiryTimer->isActive())
                    expiryTimer->stop();
            }
            mKeyTimeValQ.pop_front();
            processExpiry(expired);
        } else {
            eraseKey(mKeyTimeValQ, key);
        }
        PERSON_TRACE("fennic::ExpireCache::remove",
                     "Size of mKeyTimeValQ: %d & Size of mKeyExpiredTimeValQ: %d ",
                     static_cast<int>(mKeyTimeValQ.size()),
                     static_cast<int>(mKeyExpiredTimeValQ.size()));
    }
    notifyAll(expired);
    return true;
}

template <class K, class V> void ExpireCache<K, V>::notifyCacheItemExpired(const K& key) {
    static const char* const function = "fennic::ExpireCache::notifyCacheItemExpired";
    std::shared_ptr<ExpireCache<K, V>> self = this->weak_from_this().lock();
    if (!self)
        return; // being destroyed: nobody may be handed the cache any more
    PERSON_TRACE(function, "Notify %d listeners that %s expired",
                 static_cast<int>(this->listenerCount()), std::string(key).c_str());
    this->forEachListener(
        [&](const std::shared_ptr<ExpireCacheListener<K, V>>& listener) {
            PERSON_TRACE(function, "Triggering onCacheItemExpired on %s", std::string(key).c_str());
            listener->onCacheItemExpired(self, key);
        },
        [&] {
            PERSON_LOG(3, function, "(%p) listener expired without removing itself.",
                       static_cast<void*>(this));
        });
}

template <class K, class V> void ExpireCache<K, V>::expireDueKeys() {
    std::vector<K> expired;
    {
        WriteLock lock(entriesLock);
        processExpiry(expired);
    }
    notifyAll(expired);
}

template <class K, class V> void ExpireCache<K, V>::onTimer(person::PersonTimer*) {
    if (std::shared_ptr<ExpireCache<K, V>> self = this->weak_from_this().lock())
        person::runInWorkerPool(std::make_shared<ExpiryWork<K, V>>(std::move(self)));
}

template <class K, class V> int ExpireCache<K, V>::armedPeriodMs() {
    ReadLock lock(timerLock);
    return armedPeriodMs_;
}

template <class K, class V> void ExpireCache<K, V>::processExpiry(std::vector<K>& expired) {
    while (!mKeyTimeValQ.empty()) {
        Record front = mKeyTimeValQ.front();
        const int64_t left = front->second.microseconds - Timestamp::now().microseconds;
        if (left < 1000) {
            mKeyTimeValQ.pop_front();
            expired.push_back(front->first);
            eraseKey(mKeyExpiredTimeValQ, front->first);
            insertOrdered(mKeyExpiredTimeValQ, front);
            continue;
        }
        // The timer is a kept, repeating one: restarting it from its own
        // run is safe, and a spurious run finds nothing due.
        WriteLock lock(timerLock);
        armedPeriodMs_ = static_cast<int>(std::min<int64_t>(left / 1000, kLongestArmMs));
        if (expiryTimer)
            expiryTimer->restart(armedPeriodMs_);
        return;
    }
    WriteLock lock(timerLock);
    armedPeriodMs_ = 0;
    if (expiryTimer)
        expiryTimer->stop();
}

template <class K, class V>
void ExpireCache<K, V>::insertOrdered(std::list<Record>& list, Record record) {
    // After the last record whose time is earlier: before records of equal time.
    auto at = list.end();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get()->second.microseconds >= record->second.microseconds) {
            at = it;
            break;
        }
    list.insert(at, std::move(record));
}

template <class K, class V>
void ExpireCache<K, V>::eraseKey(std::list<Record>& list, const K& key) {
    list.remove_if([&](const Record& record) { return record->first == key; });
}

template <class K, class V> void ExpireCache<K, V>::notifyAll(const std::vector<K>& keys) {
    for (const K& key : keys)
        notifyCacheItemExpired(key);
}

template class ExpireCache<std::string, std::vector<std::string>>;

} // namespace fennic
