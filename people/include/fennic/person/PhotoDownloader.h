// fennic::person::PhotoDownloader: fetches a record's photo and reports the
// outcome to its listeners (the record sources) on a worker thread.
#pragma once

#include <fennic/Data.h>
#include <fennic/Error.h>
#include <fennic/Task.h>
#include <fennic/person/Listenable.h>

#include <memory>
#include <string>

namespace fennic::person {

class PersonRecord;

class PhotoDownloaderListener {
public:
    virtual ~PhotoDownloaderListener();
    // On success photo is set and error empty; on failure the reverse.
    virtual void onPhotoDownloadComplete(std::shared_ptr<PersonRecord> record,
                                         std::shared_ptr<Data> photo,
                                         const std::string& representation,
                                         std::shared_ptr<Error> error) = 0;
};

class PhotoDownloader : public Listenable<PhotoDownloaderListener>,
                        public std::enable_shared_from_this<PhotoDownloader> {
public:
    // One report to the listeners, run on the notification pool.
    class NotificationWork : public Task {
    public:
        NotificationWork(std::shared_ptr<PersonRecord> record, std::shared_ptr<Data> photo,
                         std::string representation, std::shared_ptr<Error> error,
                         std::shared_ptr<PhotoDownloader> downloader);
        void execute() override;

    private:
        std::shared_ptr<PersonRecord> record_;
        std::shared_ptr<Data> photo_;
        std::string representation_;
        std::shared_ptr<Error> error_;
        std::shared_ptr<PhotoDownloader> downloader_;
    };

    PhotoDownloader() = default;
    PhotoDownloader(const PhotoDownloader&) = delete;
    PhotoDownloader& operator=(const PhotoDownloader&) = delete;

    virtual ~PhotoDownloader();
    virtual void stop() = 0;
    virtual void startDownload(std::shared_ptr<PersonRecord> record,
                               const std::string& representation) = 0;
    virtual void setOption(int option, int value);

    // Queues the report on the notification pool; never calls a listener on
    // the caller's thread.
    void notifyListenersPhotoDownloadComplete(std::shared_ptr<PersonRecord> record,
                                              std::shared_ptr<Data> photo,
                                              const std::string& representation,
                                              std::shared_ptr<Error> error);
};

// The temporary download path of the record's photo; empty for no record.
std::string photoTempFilePath(std::shared_ptr<PersonRecord> record);

} // namespace fennic::person
