// fennic::person::PersonRecordSource: the base of every record source and the
// photo requests it runs for its records.
#include <fennic/StringUtils.h>
#include <fennic/person/PersonConstants.h>
#include <fennic/person/PersonError.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PersonRecordSource.h>
#include <fennic/person/PhotoManager.h>
#include <fennic/person/Searches.h>

#include "PersonLog.h"
#include "WorkerPool.h"

#include <windows.h>

namespace fennic::person {

namespace {

// Where a download queued without a representation name reports when no
// transformation names the representations: under each one the record is
// waiting for, so the request that was asked hears back; the unnamed one
// when it waits for none but a refresh of all.
std::vector<std::string> askedRepresentations(PersonRecord& record) {
    std::vector<std::string> names;
    for (std::string& name : record.getPendingPhotoDownloads())
        if (name != FieldKey::RefreshAllPhotos)
            names.push_back(std::move(name));
    if (names.empty())
        names.emplace_back();
    return names;
}

// Converts the UTF-8 path to UTF-16 and treats a failed or empty conversion as unreadable. The
// file is opened with all share modes so that a file held open by a writer or marked for deletion
// still counts, and the handle is closed at once, making this only an existence and read-access
// check.
bool fileReadable(const std::string& path) {
    const std::wstring wide = StringUtils::utf8ToWide(path);
    if (wide.empty())
        return false;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

} // namespace

PersonRecordSourceListener::~PersonRecordSourceListener() = default;

// Each of these shared pointers is default-constructed and so null; the base implementations below
// return them to mean "none", and hasCachedPhotoUrl compares against EmptyRecord as a null check.
const std::shared_ptr<EquivalenceSearchQuery> PersonRecordSource::EmptyEquivalenceSearchQuery;
const std::shared_ptr<PersonRecordPredictiveSearch>
    PersonRecordSource::EmptyPersonRecordPredictiveSearch;
const std::shared_ptr<PredictiveSearchQuery> PersonRecordSource::EmptyPredictiveSearchQuery;
const std::shared_ptr<void> PersonRecordSource::EmptyObjectA;
const std::shared_ptr<void> PersonRecordSource::EmptyObjectB;
const std::shared_ptr<PersonRecord> PersonRecordSource::EmptyRecord;

// The work item holds a shared pointer to its source, so the source stays alive until the worker
// pool has run or dropped the item.
PersonRecordSource::PhotoDownloadWork::PhotoDownloadWork(std::shared_ptr<PersonRecord> record,
                                                         std::string representation,
                                                         std::shared_ptr<PersonRecordSource> source)
    : record_(std::move(record)), representation_(std::move(representation)),
      source_(std::move(source)) {}

// Runs on a worker-pool thread and goes through performPhotoDownload to requestPhotoDownload,
// which either starts the downloader or reports a failure straight away.
void PersonRecordSource::PhotoDownloadWork::execute() {
    source_->performPhotoDownload(record_, representation_);
}

PersonRecordSource::PersonRecordSource(int sourcePriority, bool allowsEquivalent)
    : searchStatistics(std::make_shared<SearchStatistics>()), priority(sourcePriority),
      allowsEquivalentRecords(allowsEquivalent) {}

PersonRecordSource::~PersonRecordSource() = default;

// Reports a finished download to the record's listeners. On error, every affected representation
// gets the error and a stray temp file is removed. On success, the photo goes through the
// PhotoManager and each transformed result is reported with its cached path.
void PersonRecordSource::onPhotoDownloadComplete(std::shared_ptr<PersonRecord> record,
                                                 std::shared_ptr<Data> photo,
                                                 const std::string& representation,
                                                 std::shared_ptr<Error> error) {
    static const char* const function =
        "fennic::person::PersonRecordSource::onPhotoDownloadComplete";
    // A null record is dropped without notifying anyone, because there are no listeners to reach.
    if (!record)
        return;
    std::shared_ptr<PhotoManager> manager = getPhotoManager();
    if (error) {
        PERSON_DEBUG(function, "(%p) : Error: %s", static_cast<void*>(this),
                     error->toString().c_str());
        // An empty representation means the download was for all representations, so the failure
        // is reported under every name the manager knows; otherwise only the named one hears it.
        std::vector<std::string> names = representation.empty()
                                             ? manager->getRepresentationNames()
                                             : std::vector<std::string>{representation};
        // With no transformation registered the failure still reaches the
        // representation that was asked for, so its request does not stay
        // pending.
        if (names.empty())
            names = askedRepresentations(*record);
        for (const std::string& name : names) {
            PERSON_DEBUG(function, "The representation to be notified is: %s", name.c_str());
            record->notifyListenersPhotoDownloadComplete(photo, name, error, std::string());
        }
        // The temp file is removed only when the path contains ".temp" and the file can still be
        // opened, so a missing file is never passed to deleteFile.
        const std::string tempPath = photoTempFilePath(record);
        if (!tempPath.empty() && tempPath.find(".temp") != std::string::npos &&
            fileReadable(tempPath))
            PhotoManager::deleteFile(tempPath);
        return;
    }
    // addPhoto fills paths with the cached file path for each representation name it produced;
    // getCachedPhotoUrl looks names up in it below.
    std::map<std::string, std::string> paths;
    const std::map<std::string, std::shared_ptr<Data>> transformed =
        manager->addPhoto(record, photo, representation, paths);
    for (const auto& [name, data] : transformed) {
        // Null or zero-size data is reported as PhotoCacheCorrupted even though the download
        // itself succeeded.
        std::shared_ptr<Error> result =
            data && data->getSize() > 0 ? std::shared_ptr<Error>()
                                        : std::shared_ptr<Error>(PersonError::PhotoCacheCorrupted);
        // An empty key means addPhoto produced no transformed representation.
        // NoPhotoTransformation then replaces the result, even when the data is non-empty.
        if (name.empty())
            result = PersonError::NoPhotoTransformation;
        const std::string path = getCachedPhotoUrl(paths, name);
        PERSON_TRACE(function, "Got Transformed Data and url %s for record %s", path.c_str(),
                     record->getIdentifier().c_str());
        // An untransformed photo answers the representations asked for.
        for (const std::string& answered :
             name.empty() ? askedRepresentations(*record) : std::vector<std::string>{name})
            record->notifyListenersPhotoDownloadComplete(data, answered, result, path);
        // A temp path is deleted only after every listener has been called with it.
        if (!path.empty() && path.find(".temp") != std::string::npos)
            PhotoManager::deleteFile(path);
    }
}

// A read lock is enough because this only reads the pointer; if no download was ever requested,
// the downloader does not exist and there is nothing to stop.
void PersonRecordSource::stop() {
    ReadLock lock(downloaderLock);
    if (photoDownloader)
        photoDownloader->stop();
}

std::shared_ptr<void> PersonRecordSource::getEmptyObjectA() {
    return EmptyObjectA;
}
std::shared_ptr<void> PersonRecordSource::getEmptyObjectB() {
    return EmptyObjectB;
}
void PersonRecordSource::sourceNoOpA() {}
void PersonRecordSource::sourceNoOpB() {}
// The base source offers no equivalence or predictive search and returns null queries; the flag
// checks below return false and the record count is 0.
std::shared_ptr<EquivalenceSearchQuery>
PersonRecordSource::createEquivalenceSearchQuery(std::shared_ptr<PersonRecord>) {
    return EmptyEquivalenceSearchQuery;
}
std::shared_ptr<PersonRecordPredictiveSearch>
PersonRecordSource::createPersonRecordPredictiveSearch(int) {
    return EmptyPersonRecordPredictiveSearch;
}
void PersonRecordSource::sourceNoOpC() {}
bool PersonRecordSource::isRecordFlagA(std::shared_ptr<PersonRecord>, int) {
    return false;
}
bool PersonRecordSource::isRecordFlagB(std::shared_ptr<PersonRecord>, int) {
    return false;
}
int PersonRecordSource::getRecordCount() {
    return 0;
}
void PersonRecordSource::setPhotoDimension(int dimension) {
    photoDimension = dimension;
}
int PersonRecordSource::getPhotoDimension() {
    return photoDimension;
}

// Writes three lines: the source name, its priority, and whether equivalent records are allowed,
// printed as 1 or 0.
std::ostream& PersonRecordSource::dump(std::ostream& stream) {
    stream << getSourceName() << std::endl;
    stream << "Priority: " << priority << std::endl;
    stream << "Allows equivalent records: " << (allowsEquivalentRecords ? 1 : 0) << std::endl;
    return stream;
}

bool PersonRecordSource::isSourceFlagged() {
    return false;
}
void PersonRecordSource::recordReleased(std::shared_ptr<PersonRecord>) {}
void PersonRecordSource::sourceNoOpD() {}

// Prefixes the id with the source name, so id "42" in a source named "S" gives "S:42".
std::string PersonRecordSource::getRecordKey(const std::string& id) {
    return getSourceName() + ":" + id;
}

void PersonRecordSource::requestPhotoDownload(std::shared_ptr<PersonRecord> record,
                                              const std::string& representation) {
    // The downloader is created lazily under the write lock, and this source is registered as its
    // listener only at creation, so it is never added twice.
    std::shared_ptr<PhotoDownloader> downloader;
    {
        WriteLock lock(downloaderLock);
        if (!photoDownloader) {
            photoDownloader = createPhotoDownloader();
            if (photoDownloader)
                photoDownloader->addListener(
                    std::static_pointer_cast<PhotoDownloaderListener>(shared_from_this()));
        }
        // A copy is taken so that startDownload runs after downloaderLock has been released.
        downloader = photoDownloader;
    }
    if (downloader) {
        downloader->startDownload(record, representation);
        return;
    }
    // Without a downloader the request fails at once, so the record does not
    // wait for a report that never comes.
    onPhotoDownloadComplete(record, nullptr, representation, PersonError::PhotoDownloadFailed);
}

std::shared_ptr<PredictiveSearchQuery>
PersonRecordSource::createPredictiveSearchQuery(const std::string&, int) {
    return EmptyPredictiveSearchQuery;
}

void PersonRecordSource::notifyRecordAdded(std::shared_ptr<PersonRecord> record) {
    forEachListener(
        [&](const std::shared_ptr<PersonRecordSourceListener>& listener) {
            listener->onRecordAdded(record);
        },
        [&] {
            PERSON_LOG(3, "fennic::person::PersonRecordSource::notifyRecordAdded",
                       "(%p) listerner expired without removing itself.", static_cast<void*>(this));
        });
}

std::shared_ptr<PhotoDownloader> PersonRecordSource::createPhotoDownloader() {
    return std::make_shared<HttpPhotoDownloader>();
}

// lookupCache notifies listeners for every cached hit. A download is queued on a miss, or always
// when forced, so a forced request can reach listeners twice: first with the cached path, then
// with the fresh photo.
void PersonRecordSource::downloadPhoto(std::shared_ptr<PersonRecord> record, bool forceDownload,
                                       const std::string& representation) {
    PERSON_DEBUG("fennic::person::PersonRecordSource::downloadPhoto",
                 "Download Photo with forceDownload set to (%s)  and representation name is (%s)",
                 forceDownload ? "true" : "false", representation.c_str());
    const bool hit = lookupCache(record, representation);
    if (!hit || forceDownload)
        runInWorkerPool(
            std::make_shared<PhotoDownloadWork>(record, std::string(), shared_from_this()));
}

bool PersonRecordSource::hasCachedPhotoUrl(std::shared_ptr<PersonRecord> record,
                                           const std::string& representation) {
    if (record == EmptyRecord)
        return false;
    std::map<std::string, std::string> paths;
    getPhotoManager()->getPhoto(record, representation, paths);
    return !getCachedPhotoUrl(paths, representation).empty();
}

bool PersonRecordSource::isPhotoCacheItemExpired(std::shared_ptr<PersonRecord> record) {
    return getPhotoManager()->isPhotoCacheItemExpired(record);
}

// The empty representation makes onPhotoDownloadComplete treat the result as covering all
// representations.
void PersonRecordSource::enqueueRefreshAllPhotos(std::shared_ptr<PersonRecord> record) {
    runInWorkerPool(
        std::make_shared<PhotoDownloadWork>(std::move(record), std::string(), shared_from_this()));
}

// getPhoto returns each representation name with its expired flag and fills paths. A name counts
// as a hit only if it has a path and that file opens for reading.
bool PersonRecordSource::lookupCache(std::shared_ptr<PersonRecord> record,
                                     std::string representation) {
    static const char* const function = "fennic::person::PersonRecordSource::lookupCache";
    std::map<std::string, std::string> paths;
    const std::map<std::string, bool> expired =
        getPhotoManager()->getPhoto(record, representation, paths);
    PERSON_TRACE(function, "Returned from getPhoto and iterating through expired map");
    bool result = false;
    // result is overwritten on each entry, so the returned value reflects only the last
    // representation in the map; an empty map returns false.
    for (const auto& [name, isExpired] : expired) {
        const std::string path = getCachedPhotoUrl(paths, name);
        if (path.empty()) {
            PERSON_DEBUG(function, "Cache miss for record %s for representation %s",
                         record->getIdentifier().c_str(), name.c_str());
            result = false;
        } else if (!fileReadable(path)) {
            PERSON_DEBUG(function, "Cached image file does not exist: %s", path.c_str());
            result = false;
        } else {
            PERSON_DEBUG(function, "Cache hit for record %s for representation %s",
                         record->getIdentifier().c_str(), name.c_str());
            // An expired entry is still served to listeners from the cache; its expiry is only
            // logged.
            record->notifyListenersPhotoDownloadComplete(nullptr, name, nullptr, path);
            if (isExpired)
                PERSON_DEBUG(function, "Expired photo for record %s for representation %s",
                             record->getIdentifier().c_str(), name.c_str());
            result = true;
        }
    }
    return result;
}

// paths is taken by value, so each call copies the map. A missing representation yields an empty
// string, which callers treat as "no cached photo".
std::string PersonRecordSource::getCachedPhotoUrl(std::map<std::string, std::string> paths,
                                                  const std::string& representation) {
    PERSON_TRACE("fennic::person::PersonRecordSource::getCachedPhotoUrl",
                 "Getting Cached Photo Url from the representation2url map");
    auto found = paths.find(representation);
    return found == paths.end() ? std::string() : found->second;
}

void PersonRecordSource::performPhotoDownload(std::shared_ptr<PersonRecord> record,
                                              const std::string& representation) {
    PERSON_DEBUG("fennic::person::PersonRecordSource::performPhotoDownload",
                 "Performing Photo Download...");
    requestPhotoDownload(record, representation);
}

// This is double-checked creation. The shared read lock covers the common case where the manager
// already exists, and the check is repeated under the write lock because another thread may have
// set it in between.
std::shared_ptr<PhotoManager> PersonRecordSource::getPhotoManager() {
    {
        ReadLock lock(photoManagerLock_);
        if (photoManager)
            return photoManager;
    }
    WriteLock lock(photoManagerLock_);
    if (!photoManager)
        photoManager = PhotoManager::getInstance();
    return photoManager;
}

} // namespace fennic::person
