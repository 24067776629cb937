// fennic::person::PhotoManager: transformations, the image files of the
// cache with their byte budget and purge, the index file, and the expiry
// notices to records.
#include <fennic/StringUtils.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PhotoDownloader.h>
#include <fennic/person/PhotoManager.h>

#include "PersonLog.h"
#include "WorkerPool.h"

#include <windows.h>
#include <direct.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <random>
#include <set>
#include <sstream>

namespace fennic::person {

namespace {

constexpr const char* kManagerClass = "fennic::person::PhotoManager::";

// Two passes: the first call measures the UTF-8 length, the second converts into a string of that
// size; empty or failed input gives an empty string.
std::string wideToUtf8(const std::wstring& wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

// The process's private folder for photo files outside a configured cache:
// a new folder under the user's temporary folder, made by this process (an
// existing name, a planted link included, is never taken) and kept to its
// owner. "" when none could be made.
struct ScratchFolder {
    std::string path;
    std::wstring widePath;

    // GetTempPathW returns the length without the terminator, or the size it would need when the
    // buffer is too small, so a value above MAX_PATH means no usable path. The returned path ends
    // with a backslash, so the folder name is appended directly.
    ScratchFolder() {
        WCHAR base[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, base);
        if (length == 0 || length > MAX_PATH)
            return;
        std::random_device entropy;
        // Up to 32 random names are tried; a name that already exists (EEXIST) is skipped, and any
        // other mkdir failure gives up with path left empty.
        for (int attempt = 0; attempt < 32; ++attempt) {
            wchar_t name[40];
            std::swprintf(name, 40, L"OstwickPhotos-%08x%08x", entropy(), entropy());
            const std::wstring candidate = std::wstring(base, length) + name;
            if (_wmkdir(candidate.c_str()) == 0) {
                widePath = candidate;
                path = wideToUtf8(candidate);
                return;
            }
            if (errno != EEXIST)
                return;
        }
    }
    // The folder goes with the photo files left in it: they were written for
    // this process alone, outside any cache.
    ~ScratchFolder() {
        // Only plain files at the top level are deleted before the folder itself is removed.
        if (widePath.empty())
            return;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((widePath + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    DeleteFileW((widePath + L"\\" + found.cFileName).c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        RemoveDirectoryW(widePath.c_str());
    }
};

// Made on first use, which happens only when no cache directory is configured, and destroyed with
// other statics at process exit.
ScratchFolder& scratchFolder() {
    static ScratchFolder folder;
    return folder;
}

// Escapes turned back into characters for log output only; file paths themselves keep their
// escapes.
const std::pair<const char*, const char*> kLogEscapes[] = {
    {"%20", " "}, {"%21", "!"}, {"%23", "#"}, {"%24", "$"}, {"%26", "&"}, {"%2C", ","},
    {"%2D", "-"}, {"%2E", "."}, {"%2F", "/"}, {"%3C", "<"}, {"%3D", "="}, {"%3E", ">"},
    {"%3F", "?"}, {"%40", "@"}, {"%5B", "["}, {"%5D", "]"}, {"%5E", "^"}, {"%5F", "_"},
};

// A size field of the index: decimal digits only, within the budget.
bool parseImageSize(const std::string& text, unsigned limit, unsigned& size) {
    // At most 10 digits fit the 64-bit accumulator without overflow; a value above limit is
    // refused and size is left untouched, e.g. "2048" with limit 1000 fails.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit)
        return false;
    size = static_cast<unsigned>(value);
    return true;
}

// A name field of the index: a separator, then a plain file name.
bool plainImageName(const std::string& relative) {
    // "\a.png" passes, while "a.png" (no leading separator), "\sub\a.png", "\sub/a.png", any name
    // containing ".." and a bare "\" fail, so an entry joined to the cache directory names a file
    // directly inside it.
    if (relative.size() < 2 || relative[0] != '\\')
        return false;
    const std::string name = relative.substr(1);
    return name.find_first_of("\\/") == std::string::npos && name.find("..") == std::string::npos;
}

} // namespace

// --- work items -------------------------------------------------------------------

PhotoManager::CacheSerializationWork::CacheSerializationWork(std::shared_ptr<PhotoManager> manager)
    : manager_(std::move(manager)) {}

// Runs serializeCache on the worker pool; the held shared_ptr keeps the manager alive until then.
void PhotoManager::CacheSerializationWork::execute() {
    manager_->serializeCache();
}

PhotoManager::CacheExpiredNoticationWork::CacheExpiredNoticationWork(
    std::shared_ptr<PhotoManager> manager, std::shared_ptr<PersonRecord> record)
    : manager_(std::move(manager)), record_(std::move(record)) {}

void PhotoManager::CacheExpiredNoticationWork::execute() {
    manager_->notifyPhotoCacheExpired(record_);
}

// --- set-up -----------------------------------------------------------------------

std::shared_ptr<PhotoManager> PhotoManager::getInstance() {
    // Made once (thread-safe static) and released at unload.
    static const std::shared_ptr<PhotoManager> instance(new PhotoManager);
    return instance;
}

PhotoManager::PhotoManager()
    : cacheWriteTimer(new PersonTimer(this, 30000, false, "PhotoManager CacheWrite")),
      cacheCleanupTimer(new PersonTimer(this, 35000, false, "PhotoManager CacheCleanup")) {}

PhotoManager::~PhotoManager() {
    WriteLock lock(timerLock);
    for (PersonTimer** timer : {&cacheCleanupTimer, &cacheWriteTimer}) {
        if (*timer && (*timer)->isActive())
            (*timer)->stop();
        delete *timer;
        *timer = nullptr;
    }
}

// Replaces the whole setup: creates the cache folder if missing (one level only, as _wmkdir makes
// no parents), installs the directory and expiring cache, registers as that cache's listener,
// installs the transformations, and clears the bookkeeping maps, the used-size total, a pending
// index write, the counters and the start flag. Files already on disk are left alone.
// shared_from_this requires a shared_ptr owner, which getInstance provides.
void PhotoManager::configure(Configuration configuration) {
    if (!configuration.cacheDirectory.empty()) {
        const std::wstring wide = toWidePath(configuration.cacheDirectory);
        if (!wide.empty() && GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
            _wmkdir(wide.c_str());
    }
    {
        WriteLock lock(configurationLock);
        cacheDirectory = configuration.cacheDirectory;
        expireCache = configuration.expireCache;
    }
    if (configuration.expireCache)
        configuration.expireCache->addListener(
            std::static_pointer_cast<ExpireCacheListener<std::string, std::vector<std::string>>>(
                shared_from_this()));
    {
        WriteLock lock(transformationsLock);
        transformations = std::move(configuration.transformations);
    }
    {
        WriteLock lock(imageRepresentationsLock);
        imageRepresentations.clear();
    }
    {
        WriteLock lock(personRecordsLock);
        personRecords.clear();
    }
    {
        WriteLock lock(imageSizesLock);
        imageSizes.clear();
        mCurrentUsedCacheSize = 0;
    }
    {
        WriteLock lock(timerLock);
        if (cacheWriteTimer && cacheWriteTimer->isActive())
            cacheWriteTimer->stop();
    }
    mMaxCacheFileSize = configuration.maxCacheFileSize;
    cacheWriteDelayMs = configuration.cacheWriteDelayMs;
    started = configuration.started;
    purgedImageFiles = 0;
    addPhotoCalls = 0;
    cacheHits = 0;
    cacheExpires = 0;
    cacheMisses = 0;
}

// Returns a copy of the shared_ptr, so a caller keeps using the same cache even if configure
// replaces it meanwhile.
std::shared_ptr<PhotoManager::PhotoCache> PhotoManager::cache() {
    ReadLock lock(configurationLock);
    return expireCache;
}

std::string PhotoManager::getCacheDirectory() {
    ReadLock lock(configurationLock);
    return cacheDirectory;
}

// Photo files go to the configured cache folder or, without one, to the process's scratch folder;
// empty when neither exists.
std::string PhotoManager::fileDirectory() {
    std::string directory = getCacheDirectory();
    return directory.empty() ? scratchFolder().path : directory;
}

// Without a configured directory there is no index file, so photos in the scratch folder are never
// serialized.
std::string PhotoManager::getCacheFilePath() {
    const std::string directory = getCacheDirectory();
    return directory.empty() ? std::string() : directory + "\\" + kIndexFileName;
}

// --- names ------------------------------------------------------------------------

std::string PhotoManager::photoKey(PersonRecord& record) {
    // Commas become '_' because serializeCache writes each key into a comma-separated index line;
    // "a,b" is stored as "a_b".
    std::string key = record.getPhotoCacheKey();
    for (char& c : key)
        if (c == ',')
            c = '_';
    return key;
}

// Same rule as photoTempFilePath: "user:42" gives "42_user", a key without ':' stays whole, and
// one with more than one ':' is used unchanged.
std::string PhotoManager::fileStem(const std::string& key) {
    const std::vector<std::string> pieces = StringUtils::split(key, ":");
    if (pieces.size() == 2)
        return pieces[1] + "_" + pieces[0];
    if (pieces.size() == 1)
        return pieces[0];
    return key;
}

// Replaces every occurrence of each listed escape, so "42%5Fuser_thumb.png" logs as
// "42_user_thumb.png".
std::string PhotoManager::decodeForLog(const std::string& text) {
    std::string decoded = text;
    for (const auto& [escape, character] : kLogEscapes) {
        for (size_t at = decoded.find(escape); at != std::string::npos;
             at = decoded.find(escape, at + 1))
            decoded.replace(at, 3, character);
    }
    return decoded;
}

std::string PhotoManager::keyText(const std::string& key) {
    return decodeForLog(key);
}

// Joins the folder, the escaped stem and the unescaped suffix: stem "42_user" with suffix
// "_thumb.png" gives "<folder>\42%5Fuser_thumb.png". Empty when there is no folder, which callers
// treat as no file.
std::string PhotoManager::getImageFilePath(const std::string& stem, const std::string& suffix) {
    const std::string directory = getInstance()->fileDirectory();
    if (directory.empty())
        return std::string();
    return directory + "\\" + escapeFileName(stem) + suffix;
}

// Keeps only ASCII letters and digits and writes every other byte, '%' included, as "%XX" in
// upper-case hex; since '%' is itself escaped, distinct names give distinct results, and the
// escaped part never contains a path separator or "..".
std::string escapeFileName(const std::string& name) {
    std::string escaped;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

// Failure is only logged, with strerror's text cut to 50 characters; an empty path is ignored.
void PhotoManager::deleteFile(const std::string& path) {
    static const char* const function = "fennic::person::PhotoManager::deleteFile";
    if (path.empty())
        return;
    if (removeFile(path) != 0) {
        char reason[51];
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
        PERSON_LOG(3, function, "Failed to delete cache file %s . %s", decodeForLog(path).c_str(),
                   reason);
        return;
    }
    PERSON_DEBUG(function, "Cache file %s is deleted successfully", decodeForLog(path).c_str());
}

// --- small accessors --------------------------------------------------------------

std::string PhotoManager::getImageRepresentation(const std::string& imageFile) {
    ReadLock lock(imageRepresentationsLock);
    auto found = imageRepresentations.find(imageFile);
    return found == imageRepresentations.end() ? std::string() : found->second;
}

void PhotoManager::setImageRepresentation(const std::string& imageFile,
                                          const std::string& representation) {
    WriteLock lock(imageRepresentationsLock);
    imageRepresentations[imageFile] = representation;
}

void PhotoManager::removeImageRepresentation(const std::string& imageFile) {
    WriteLock lock(imageRepresentationsLock);
    imageRepresentations.erase(imageFile);
}

unsigned PhotoManager::getImageSize(const std::string& imageFile) {
    ReadLock lock(imageSizesLock);
    auto found = imageSizes.find(imageFile);
    return found == imageSizes.end() ? 0 : found->second;
}

// operator[] starts a new entry at 0, so a first size is added whole; replacing 500 with 300
// lowers the total by 200.
void PhotoManager::setImageSize(const std::string& imageFile, unsigned size) {
    WriteLock lock(imageSizesLock);
    unsigned& recorded = imageSizes[imageFile];
    mCurrentUsedCacheSize += size - recorded; // unsigned: also right when it shrinks
    recorded = size;
}

// Removes the entry and its share of the used total; an unknown file yields 0 and changes nothing,
// so purge and getPhoto may call it for any file.
unsigned PhotoManager::takeImageSize(const std::string& imageFile) {
    WriteLock lock(imageSizesLock);
    auto found = imageSizes.find(imageFile);
    if (found == imageSizes.end())
        return 0;
    const unsigned size = found->second;
    imageSizes.erase(found);
    mCurrentUsedCacheSize -= size;
    return size;
}

std::shared_ptr<PersonRecord> PhotoManager::getPersonRecord(const std::string& key) {
    ReadLock lock(personRecordsLock);
    auto found = personRecords.find(key);
    return found == personRecords.end() ? nullptr : found->second;
}

void PhotoManager::setPersonRecord(const std::string& key, std::shared_ptr<PersonRecord> record) {
    WriteLock lock(personRecordsLock);
    personRecords[key] = std::move(record);
}

void PhotoManager::removePersonRecord(const std::string& key) {
    WriteLock lock(personRecordsLock);
    personRecords.erase(key);
}

// Names come in the container's iteration order, the same order addPhoto applies transformations
// in.
std::vector<std::string> PhotoManager::getRepresentationNames() {
    ReadLock lock(transformationsLock);
    std::vector<std::string> names;
    for (const auto& entry : transformations)
        names.push_back(entry.first);
    return names;
}

// --- photos -----------------------------------------------------------------------

std::map<std::string, std::shared_ptr<Data>>
PhotoManager::addPhoto(std::shared_ptr<PersonRecord> record, std::shared_ptr<Data> photo,
                       const std::string& representation,
                       std::map<std::string, std::string>& imageFiles) {
    // Applies the transformations and caches each result, filling imageFiles with the cached path,
    // a ".temp" path outside the cache, or "". With representation empty every transformation runs
    // under its own name; with a name given only the first transformation runs, asked for that
    // name, and its result is stored under it.
    ++addPhotoCalls;
    std::map<std::string, std::shared_ptr<Data>> result;
    std::shared_ptr<Data> working = photo;
    // transformationsLock stays read-locked through every setPhotoInCache call below, so configure
    // cannot swap the transformations during the loop.
    ReadLock lock(transformationsLock);
    // Without transformations the photo is returned unchanged under the requested name and nothing
    // is cached.
    if (transformations.empty()) {
        PERSON_LOG(3, "fennic::person::PhotoManager::addPhoto",
                   "No Transformation Functions added so far");
        result[representation] = photo;
        imageFiles[representation] = std::string();
        return result;
    }
    bool caching = true;
    for (const auto& [entryName, transformation] : transformations) {
        const std::string& name = representation.empty() ? entryName : representation;
        // An empty function leaves working as it was: the original photo on the first entry, else
        // the previous entry's result.
        if (transformation)
            working = transformation(photo, name);
        if (!working || working->getSize() == 0) {
            PERSON_TRACE("fennic::person::PhotoManager::addPhoto",
                         "Transformed Data is NULL or empty");
            // Once one result is null or empty, caching stays false for the rest of the loop, so
            // later representations also get "" as their file.
            caching = false;
        }
        result[name] = working;
        imageFiles[name] = caching ? setPhotoInCache(record, name, working) : std::string();
        if (!representation.empty())
            break;
    }
    return result;
}

// Returns, for each requested name (or every transformation name when representation is empty),
// whether the cache entry has expired, and fills imageFiles with the cached file, a rebuilt one,
// or "". No record or an empty key gives an empty map; a key missing from the cache marks every
// name false with no file.
std::map<std::string, bool> PhotoManager::getPhoto(std::shared_ptr<PersonRecord> record,
                                                   const std::string& representation,
                                                   std::map<std::string, std::string>& imageFiles) {
    static const char* const function = "fennic::person::PhotoManager::getPhoto";
    std::map<std::string, bool> result;
    if (!record)
        return result;
    const std::string key = photoKey(*record);
    if (key.empty())
        return result;
    const std::vector<std::string> names = representation.empty()
                                               ? getRepresentationNames()
                                               : std::vector<std::string>{representation};
    const std::shared_ptr<PhotoCache> expiring = cache();
    std::shared_ptr<std::vector<std::string>> files;
    bool expired = false;
    if (!expiring || !expiring->lookup(key, files, expired)) {
        const unsigned misses = ++cacheMisses;
        PERSON_TRACE(function,
                     "Did not find in cache for key %s. Cache hits/expires/misses: %d/%d/%d",
                     keyText(key).c_str(), static_cast<int>(cacheHits.load()),
                     static_cast<int>(cacheExpires.load()), static_cast<int>(misses));
        for (const std::string& name : names) {
            imageFiles[name] = std::string();
            result[name] = false;
        }
        return result;
    }
    if (expired) {
        ++cacheExpires;
        PERSON_TRACE(
            function,
            "Cache for key %s expired. Refresh photos. Cache hits/expires/misses: %d/%d/%d",
            keyText(key).c_str(), static_cast<int>(cacheHits.load()),
            static_cast<int>(cacheExpires.load()), static_cast<int>(cacheMisses.load()));
    }
    // Each name looks for a file whose recorded representation matches; failing that, a file
    // recorded as "raw" is turned into that representation.
    for (const std::string& name : names) {
        result[name] = expired;
        std::string rawFile;
        bool found = false;
        // A null file list from the lookup is treated as empty.
        for (const std::string& file : files ? *files : std::vector<std::string>()) {
            const std::string fileRepresentation = getImageRepresentation(file);
            if (fileRepresentation == name) {
                imageFiles[name] = file;
                PERSON_TRACE(function, "Found imageFile %s for representation %s",
                             decodeForLog(file).c_str(), name.c_str());
                ++cacheHits;
                PERSON_TRACE(
                    function, "Found in cache for key %s. Cache hits/expires/misses: %d/%d/%d",
                    keyText(key).c_str(), static_cast<int>(cacheHits.load()),
                    static_cast<int>(cacheExpires.load()), static_cast<int>(cacheMisses.load()));
                found = true;
                break;
            }
            if (fileRepresentation == "raw")
                rawFile = file;
        }
        if (found)
            continue;
        if (!rawFile.empty()) {
            PERSON_TRACE(function, "Raw File exists: %s", decodeForLog(rawFile).c_str());
            auto raw = std::make_shared<Data>(rawFile);
            PERSON_TRACE(function, "Converted to Byte Data with size %d",
                         static_cast<int>(raw->getSize()));
            std::map<std::string, std::string> scratch;
            // addPhoto with a name runs only the first transformation, so the rebuild goes through
            // setPhotoInCache for this key.
            addPhoto(record, raw, name, scratch);
            const std::string rebuilt = getImageFilePath(fileStem(key), "_" + name + ".png");
            // setPhotoInCache returns the ".png" path only when it cached the image; a ".temp"
            // path or "" means it did not.
            if (rebuilt.empty() || scratch[name] != rebuilt) {
                // Not cached (it did not fit beside the raw image, or could not
                // be written): the caller gets the file written outside the
                // cache, if any, and the raw image stays for a later rebuild.
                PERSON_DEBUG(function, "Image for representation %s not cached; raw file %s kept",
                             name.c_str(), decodeForLog(rawFile).c_str());
                imageFiles[name] = scratch[name];
                continue;
            }
            imageFiles[name] = rebuilt;
            // The copied list already holds the rebuilt file, added by setPhotoInCache; the raw
            // file is dropped from it unless the record's isFlagD is set.
            std::shared_ptr<std::vector<std::string>> current = expiring->copyValue(key);
            std::vector<std::string> updated = current ? *current : std::vector<std::string>();
            if (!record->isFlagD()) {
                std::erase(updated, rawFile);
                PERSON_DEBUG(
                    function,
                    "Erased raw image file from the cache. No of image files: %d for key: %s",
                    static_cast<int>(updated.size()), keyText(key).c_str());
            }
            PERSON_DEBUG(function,
                         "Now updating Key %s and vector of image files of size %d into cache ",
                         keyText(key).c_str(), static_cast<int>(updated.size()));
            expiring->put(key, updated);
            // Once the raw file's representation is removed, later names in this same call no
            // longer see it as raw and end as misses.
            removeImageRepresentation(rawFile);
            takeImageSize(rawFile);
            deleteFile(rawFile);
            continue;
        }
        PERSON_TRACE(function, "ImageFile for representation %s does not exist in cache",
                     name.c_str());
        imageFiles[name] = std::string();
        ++cacheMisses;
        PERSON_TRACE(function,
                     "Did not find in cache for key %s. Cache hits/expires/misses: %d/%d/%d",
                     keyText(key).c_str(), static_cast<int>(cacheHits.load()),
                     static_cast<int>(cacheExpires.load()), static_cast<int>(cacheMisses.load()));
    }
    return result;
}

// Frees space for a new image of size bytes, used being the total at the call: walks the keys in
// the order keys() lists them and deletes all files of each eligible key until used + size - freed
// drops below the budget. For budget 1000, used 900 and size 300, a key holding 250 bytes brings
// 1200 to 950 and the next check ends the walk.
void PhotoManager::purge(const std::string& storedKey, unsigned size, unsigned used) {
    static const char* const function = "fennic::person::PhotoManager::setPhotoInCache";
    const std::shared_ptr<PhotoCache> expiring = cache();
    if (!expiring)
        return;
    std::list<std::string> keys;
    expiring->keys(keys);
    const std::set<std::string> expiredKeys = expiring->expiredKeys();
    const uint64_t budget = mMaxCacheFileSize;
    uint64_t freed = 0;
    std::vector<std::string> purged;
    for (const std::string& key : keys) {
        if (uint64_t(used) + size - freed < budget)
            break;
        // The key being stored is never purged, nor a key whose record is unknown or still has
        // photo downloads pending.
        if (key == storedKey)
            continue;
        std::shared_ptr<PersonRecord> record = getPersonRecord(key);
        if (!record || record->hasPendingPhotoDownloads())
            continue;
        std::shared_ptr<std::vector<std::string>> files = expiring->copyValue(key);
        if (!files)
            continue;
        for (const std::string& file : *files) {
            // takeImageSize also lowers the shared used total, which the caller's recheck after
            // purge relies on.
            freed += takeImageSize(file);
            deleteFile(file);
            removeImageRepresentation(file);
            ++purgedImageFiles;
        }
        purged.push_back(key);
        if (expiredKeys.count(key))
            ++cacheExpires;
        PERSON_DEBUG(function, "Purged Images with Key %s to make space in cache ",
                     keyText(key).c_str());
    }
    // Keys leave the cache and the record map only after the walk, which runs over a copied key
    // list.
    for (const std::string& key : purged) {
        expiring->remove(key);
        removePersonRecord(key);
    }
}

// Writes photo as this record's image for representation and returns its path: the cached ".png"
// when the budget allows (after a purge if needed), "" when that write fails, else a ".temp" file
// outside the cache, or "" if even that cannot be written. A cached file is added to the key's
// list, its size counted, the record remembered and an index write armed.
std::string PhotoManager::setPhotoInCache(std::shared_ptr<PersonRecord> record,
                                          const std::string& representation,
                                          std::shared_ptr<Data> photo) {
    static const char* const function = "fennic::person::PhotoManager::setPhotoInCache";
    if (!record || !photo) {
        PERSON_LOG(2, function, "Record [%p] or blob [%p] are empty",
                   static_cast<void*>(record.get()), static_cast<void*>(photo.get()));
        return std::string();
    }
    const std::string key = photoKey(*record);
    const std::string stem = fileStem(key);
    // An empty key gives an empty stem, and nothing is written.
    if (stem.empty())
        return std::string();
    const std::string path = getImageFilePath(stem, "_" + representation + ".png");
    const unsigned size = photo->getSize();
    const unsigned budget = mMaxCacheFileSize;
    PERSON_DEBUG(function,
                 "mMaxCacheFileSize:  %d, mCurrentUsedCacheSize : %d , transformedDataSize: %d ",
                 static_cast<int>(budget), static_cast<int>(mCurrentUsedCacheSize.load()),
                 static_cast<int>(size));
    const std::shared_ptr<PhotoCache> expiring = cache();
    // Caching is off with a zero budget, when one image would fill the whole budget, or without a
    // folder; those images take the outside path below.
    if (budget == 0 || budget <= size || path.empty()) {
        PERSON_DEBUG(function,
                     "Caching is  off since image size [%d] is greater than cache size [%d]",
                     static_cast<int>(size), static_cast<int>(budget));
    } else {
        const unsigned existing = getImageSize(path);
        const bool hadSize = existing != 0;
        // A file rewritten at the same path has its old size counted out: used 800, size 300 and
        // existing 100 need 1000, which fits a budget of 1000.
        auto needed = [&] { return int64_t(mCurrentUsedCacheSize.load()) + size - existing; };
        if (needed() > int64_t(budget)) {
            PERSON_DEBUG(function,
                         "Caching not possible as ( + transformedDataSize - exisitingImageSize) > "
                         "mMaxCacheFileSize [%d - %d > %d].But trying again by removing some "
                         "cached files",
                         static_cast<int>(size), static_cast<int>(existing),
                         static_cast<int>(budget));
            // purge lowers the used total through takeImageSize, so needed() is evaluated again
            // afterwards.
            purge(key, size, mCurrentUsedCacheSize);
        }
        if (needed() > int64_t(budget)) {
            PERSON_DEBUG(function,
                         "NO CACHING .Caching not possible as (mCurrentUsedCacheSize + "
                         "transformedDataSize) > mMaxCacheFileSize [%d > %d].",
                         static_cast<int>(mCurrentUsedCacheSize.load() + size),
                         static_cast<int>(budget));
        } else {
            std::string written = path;
            if (!photo->writeToFile(path)) {
                PERSON_DEBUG(function, "Failed to write to file %s", decodeForLog(path).c_str());
                // A failed write returns "" with no bookkeeping and without trying the outside
                // path.
                written.clear();
            }
            if (!key.empty() && !written.empty()) {
                setImageRepresentation(written, representation);
                std::shared_ptr<std::vector<std::string>> files =
                    expiring ? expiring->copyValue(key) : nullptr;
                if (files) {
                    // A path with no recorded size is appended unless the list already holds it;
                    // one with a size is already listed, and the put below only refreshes the
                    // entry.
                    if (!hadSize) {
                        PERSON_DEBUG(function,
                                     "Image file does not exist but key %s already exists in "
                                     "Cache with imageFiles size %d. Now pushing back image file "
                                     "%s ",
                                     keyText(key).c_str(), static_cast<int>(files->size()),
                                     decodeForLog(written).c_str());
                        if (std::find(files->begin(), files->end(), written) == files->end())
                            files->push_back(written);
                        PERSON_DEBUG(function,
                                     "Now updating Key %s and vector of image files of size %d "
                                     "into cache ",
                                     keyText(key).c_str(), static_cast<int>(files->size()));
                    } else {
                        PERSON_DEBUG(function,
                                     "Image file already exists. Now updating Key %s and vector "
                                     "of image files of size %d into cache thus refreshing the "
                                     "timestamp of the image file",
                                     keyText(key).c_str(), static_cast<int>(files->size()));
                    }
                    expiring->put(key, *files);
                    setPersonRecord(key, record);
                } else {
                    PERSON_DEBUG(function,
                                 "Key %s does not exist in Cache. Now creating a new image file "
                                 "vector and pushing back image file %s ",
                                 keyText(key).c_str(), decodeForLog(written).c_str());
                    setPersonRecord(key, record);
                    PERSON_DEBUG(function,
                                 "Now adding Key %s and imageFiles of size %d  into cache ",
                                 keyText(key).c_str(), 1);
                    // Without an expiring cache the file is still written and counted, but no
                    // entry lists it.
                    if (expiring)
                        expiring->put(key, std::vector<std::string>{written});
                }
                // Replaces any earlier size for this path, keeping the used total in step with the
                // file now on disk.
                setImageSize(written, size);
                armCacheWrite(written, key);
            }
            return written;
        }
    }
    // Outside the cache: beside it, as a ".temp" file the caller deletes.
    const std::string outside = getImageFilePath(stem, "_" + representation + ".temp");
    if (outside.empty() || !photo->writeToFile(outside))
        return std::string();
    return outside;
}

// Does nothing without a cache directory, since the index would have nowhere to go. The timer is
// replaced only when not already running, so a burst of stored images leads to one index write
// cacheWriteDelayMs after the first.
void PhotoManager::armCacheWrite(const std::string& imageFile, const std::string& key) {
    if (getCacheDirectory().empty())
        return;
    WriteLock lock(timerLock);
    if (cacheWriteTimer && !cacheWriteTimer->isActive()) {
        PERSON_TRACE("fennic::person::PhotoManager::setPhotoInCache",
                     "Added imageFile %s for key %s. Will persist after %d ms",
                     decodeForLog(imageFile).c_str(), keyText(key).c_str(),
                     static_cast<int>(cacheWriteDelayMs.load()));
        // A one-shot timer runs once in its life: a fresh one is armed.
        replacePersonTimer(&cacheWriteTimer, cacheWriteDelayMs);
    }
}

// Answers false without a record or photo URL, and for a live key; answers true only when the key
// is among the cache's expired keys. In both found cases the record is remembered under its key so
// expiry notices and purge can find it; a key in neither set gives false.
bool PhotoManager::isPhotoCacheItemExpired(std::shared_ptr<PersonRecord> record) {
    static const char* const function = "fennic::person::PhotoManager::isPhotoCacheItemExpired";
    if (!record || !record->hasPhotoUrl()) {
        PERSON_DEBUG(function, "perseon record is NULL, return false.");
        return false;
    }
    const std::string key = photoKey(*record);
    const std::shared_ptr<PhotoCache> expiring = cache();
    if (expiring) {
        if (expiring->liveKeys().count(key)) {
            PERSON_DEBUG(function, "Photo key: %s has not expired, return false.",
                         keyText(key).c_str());
            setPersonRecord(key, record);
            return false;
        }
        const std::set<std::string> expired = expiring->expiredKeys();
        if (!expired.empty()) {
            const bool answer = expired.count(key) != 0;
            if (answer)
                setPersonRecord(key, record);
            PERSON_DEBUG(function, "Photo key: %s has expired: %s.", keyText(key).c_str(),
                         answer ? "true" : "false");
            return answer;
        }
    }
    PERSON_DEBUG(function, "No expire photo keys, return false.");
    return false;
}

// --- handlers ---------------------------------------------------------------------

void PhotoManager::onCacheItemExpired(std::shared_ptr<PhotoCache> expiredCache,
                                      const std::string& key) {
    static const char* const function = "fennic::person::PhotoManager::onCacheItemExpired";
    if (!started) {
        PERSON_LOG(3, function, "Photo Manager is not started");
        return;
    }
    // Only this manager's current expiring cache counts; notices from any other cache are ignored.
    const std::shared_ptr<PhotoCache> own = cache();
    if (!expiredCache || expiredCache != own) {
        PERSON_TRACE(function, "Not the photo download cache, ignore");
        return;
    }
    std::shared_ptr<std::vector<std::string>> files = own->copyValue(key);
    if (!files) {
        PERSON_DEBUG(function, "Cache item expired for key %s, no longer found in cache",
                     keyText(key).c_str());
        return;
    }
    PERSON_TRACE(function, "Cache item expired for key %s, number of imageFiles: %d",
                 keyText(key).c_str(), static_cast<int>(files->size()));
    // Keys with no files, or whose record was never remembered by setPhotoInCache or
    // isPhotoCacheItemExpired, get no notice; otherwise the notice runs as worker-pool work, not
    // inside this callback.
    if (files->empty())
        return;
    if (std::shared_ptr<PersonRecord> record = getPersonRecord(key))
        runInWorkerPool(std::make_shared<CacheExpiredNoticationWork>(shared_from_this(), record));
}

void PhotoManager::notifyPhotoCacheExpired(std::shared_ptr<PersonRecord> record) {
    if (record)
        record->notifyListenersPhotoCacheExpired();
}

// Only the write timer leads to work; the comparison is made under timerLock because armCacheWrite
// replaces that pointer. Serialization itself runs on the worker pool.
void PhotoManager::onTimer(PersonTimer* timer) {
    static const char* const function = "fennic::person::PhotoManager::onTimer";
    if (!started) {
        PERSON_LOG(3, function, "Photo Manager is not started");
        return;
    }
    bool cacheWrite;
    {
        ReadLock lock(timerLock);
        cacheWrite = timer == cacheWriteTimer;
    }
    if (cacheWrite) {
        PERSON_TRACE(function, "Timer fired for cache serialization");
        runInWorkerPool(std::make_shared<CacheSerializationWork>(shared_from_this()));
    }
}

// --- index file -------------------------------------------------------------------

void PhotoManager::serializeCache() {
    // Writes the index: a version line, then per key a line "key,expiry-microseconds,image-count"
    // followed, for each image, by the line from writeImageToDisk and a blank line, or by a single
    // blank line for a key without images. Each key's text is built in memory and appended to the
    // file whole.
    static const char* const function = "fennic::person::PhotoManager::serializeCache";
    // The write timer stops on every way out, so the next change arms it again.
    struct StopWriteTimer {
        PhotoManager* manager;
        ~StopWriteTimer() {
            WriteLock lock(manager->timerLock);
            if (manager->cacheWriteTimer && manager->cacheWriteTimer->isActive())
                manager->cacheWriteTimer->stop();
        }
    } stopWriteTimer{this};

    // A zero budget means nothing is cached, so no index is written.
    if (mMaxCacheFileSize == 0) {
        PERSON_DEBUG(function, "Caching is turned off since max cache File size is set to 0.");
        return;
    }
    const std::string path = getCacheFilePath();
    FileStream file;
    if (!path.empty())
        openOutputFile(path, file);
    if (path.empty() || !file.good()) {
        PERSON_LOG(4, function, "Failed to open cache file %s", decodeForLog(path).c_str());
        return;
    }
    const std::shared_ptr<PhotoCache> expiring = cache();
    PERSON_DEBUG(function, "Writing cache with %d items to file %s",
                 static_cast<int>(expiring ? expiring->itemCount() : 0),
                 decodeForLog(path).c_str());
    file << kIndexVersion << "\n";
    std::list<std::string> keys;
    if (expiring)
        expiring->keys(keys);
    std::ostringstream text;
    for (const std::string& key : keys) {
        std::shared_ptr<std::vector<std::string>> files;
        Timestamp expiry;
        if (!expiring->lookup(key, files, expiry))
            continue; // removed since the list was taken
        const std::vector<std::string> images = files ? *files : std::vector<std::string>();
        text << key << "," << expiry.microseconds << "," << images.size() << "\n";
        for (const std::string& image : images) {
            writeImageToDisk(image, text);
            // The blank line ends each image record: readImageFromDisk reads until a line without
            // two commas, and would otherwise read the next key line as an image line and reject
            // it.
            text << "\n";
        }
        if (images.empty())
            text << "\n";
        file << text.str();
        text.str(std::string());
    }
    PERSON_TRACE(function, "Writing cache to file completes.");
    if (!file.close())
        PERSON_LOG(4, function, "Failed to open cache file %s", decodeForLog(path).c_str());
}

// Writes "representation,size,relative" with the cache directory cut off the front, e.g.
// "thumb,2048,\42%5Fuser_thumb.png"; the relative part keeps its leading separator, which
// plainImageName requires when reading. Files outside the directory, or with no recorded
// representation, produce no line.
void PhotoManager::writeImageToDisk(const std::string& imageFile, std::ostream& stream) {
    static const char* const function = "fennic::person::PhotoManager::writeImageToDisk";
    const std::string representation = getImageRepresentation(imageFile);
    const unsigned size = getImageSize(imageFile);
    const std::string directory = getCacheDirectory();
    if (directory.empty() || imageFile.compare(0, directory.size(), directory) != 0) {
        PERSON_LOG(4, function,
                   "Cannot remove absolute path before caching. Expected '%s', actual '%s'",
                   directory.c_str(), decodeForLog(imageFile).c_str());
        return;
    }
    const std::string relative = imageFile.substr(directory.size());
    PERSON_TRACE(function, "imageFile: '%s', relativeImageFile: '%s'",
                 decodeForLog(imageFile).c_str(), decodeForLog(relative).c_str());
    if (!representation.empty())
        stream << representation << "," << size << "," << relative << "\n";
}

// Reads one image record: every line with two commas replaces the previous one, and a line without
// them (the blank separator) ends the read, so the last well-formed line wins. A bad size, a name
// that is not a plain file in the folder, or no configured directory returns "" at once. With
// directory "C:\cache", "thumb,2048,\a.png" gives "C:\cache\a.png" with size 2048.
std::string PhotoManager::readImageFromDisk(std::istream& stream) {
    static const char* const function = "fennic::person::PhotoManager::readImageFromDisk";
    std::string representation, imageFile;
    unsigned size = 0;
    const std::string directory = getCacheDirectory();
    std::string line;
    while (stream.good() && std::getline(stream, line)) {
        const size_t first = line.find(',');
        const size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        if (second == std::string::npos) {
            PERSON_DEBUG(function, "Line read from cache file that is not recognized: %s",
                         line.c_str());
            break;
        }
        const std::string name = line.substr(0, first);
        const std::string sizeText = line.substr(first + 1, second - first - 1);
        const std::string relative = line.substr(second + 1);
        if (directory.empty() || !parseImageSize(sizeText, mMaxCacheFileSize, size) ||
            !plainImageName(relative)) {
            PERSON_DEBUG(function, "Line read from cache file that is not recognized: %s",
                         line.c_str());
            return std::string();
        }
        representation = name;
        imageFile = directory + relative;
        PERSON_DEBUG(
            function, "Read image from cache: representationName:%s, imageSize:%d, imageFile:%s",
            representation.c_str(), static_cast<int>(size), decodeForLog(imageFile).c_str());
    }
    // An existing representation is kept, but the size is always set, which adds it to the used
    // total.
    if (!representation.empty() && !imageFile.empty() && getImageRepresentation(imageFile).empty())
        setImageRepresentation(imageFile, representation);
    if (!imageFile.empty())
        setImageSize(imageFile, size);
    return imageFile;
}

} // namespace fennic::person
