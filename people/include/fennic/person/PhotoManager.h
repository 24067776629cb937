// fennic::person::PhotoManager: the process-wide contact photo store. It
// turns a photo into one image per registered representation and keeps the
// images in its cache directory. Until a cache directory, an expiring cache
// and transformation functions are configured it writes nothing: photos pass
// through addPhoto unchanged and every look-up is a miss.
#pragma once

#include <fennic/Data.h>
#include <fennic/ReadWriteLock.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fennic::person {

class PersonRecord;

class PhotoManager : public std::enable_shared_from_this<PhotoManager> {
public:
    using Transformation =
        std::function<std::shared_ptr<Data>(std::shared_ptr<Data>, const std::string&)>;

    static std::shared_ptr<PhotoManager> getInstance();
    virtual ~PhotoManager();
    PhotoManager(const PhotoManager&) = delete;
    PhotoManager& operator=(const PhotoManager&) = delete;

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
    bool isPhotoCacheItemExpired(std::shared_ptr<PersonRecord> record);
    std::shared_ptr<PersonRecord> getPersonRecord(const std::string& key);
    // The names of the registered transformations, in name order.
    std::vector<std::string> getRepresentationNames();

    // Removes the file at the UTF-8 path; nothing for "".
    static void deleteFile(const std::string& path);
    // cacheDirectory + "\" + escaped stem + suffix.
    static std::string getImageFilePath(const std::string& stem, const std::string& suffix);
    // The record's photo key: its photo cache key with "," made "_".
    static std::string photoKey(PersonRecord& record);

private:
    PhotoManager();

    std::map<std::string, Transformation> transformations;
    std::map<std::string, std::shared_ptr<PersonRecord>> personRecords;
    std::string cacheDirectory;
    std::atomic<unsigned> addPhotoCalls{0};
    std::atomic<unsigned> cacheMisses{0};
    ReadWriteLock personRecordsLock;
    ReadWriteLock transformationsLock;
};

// Every byte but A-Z, a-z and 0-9 as "%" and two upper-case hex digits.
std::string escapeFileName(const std::string& name);

} // namespace fennic::person
