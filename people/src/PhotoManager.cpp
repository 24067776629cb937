// fennic::person::PhotoManager in its unconfigured state: photos pass
// through, nothing is written, every cache look-up is a miss.
#include <fennic/StringUtils.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PhotoManager.h>

#include "PersonLog.h"

#include <windows.h>

#include <cstdio>

namespace fennic::person {

std::shared_ptr<PhotoManager> PhotoManager::getInstance() {
    // Made once (thread-safe static) and released at unload.
    static const std::shared_ptr<PhotoManager> instance(new PhotoManager);
    return instance;
}

PhotoManager::PhotoManager() = default;
PhotoManager::~PhotoManager() = default;

std::string PhotoManager::photoKey(PersonRecord& record) {
    std::string key = record.getPhotoCacheKey();
    for (char& c : key)
        if (c == ',')
            c = '_';
    return key;
}

std::map<std::string, std::shared_ptr<Data>>
PhotoManager::addPhoto(std::shared_ptr<PersonRecord>, std::shared_ptr<Data> photo,
                       const std::string& representation,
                       std::map<std::string, std::string>& imageFiles) {
    ++addPhotoCalls;
    std::map<std::string, std::shared_ptr<Data>> result;
    ReadLock lock(transformationsLock);
    if (transformations.empty()) {
        PERSON_LOG(3, "fennic::person::PhotoManager::addPhoto",
                   "No Transformation Functions added so far");
        result[representation] = photo;
        imageFiles[representation] = std::string();
    }
    return result;
}

std::map<std::string, bool> PhotoManager::getPhoto(std::shared_ptr<PersonRecord> record,
                                                   const std::string& representation,
                                                   std::map<std::string, std::string>& imageFiles) {
    std::map<std::string, bool> result;
    if (!record)
        return result;
    const std::string key = photoKey(*record);
    if (key.empty())
        return result;
    // No expiring cache is attached: the key is not held.
    const std::vector<std::string> names = representation.empty()
                                               ? getRepresentationNames()
                                               : std::vector<std::string>{representation};
    const unsigned misses = ++cacheMisses;
    PERSON_TRACE("fennic::person::PhotoManager::getPhoto",
                 "Did not find in cache for key %s. Cache hits/expires/misses: %d/%d/%d",
                 key.c_str(), 0, 0, static_cast<int>(misses));
    for (const std::string& name : names) {
        imageFiles[name] = std::string();
        result[name] = false;
    }
    return result;
}

bool PhotoManager::isPhotoCacheItemExpired(std::shared_ptr<PersonRecord> record) {
    static const char* const function = "fennic::person::PhotoManager::isPhotoCacheItemExpired";
    if (!record || !record->hasPhotoUrl()) {
        PERSON_DEBUG(function, "perseon record is NULL, return false.");
        return false;
    }
    PERSON_DEBUG(function, "No expire photo keys, return false.");
    return false;
}

std::shared_ptr<PersonRecord> PhotoManager::getPersonRecord(const std::string& key) {
    ReadLock lock(personRecordsLock);
    auto found = personRecords.find(key);
    return found == personRecords.end() ? nullptr : found->second;
}

std::vector<std::string> PhotoManager::getRepresentationNames() {
    ReadLock lock(transformationsLock);
    std::vector<std::string> names;
    for (const auto& entry : transformations)
        names.push_back(entry.first);
    return names;
}

void PhotoManager::deleteFile(const std::string& path) {
    static const char* const function = "fennic::person::PhotoManager::deleteFile";
    if (path.empty())
        return;
    const std::wstring wide = StringUtils::utf8ToWide(path);
    if (wide.empty() || !DeleteFileW(wide.c_str())) {
        PERSON_LOG(3, function, "Failed to delete cache file %s . %s", path.c_str(),
                   "the file could not be removed");
        return;
    }
    PERSON_DEBUG(function, "Cache file %s is deleted successfully", path.c_str());
}

std::string PhotoManager::getImageFilePath(const std::string& stem, const std::string& suffix) {
    return getInstance()->cacheDirectory + "\\" + escapeFileName(stem) + suffix;
}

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

} // namespace fennic::person
