// fennic::ExpireCache: keys mapped to values with an expiry time per key.
// Keys are kept in expiry order; a key whose time has come moves to the
// expired list (it stays in the cache) and every listener hears of it once.
// One person timer is armed for the next expiry; when it fires, the expiry
// run is queued on the person library's worker pool (never on the timer's
// own thread). Always held in a shared pointer.
#pragma once

#include <fennic/ReadWriteLock.h>
#include <fennic/person/Listenable.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PersonTimer.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fennic {

template <class K, class V> class ExpireCache;

template <class K, class V> class ExpireCacheListener {
public:
    virtual ~ExpireCacheListener() = default;
    // Called with no lock of the cache held: the listener may call back.
    virtual void onCacheItemExpired(std::shared_ptr<ExpireCache<K, V>> cache, const K& key) = 0;
};

template <class K, class V>
class ExpireCache : public person::Listenable<ExpireCacheListener<K, V>>,
                    public std::enable_shared_from_this<ExpireCache<K, V>>,
                    public person::PersonTimerCallback {
public:
    using Timestamp = person::Timestamp;

    // Every put gives its key `lifetimeMs` from the moment of the put.
    explicit ExpireCache(int64_t lifetimeMs);
    ~ExpireCache() override;
    ExpireCache(const ExpireCache&) = delete;
    ExpireCache& operator=(const ExpireCache&) = delete;

    // The key's value and expiry time; false when the key is not held.
    virtual bool lookup(const K& key, std::shared_ptr<V>& value, Timestamp& expiry);
    // Stores the value with a fresh expiry time (now + lifetime).
    virtual void put(const K& key, const V& value);
    // Stores the value with the given expiry time.
    void put(const K& key, const V& value, Timestamp expiry);

    // The lookup, with expired set when the expiry time is not later than now.
    bool lookup(const K& key, std::shared_ptr<V>& value, bool& expired);
    // A copy of the key's value; empty when the key or its value is missing.
    std::shared_ptr<V> copyValue(const K& key);
    // The expired keys, then the live keys, each in expiry order.
    void keys(std::list<K>& result);
    std::set<K> liveKeys();
    std::set<K> expiredKeys();
    size_t itemCount();
    // Removes the key; false when it was not held. Keys that became due in
    // the meantime are reported to the listeners before it returns.
    bool remove(const K& key);
    void notifyCacheItemExpired(const K& key);

    // Moves every due key to the expired list, re-arms the timer for the
    // next one and tells the listeners: what the timer's run does.
    void expireDueKeys();
    // The timer's handler: queues expireDueKeys on the worker pool.
    void onTimer(person::PersonTimer* timer) override;

    // The period the timer was last armed with (0: stopped), for tests.
    int armedPeriodMs();

protected:
    // Hooks run at the start of copyValue and remove.
    virtual void onValueAccess(const K&) {}
    virtual void onRemove(const K&) {}

    struct Entry {
        std::shared_ptr<V> value;
        Timestamp expiry;
    };
    using Record = std::shared_ptr<std::pair<K, Timestamp>>;

    // With entriesLock held for writing: moves every key due within a
    // millisecond to mKeyExpiredTimeValQ (appending it to `expired`) and
    // re-arms the timer for the new front (stops it when none is left).
    void processExpiry(std::vector<K>& expired);

    std::map<K, Entry> entries;
    ReadWriteLock entriesLock;
    std::list<Record> mKeyTimeValQ;
    std::list<Record> mKeyExpiredTimeValQ;
    person::PersonTimer* expiryTimer;
    ReadWriteLock timerLock;

private:
    static void insertOrdered(std::list<Record>& list, Record record);
    static void eraseKey(std::list<Record>& list, const K& key);
    void notifyAll(const std::vector<K>& keys);

    int64_t lifetimeMicroseconds_;
    int armedPeriodMs_ = 0;
};

// The one instance the library uses: photo keys to image file paths.
extern template class ExpireCache<std::string, std::vector<std::string>>;

} // namespace fennic
