// fennic::person::PhotoDownloader: the downloader base with its listener
// notification, and the temporary download path of a record's photo.
#include <fennic/StringUtils.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PhotoDownloader.h>
#include <fennic/person/PhotoManager.h>

#include "PersonLog.h"
#include "WorkerPool.h"

namespace fennic::person {

PhotoDownloaderListener::~PhotoDownloaderListener() = default;

PhotoDownloader::~PhotoDownloader() = default;

void PhotoDownloader::setOption(int, int) {}

PhotoDownloader::NotificationWork::NotificationWork(std::shared_ptr<PersonRecord> record,
                                                    std::shared_ptr<Data> photo,
                                                    std::string representation,
                                                    std::shared_ptr<Error> error,
                                                    std::shared_ptr<PhotoDownloader> downloader)
    : record_(std::move(record)), photo_(std::move(photo)),
      representation_(std::move(representation)), error_(std::move(error)),
      downloader_(std::move(downloader)) {}

void PhotoDownloader::NotificationWork::execute() {
    static const char* const function =
        "fennic::person::PhotoDownloader::NotificationWork::execute";
    PERSON_TRACE(function, "Executing notification work for photo downloader");
    downloader_->forEachListener(
        [&](const std::shared_ptr<PhotoDownloaderListener>& listener) {
            listener->onPhotoDownloadComplete(record_, photo_, representation_, error_);
        },
        [&] {
            PERSON_LOG(3, function, "(%p) listener expired without removing itself.",
                       static_cast<void*>(this));
        });
}

void PhotoDownloader::notifyListenersPhotoDownloadComplete(std::shared_ptr<PersonRecord> record,
                                                           std::shared_ptr<Data> photo,
                                                           const std::string& representation,
                                                           std::shared_ptr<Error> error) {
    PERSON_TRACE("fennic::person::PhotoDownloader::notifyListenersPhotoDownloadComplete",
                 "Called into notifyListeners of PhotoDownloader and enqueueing into a separate "
                 "notification work queue");
    runInNotificationPool(std::make_shared<NotificationWork>(
        std::move(record), std::move(photo), representation, std::move(error), shared_from_this()));
}

std::string photoTempFilePath(std::shared_ptr<PersonRecord> record) {
    if (!record)
        return std::string();
    const std::string identifier = record->getIdentifier();
    const std::vector<std::string> pieces = StringUtils::split(identifier, ":");
    std::string name = identifier;
    if (pieces.size() == 2)
        name = pieces[1] + "_" + pieces[0];
    else if (pieces.size() == 1)
        name = pieces[0];
    return PhotoManager::getImageFilePath(name, ".temp");
}

} // namespace fennic::person
