// fennic::person::PhotoDownloader: fetches a record's photo and reports the
// outcome to its listeners (the record sources) on a worker thread.
#pragma once

#include <fennic/Data.h>
#include <fennic/Error.h>
#include <fennic/Mutex.h>
#include <fennic/Task.h>
#include <fennic/person/HttpClient.h>
#include <fennic/person/Listenable.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>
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

// The downloader over HTTP (and file:// URLs): each photo goes into the
// record's temporary file, is read into a buffer and the file deleted.
class HttpPhotoDownloader : public PhotoDownloader, public HttpClientListener {
public:
    // Retries of a download that came back empty, per request.
    static constexpr int kMaxEmptyRetries = 2;
    // A photo URL on this host is fetched without the edge relay.
    static constexpr const char* kMessagingServiceDomain = "messaging.korvane.com";

    // `factory` makes the network clients (null: the network utilities').
    explicit HttpPhotoDownloader(MultiHttpClientFactory factory = nullptr);
    ~HttpPhotoDownloader() override;

    void stop() override;
    void startDownload(std::shared_ptr<PersonRecord> record,
                       const std::string& representation) override;
    // Option 0: HTTP pipelining on (non-zero) or off.
    void setOption(int option, int value) override;
    void onProcessRequestComplete(int requestId, int responseCode, const std::string& response,
                                  std::shared_ptr<http::ResponseHeaders>& headers,
                                  int reserved) override;

    // Requests sent and not yet completed.
    size_t pendingRequests();

private:
    struct Pending {
        std::shared_ptr<PersonRecord> record;
        std::string representation;
        int emptyRetries = 0;
        bool fileUrl = false;
    };

    void initHttpClient();
    void downloadPhoto(std::shared_ptr<PersonRecord> record, const std::string& representation,
                       const std::string& tempPath, int emptyRetries);
    std::shared_ptr<HttpPhotoDownloader> self();

    MultiHttpClientFactory factory_;
    std::shared_ptr<HttpClient> pipelinedClient;
    std::shared_ptr<HttpClient> plainClient;
    Mutex clientsLock;
    std::atomic<bool> usePipelining{true};
    // Request id -> what it was sent for; held across sending and storing, so
    // a completion never arrives before its entry.
    std::map<int, Pending> requests;
    Mutex requestsLock;
};

// The temporary download path of the record's photo; empty for no record or
// when there is no folder to download into.
std::string photoTempFilePath(std::shared_ptr<PersonRecord> record);
// Percent-encodes the bytes of a URL that may not stand as they are; a URL
// already holding '%' is kept. False for an empty URL or one holding 0xFF.
bool encodePhotoUrl(const std::string& url, std::string& encoded);
// No error for 200 and 0; the photo download error for every other code.
std::shared_ptr<Error> errorForStatus(int responseCode);

// UTF-8 paths to the C run time's wide file calls.
std::wstring toWidePath(const std::string& utf8Path);
// 0 on success, as _wremove.
int removeFile(const std::string& utf8Path);
// A stream over a C run-time file; closes the file with the stream.
class FileStream : public std::iostream {
public:
    FileStream();
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    // Takes the file (null puts the stream in the failed state).
    void attach(FILE* file);
    // Flushes and closes; false when either failed.
    bool close();

private:
    class Buffer : public std::streambuf {
    public:
        FILE* file = nullptr;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int_type underflow() override;
        int_type uflow() override;
        int sync() override;
    };
    Buffer buffer_;
};
// Opens for output (emptying the file) or for input; sharing is not
// restricted.
void openOutputFile(const std::string& utf8Path, FileStream& stream);
void openInputFile(const std::string& utf8Path, FileStream& stream);
bool fileExists(const std::string& utf8Path);
// fopen_s with narrow texts, or _wfopen_s with both made wide; null when the
// file cannot be opened.
FILE* openFile(const std::string& path, const std::string& mode, bool wide);

} // namespace fennic::person
