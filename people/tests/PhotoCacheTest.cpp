// The expiring cache (expiry order, the expired list, the timer, listeners;
// on a fake clock) and the photo manager (pass-through, the byte budget and
// purge order, the index file, the "raw" rebuild, file names).
#include <fennic/person/ExpireCache.h>
#include <fennic/person/PhotoDownloader.h>
#include <fennic/person/PhotoManager.h>

#include <FennicLogControl.h>

#include "RecordTestSupport.h"
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <list>
#include <sstream>

namespace {

using namespace people_test;
using namespace fennic;
using namespace fennic::person;

using PhotoCache = ExpireCache<std::string, std::vector<std::string>>;
using Files = std::vector<std::string>;

// --- a fake clock -------------------------------------------------------------

std::atomic<int64_t> fakeNow{1'700'000'000'000'000};

int64_t fakeClock() {
    return fakeNow.load();
}

class FakeClock {
public:
    FakeClock() { Timestamp::setClock(&fakeClock); }
    ~FakeClock() { Timestamp::setClock(nullptr); }
    int64_t now() const { return fakeNow.load(); }
    void advance(int64_t microseconds) { fakeNow += microseconds; }
};

class ExpirySpy : public ExpireCacheListener<std::string, Files> {
public:
    void onCacheItemExpired(std::shared_ptr<PhotoCache> cache, const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        keys.push_back(key);
        caches.push_back(cache.get());
    }
    std::vector<std::string> heard() {
        std::lock_guard<std::mutex> lock(mutex);
        return keys;
    }
    std::mutex mutex;
    std::vector<std::string> keys;
    std::vector<PhotoCache*> caches;
};

std::list<std::string> keysOf(PhotoCache& cache) {
    std::list<std::string> keys;
    cache.keys(keys);
    return keys;
}

TEST(ExpireCacheTest, ExpiryTimingTable) {
    FakeClock clock;
    struct Case {
        int64_t offset; // expiry time minus now, microseconds
        bool expiredAtOnce;
        int armedMs;
    };
    const Case cases[] = {
        {-5'000'000, true, 0}, {0, true, 0},     {999, true, 0},
        {1000, false, 1},      {1999, false, 1}, {5'000'000, false, 5000},
    };
    for (const Case& c : cases) {
        auto cache = std::make_shared<PhotoCache>(60'000);
        auto spy = std::make_shared<ExpirySpy>();
        cache->addListener(spy);
        cache->put("k", Files{"f"}, Timestamp(clock.now() + c.offset));
        EXPECT_EQ(c.expiredAtOnce, cache->expiredKeys().count("k") == 1) << c.offset;
        EXPECT_EQ(!c.expiredAtOnce, cache->liveKeys().count("k") == 1) << c.offset;
        EXPECT_EQ(c.armedMs, cache->armedPeriodMs()) << c.offset;
        EXPECT_EQ(c.expiredAtOnce ? Files{"k"} : Files{}, spy->heard()) << c.offset;
        // The lookup calls a key expired only once its time has come.
        std::shared_ptr<Files> value;
        bool expired = true;
        ASSERT_TRUE(cache->lookup("k", value, expired));
        EXPECT_EQ(c.offset <= 0, expired) << c.offset;
        EXPECT_EQ(Files{"f"}, *value);
        EXPECT_EQ(1u, cache->itemCount());
        // A run the timer queued may still hold the cache for a moment.
        std::weak_ptr<PhotoCache> weak = cache;
        cache.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    }
}

TEST(ExpireCacheTest, RemoveKeepsTheListsAndTheTimerConsistent) {
    FakeClock clock;
    auto cache = std::make_shared<PhotoCache>(60'000);
    auto spy = std::make_shared<ExpirySpy>();
    cache->addListener(spy);
    const int64_t t = clock.now();
    cache->put("old", Files{"o"}, Timestamp(t - 10));
    cache->put("a", Files{"a"}, Timestamp(t + 2'000'000));
    cache->put("b", Files{"b"}, Timestamp(t + 3'000'000));
    cache->put("c", Files{"c"}, Timestamp(t + 9'000'000));
    EXPECT_EQ((std::list<std::string>{"old", "a", "b", "c"}), keysOf(*cache));
    EXPECT_EQ(2000, cache->armedPeriodMs());

    // A key of the expired list touches neither the timer nor the live list.
    EXPECT_TRUE(cache->remove("old"));
    EXPECT_EQ(2000, cache->armedPeriodMs());
    EXPECT_EQ((std::set<std::string>{"a", "b", "c"}), cache->liveKeys());

    // Removing the front re-arms for the next key and reports every key that
    // became due meanwhile.
    clock.advance(3'500'000);
    EXPECT_TRUE(cache->remove("a"));
    EXPECT_EQ((Files{"old", "b"}), spy->heard());
    EXPECT_EQ((std::set<std::string>{"b"}), cache->expiredKeys());
    EXPECT_EQ(5500, cache->armedPeriodMs());
    EXPECT_EQ((std::list<std::string>{"b", "c"}), keysOf(*cache));

    EXPECT_FALSE(cache->remove("a"));
    EXPECT_FALSE(cache->remove("never"));
    EXPECT_EQ(2u, cache->itemCount());
    EXPECT_EQ(nullptr, cache->copyValue("never"));
    EXPECT_EQ(Files{"c"}, *cache->copyValue("c"));
}

TEST(ExpireCacheTest, AKeyExpiredTwiceIsListedOnceAtItsLatestTime) {
    FakeClock clock;
    auto cache = std::make_shared<PhotoCache>(60'000);
    const int64_t t = clock.now();
    cache->put("x", Files{}, Timestamp(t - 30));
    cache->put("y", Files{}, Timestamp(t - 20));
    cache->put("x", Files{}, Timestamp(t - 10));
    EXPECT_EQ((std::list<std::string>{"y", "x"}), keysOf(*cache));
    EXPECT_EQ(2u, cache->itemCount());
    // A put refreshes a key's expiry: it is live again.
    cache->put("y", Files{"new"});
    EXPECT_EQ((std::set<std::string>{"y"}), cache->liveKeys());
    EXPECT_EQ(60'000, cache->armedPeriodMs());
}

TEST(ExpireCacheTest, TheTimerRunsExpiryOnThePoolAndListenersHearOfIt) {
    FakeClock clock;
    auto cache = std::make_shared<PhotoCache>(60'000);
    auto spy = std::make_shared<ExpirySpy>();
    auto gone = std::make_shared<ExpirySpy>();
    cache->addListener(spy);
    cache->addListener(gone);
    gone.reset();
    // Far enough ahead that the real timer does not fire during the test.
    cache->put("due", Files{"d"}, Timestamp(clock.now() + 50'000'000));
    cache->put("later", Files{"l"}, Timestamp(clock.now() + 900'000'000));
    clock.advance(60'000'000);
    cache->onTimer(nullptr); // what the person timer calls
    ASSERT_TRUE(eventually([&] { return !spy->heard().empty(); }));
    EXPECT_EQ(Files{"due"}, spy->heard());
    EXPECT_EQ(cache.get(), spy->caches[0]);
    EXPECT_EQ((std::set<std::string>{"later"}), cache->liveKeys());
    EXPECT_EQ(840'000, cache->armedPeriodMs());
    // The run on the pool holds the cache until it has finished.
    std::weak_ptr<PhotoCache> weak = cache;
    cache.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// --- the photo manager ----------------------------------------------------------

// A photo of `size` bytes.
std::shared_ptr<Data> photoOf(const std::string& folder, size_t size, char fill = 'p') {
    const std::string path = folder + "/photo-source";
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    auto data = std::make_shared<Data>(path);
    unlink(path.c_str());
    return data;
}

std::shared_ptr<Data> identity(std::shared_ptr<Data> photo, const std::string&) {
    return photo;
}

bool existsByWindowsPath(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return access(path.c_str(), F_OK) == 0;
}

class PhotoManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/photo-cache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        directory_ = root_ + "/cache";
    }
    void TearDown() override {
        PhotoManager::Configuration unconfigured;
        unconfigured.started = false;
        manager->configure(unconfigured);
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // A configured manager: cache directory, expiring cache, "small".
    void configure(unsigned budget = 200000, int writeDelayMs = 30000) {
        PhotoManager::Configuration configuration;
        configuration.cacheDirectory = directory_;
        configuration.expireCache = cache;
        configuration.transformations["small"] = &identity;
        configuration.maxCacheFileSize = budget;
        configuration.cacheWriteDelayMs = writeDelayMs;
        manager->configure(configuration);
    }
    std::shared_ptr<TestRecord> recordFor(const std::string& identifier) {
        auto record = std::make_shared<TestRecord>(source);
        record->identifier = identifier;
        record->photoUrl = "http://photos.example/" + identifier;
        return record;
    }
    std::string cached(const std::string& name) { return directory_ + "\\" + name; }

    std::string root_, directory_;
    std::shared_ptr<PhotoManager> manager = PhotoManager::getInstance();
    std::shared_ptr<PhotoCache> cache = std::make_shared<PhotoCache>(3'600'000);
    std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
};

TEST_F(PhotoManagerTest, UnconfiguredPhotosPassThroughUnwritten) {
    manager->configure(PhotoManager::Configuration{});
    auto record = recordFor("Lync:a@example.com");
    auto photo = photoOf(root_, 10);
    std::map<std::string, std::string> files;
    const auto result = manager->addPhoto(record, photo, "rep", files);
    ASSERT_EQ(1u, result.size());
    EXPECT_EQ(photo, result.at("rep"));
    EXPECT_EQ("", files.at("rep"));
    EXPECT_EQ(0u, manager->getCurrentUsedCacheSize());

    std::map<std::string, std::string> found;
    EXPECT_EQ((std::map<std::string, bool>{{"small", false}}),
              manager->getPhoto(record, "small", found));
    EXPECT_EQ("", found.at("small"));
    EXPECT_TRUE(manager->getPhoto(record, "", found).empty());
    EXPECT_FALSE(manager->isPhotoCacheItemExpired(record));
    EXPECT_EQ("", manager->getCacheFilePath());
}

TEST_F(PhotoManagerTest, OnlyPhotosBelowTheBudgetAreCached) {
    configure();
    auto record = recordFor("Lync:a@example.com");
    std::map<std::string, std::string> files;

    manager->addPhoto(record, photoOf(root_, 200000), "", files);
    EXPECT_EQ(cached("a%40example%2Ecom%5FLync_small.temp"), files.at("small"));
    EXPECT_TRUE(existsByWindowsPath(files.at("small")));
    EXPECT_EQ(0u, manager->getCurrentUsedCacheSize());
    EXPECT_EQ(0u, cache->itemCount());

    manager->addPhoto(record, photoOf(root_, 199999), "", files);
    EXPECT_EQ(cached("a%40example%2Ecom%5FLync_small.png"), files.at("small"));
    EXPECT_EQ(199999u, manager->getCurrentUsedCacheSize());

    // A replacement counts only the difference and keeps one file per key.
    manager->addPhoto(record, photoOf(root_, 600), "", files);
    EXPECT_EQ(600u, manager->getCurrentUsedCacheSize());
    EXPECT_EQ(Files{cached("a%40example%2Ecom%5FLync_small.png")},
              *cache->copyValue("Lync:a@example.com"));

    std::map<std::string, std::string> found;
    EXPECT_EQ((std::map<std::string, bool>{{"small", false}}),
              manager->getPhoto(record, "", found));
    EXPECT_EQ(files.at("small"), found.at("small"));

    // Caching off: beside the cache, as a ".temp" file.
    configure(0);
    EXPECT_EQ(cached("a%40example%2Ecom%5FLync_x.temp"),
              manager->setPhotoInCache(record, "x", photoOf(root_, 5)));
}

TEST_F(PhotoManagerTest, PurgeTakesExpiredKeysFirstAndSparesBusyOnes) {
    FakeClock clock;
    configure(1000);
    auto a = recordFor("a"), b = recordFor("b"), c = recordFor("c"), d = recordFor("d");
    // a is stored first and expires first; c has a download in flight.
    manager->setPhotoInCache(a, "small", photoOf(root_, 300));
    clock.advance(10'000'000);
    manager->setPhotoInCache(b, "small", photoOf(root_, 300));
    clock.advance(10'000'000);
    manager->setPhotoInCache(c, "small", photoOf(root_, 300));
    clock.advance(3'585'000'000); // a's hour has passed, b's not yet
    cache->expireDueKeys();
    ASSERT_EQ((std::set<std::string>{"a"}), cache->expiredKeys());
    c->setPendingPhotoDownloads("small");
    EXPECT_TRUE(manager->isPhotoCacheItemExpired(a));
    EXPECT_FALSE(manager->isPhotoCacheItemExpired(b));

    EXPECT_EQ(cached("d_small.png"), manager->setPhotoInCache(d, "small", photoOf(root_, 700)));
    EXPECT_FALSE(existsByWindowsPath(cached("a_small.png")));
    EXPECT_FALSE(existsByWindowsPath(cached("b_small.png")));
    EXPECT_TRUE(existsByWindowsPath(cached("c_small.png")));
    EXPECT_EQ((std::set<std::string>{"c", "d"}), cache->liveKeys());
    EXPECT_TRUE(cache->expiredKeys().empty());
    EXPECT_EQ(nullptr, manager->getPersonRecord("a"));
    EXPECT_EQ(1000u, manager->getCurrentUsedCacheSize());

    // Nothing more can go: the photo lands beside the cache.
    EXPECT_EQ(cached("d_other.temp"), manager->setPhotoInCache(d, "other", photoOf(root_, 10)));
}

TEST_F(PhotoManagerTest, TheIndexListsKeysAndImages) {
    FakeClock clock;
    configure();
    auto record = recordFor("Lync:a");
    manager->setPhotoInCache(record, "small", photoOf(root_, 42));
    manager->serializeCache();
    std::ifstream index(directory_ + "/PhotoCache", std::ios::binary);
    std::stringstream text;
    text << index.rdbuf();
    const int64_t expiry = clock.now() + 3'600'000'000;
    // A text file: the run time's text mode ends its lines with CR LF.
    EXPECT_EQ("121013\r\nLync:a," + std::to_string(expiry) +
                  ",1\r\nsmall,42,\\a%5FLync_small.png\r\n\r\n",
              text.str());

    // The record reads back; a record that is not a plain cache file name, or
    // whose size is out of range, is refused.
    struct Case {
        std::string line;
        std::string path;
    };
    const Case cases[] = {
        {"small,42,\\a%5FLync_small.png\n\n", cached("a%5FLync_small.png")},
        {"small,4x,\\a.png\n", ""},
        {"small,-1,\\a.png\n", ""},
        {"small,99999999999,\\a.png\n", ""},
        {"small,42,\\..\\a.png\n", ""},
        {"small,42,\\sub/a.png\n", ""},
        {"small,42,a.png\n", ""},
        {"small,42,\\..\n", ""},
    };
    for (const Case& c : cases) {
        std::istringstream stream(c.line);
        EXPECT_EQ(c.path, manager->readImageFromDisk(stream)) << c.line;
    }
}

TEST_F(PhotoManagerTest, AFailedIndexWriteDoesNotStopLaterWrites) {
    configure(200000, 100);
    // The index cannot be opened while a folder holds its name.
    const std::string index = directory_ + "/PhotoCache";
    ASSERT_EQ(0, mkdir(index.c_str(), 0700));
    fenniclogger::setLevel("fennic.person", FennicLogLevel_Info);
    fenniclogger::FennicLogCapture capture;
    manager->setPhotoInCache(recordFor("one"), "small", photoOf(root_, 10));
    ASSERT_TRUE(eventually([&] { return capture.contains("Failed to open cache file"); }));
    ASSERT_EQ(0, rmdir(index.c_str()));

    // The failed write stopped its timer, so a later change schedules a new
    // write (the store is repeated until the stop has happened).
    ASSERT_TRUE(eventually([&] {
        manager->setPhotoInCache(recordFor("two"), "small", photoOf(root_, 10));
        return access(index.c_str(), F_OK) == 0;
    }));
}

TEST_F(PhotoManagerTest, ARawImageIsRebuiltIntoTheRepresentationAskedFor) {
    // A rebuilt image that does not fit beside the raw one is answered from
    // outside the cache, and the raw image stays.
    struct Case {
        unsigned budget;
        std::string answer;
        bool rawKept;
        Files files;
    };
    const Case cases[] = {
        {200000, "r%5FLync_small.png", false, {"r%5FLync_small.png"}},
        {10, "r%5FLync_small.temp", true, {"r%5FLync_raw.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        cache->remove("Lync:r");
        configure(c.budget);
        auto record = recordFor("Lync:r");
        const std::string raw = manager->setPhotoInCache(record, "raw", photoOf(root_, 7));
        ASSERT_EQ(cached("r%5FLync_raw.png"), raw);
        std::map<std::string, std::string> found;
        EXPECT_EQ((std::map<std::string, bool>{{"small", false}}),
                  manager->getPhoto(record, "small", found));
        EXPECT_EQ(cached(c.answer), found.at("small"));
        std::string answered = found.at("small");
        std::replace(answered.begin(), answered.end(), '\\', '/');
        std::ifstream image(answered, std::ios::binary);
        EXPECT_EQ(std::string(7, 'p'), std::string(std::istreambuf_iterator<char>(image), {}));
        EXPECT_EQ(c.rawKept, existsByWindowsPath(raw));
        Files files;
        for (const std::string& name : c.files)
            files.push_back(cached(name));
        EXPECT_EQ(files, *cache->copyValue("Lync:r"));
        EXPECT_EQ(7u, manager->getCurrentUsedCacheSize());
    }
}

TEST_F(PhotoManagerTest, ExpiryReachesTheRecordsListeners) {
    FakeClock clock;
    configure();
    auto record = recordFor("Lync:e");
    struct ExpiredSpy : RecordSpy {
        void onPhotoCacheExpired(std::shared_ptr<PersonRecord>) override { ++expired; }
        std::atomic<int> expired{0};
    };
    auto spy = std::make_shared<ExpiredSpy>();
    record->addListener(spy);
    manager->setPhotoInCache(record, "small", photoOf(root_, 5));
    clock.advance(3'600'000'000);
    cache->expireDueKeys();
    ASSERT_TRUE(eventually([&] { return spy->expired.load() == 1; }));

    std::map<std::string, std::string> found;
    EXPECT_EQ((std::map<std::string, bool>{{"small", true}}),
              manager->getPhoto(record, "small", found));
    EXPECT_EQ(cached("e%5FLync_small.png"), found.at("small"));
}

TEST(PhotoNamesTest, KeysStemsAndLogText) {
    struct Case {
        std::string identifier;
        std::string key, stem;
    };
    const Case cases[] = {
        {"Lync:a@b.c", "Lync:a@b.c", "a@b.c_Lync"},
        {"a:b:c", "a:b:c", "a:b:c"},
        {"x,y", "x_y", "x_y"},
        {"plain", "plain", "plain"},
    };
    auto source = std::make_shared<TestSource>();
    for (const Case& c : cases) {
        TestRecord record(source);
        record.identifier = c.identifier;
        EXPECT_EQ(c.key, PhotoManager::photoKey(record));
        EXPECT_EQ(c.stem, PhotoManager::fileStem(PhotoManager::photoKey(record)));
    }
    EXPECT_EQ("a%3Ab%3Ac", escapeFileName("a:b:c"));
    EXPECT_EQ("/a b%25_", PhotoManager::decodeForLog("%2Fa%20b%25%5F"));
}

} // namespace
