// fennic::person::PhotoManager: the process-wide contact photo store. It
// turns a photo into one image per registered representation through
// transformation functions, keeps the images as files in its cache directory
// within a byte budget, remembers per photo key which images belong to it and
// when the key expires (an expiring cache), writes an index file "PhotoCache"
// some seconds after a change, and tells a record's listeners when its cached
// photo has expired.
//
// The product never configures the manager: without transformations photos
// pass through addPhoto unwritten, and without an expiring cache every look-
// up is a miss. configure() sets it up (tests do). Files the manager writes
// outside a configured cache directory go to a private scratch folder of the
// process (mode 0700, made new under the user's temporary folder).
#pragma once

#include <fennic/Data.h>
#include <fennic/ReadWriteLock.h>
#include <fennic/Task.h>
#include <fennic/person/ExpireCache.h>
#include <fennic/person/PersonTimer.h>

#include <atomic>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace fennic::person {

class PersonRecord;

class PhotoManager : public PersonTimerCallback,
                     public ExpireCacheListener<std::string, std::vector<std::string>>,
                     public std::enable_shared_from_this<PhotoManager> {
public:
    // Takes the photo and the representation name; an empty or zero-sized
    // result is a failed transformation.
    using Transformation =
        std::function<std::shared_ptr<Data>(std::shared_ptr<Data>, const std::string&)>;
    using PhotoCache = ExpireCache<std::string, std::vector<std::string>>;

    // Writes the index file.
    class CacheSerializationWork : public Task {
    public:
        explicit CacheSerializationWork(std::shared_ptr<PhotoManager> manager);
        void execute() override;

    private:
        std::shared_ptr<PhotoManager> manager_;
    };

    // Tells a record's listeners that its cached photo has expired.
    class CacheExpiredNoticationWork : public Task {
    public:
        CacheExpiredNoticationWork(std::shared_ptr<PhotoManager> manager,
                                   std::shared_ptr<PersonRecord> record);
        void execute() override;

    private:
        std::shared_ptr<PhotoManager> manager_;
        std::shared_ptr<PersonRecord> record_;
    };

    struct Configuration {
        std::string cacheDirectory; // made (mode 0700) when missing
        std::shared_ptr<PhotoCache> expireCache;
        std::map<std::string, Transformation> transformations;
        unsigned maxCacheFileSize = 200000; // 0 turns caching off
        int cacheWriteDelayMs = 30000;
        bool started = true;
    };

    static constexpr const char* kIndexFileName = "PhotoCache";
    static constexpr const char* kIndexVersion = "121013";

    static std::shared_ptr<PhotoManager> getInstance();
    ~PhotoManager() override;
    PhotoManager(const PhotoManager&) = delete;
    PhotoManager& operator=(const PhotoManager&) = delete;

    // Appends the image line of a cached image file (nothing for a file
    // outside the cache directory or without a representation).
    virtual void writeImageToDisk(const std::string& imageFile, std::ostream& stream);
    // Reads one image record of the index and records it; the image path, or
    // "" for a record that is malformed (bad size, a name that is not a plain
    // file name of the cache directory).
    virtual std::string readImageFromDisk(std::istream& stream);

    // Starts over with the given set-up: every map, size and counter is
    // emptied; the previous expiring cache is left alone.
    void configure(Configuration configuration);

    // The photo per representation name; imageFiles receives the cached image
    // path of each ("" when not cached).
    std::map<std::string, std::shared_ptr<Data>>
    addPhoto(std::shared_ptr<PersonRecord> record, std::shared_ptr<Data> photo,
             const std::string& representation, std::map<std::string, std::string>& imageFiles);
    // Per representation asked for (every registered one for ""), whether the
    // record's cache entry has expired; imageFiles receives the image paths.
    std::map<std::string, bool> getPhoto(std::shared_ptr<PersonRecord> record,
                                         const std::string& representation,
                                         std::map<std::string, std::string>& imageFiles);
    // Stores one image; the path written, or "" when nothing was written.
    std::string setPhotoInCache(std::shared_ptr<PersonRecord> record,
                                const std::string& representation, std::shared_ptr<Data> photo);
    bool isPhotoCacheItemExpired(std::shared_ptr<PersonRecord> record);
    std::shared_ptr<PersonRecord> getPersonRecord(const std::string& key);
    // The names of the registered transformations, in name order.
    std::vector<std::string> getRepresentationNames();
    void serializeCache();

    void onTimer(PersonTimer* timer) override;
    void onCacheItemExpired(std::shared_ptr<PhotoCache> cache, const std::string& key) override;
    void notifyPhotoCacheExpired(std::shared_ptr<PersonRecord> record);

    // Per image file: its representation ("" if none) and size (0 if none).
    std::string getImageRepresentation(const std::string& imageFile);
    void setImageRepresentation(const std::string& imageFile, const std::string& representation);
    void removeImageRepresentation(const std::string& imageFile);
    unsigned getImageSize(const std::string& imageFile);
    // Records the size; the used bytes change by the difference to the
    // size recorded before.
    void setImageSize(const std::string& imageFile, unsigned size);
    void setPersonRecord(const std::string& key, std::shared_ptr<PersonRecord> record);
    void removePersonRecord(const std::string& key);

    unsigned getCurrentUsedCacheSize() const { return mCurrentUsedCacheSize; }
    // cacheDirectory + "\" + "PhotoCache"; "" without a cache directory.
    std::string getCacheFilePath();
    std::string getCacheDirectory();

    // Removes the file at the UTF-8 path; nothing for "".
    static void deleteFile(const std::string& path);
    // The folder + "\" + escaped stem + suffix, the folder being the cache
    // directory or, without one, the scratch folder; "" when there is no
    // folder to write to.
    static std::string getImageFilePath(const std::string& stem, const std::string& suffix);
    // The record's photo key: its photo cache key with "," made "_".
    static std::string photoKey(PersonRecord& record);
    // The file stem of a key: "b_a" for "a:b", the key itself otherwise.
    static std::string fileStem(const std::string& key);
    // Paths and keys as log lines show them (a few escapes decoded).
    static std::string decodeForLog(const std::string& text);

private:
    PhotoManager();

    std::shared_ptr<PhotoCache> cache();
    std::string fileDirectory();
    std::string keyText(const std::string& key);
    // Forgets the file's size; the bytes it held.
    unsigned takeImageSize(const std::string& imageFile);
    void purge(const std::string& storedKey, unsigned size, unsigned used);
    void armCacheWrite(const std::string& imageFile, const std::string& key);

    std::map<std::string, Transformation> transformations;
    std::map<std::string, std::string> imageRepresentations;
    std::map<std::string, std::shared_ptr<PersonRecord>> personRecords;
    std::map<std::string, unsigned> imageSizes;
    std::atomic<bool> started{false};
    std::shared_ptr<PhotoCache> expireCache;
    PersonTimer* cacheWriteTimer;
    std::string cacheDirectory;
    std::atomic<int> cacheWriteDelayMs{30000};
    std::atomic<unsigned> mMaxCacheFileSize{200000};
    std::atomic<unsigned> mCurrentUsedCacheSize{0};
    std::atomic<unsigned> purgedImageFiles{0};
    std::atomic<unsigned> addPhotoCalls{0};
    std::atomic<unsigned> cacheHits{0};
    std::atomic<unsigned> cacheExpires{0};
    std::atomic<unsigned> cacheMisses{0};
    PersonTimer* cacheCleanupTimer;
    ReadWriteLock timerLock;
    ReadWriteLock imageRepresentationsLock;
    ReadWriteLock personRecordsLock;
    ReadWriteLock imageSizesLock;
    ReadWriteLock transformationsLock;
    // Guards cacheDirectory and expireCache, which only configure changes.
    ReadWriteLock configurationLock;
};

// Every byte but A-Z, a-z and 0-9 as "%" and two upper-case hex digits.
std::string escapeFileName(const std::string& name);

} // namespace fennic::person
