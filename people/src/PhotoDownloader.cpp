// fennic::person::PhotoDownloader and HttpPhotoDownloader: photo downloads
// into the record's temporary file and their reports on the notification
// pool; the URL encoding and the UTF-8 file functions around them.
#include <fennic/StringUtils.h>
#include <fennic/person/PersonError.h>
#include <fennic/person/PersonRecord.h>
#include <fennic/person/PersonRecordSource.h>
#include <fennic/person/PhotoDownloader.h>
#include <fennic/person/PhotoManager.h>

#include "PersonLog.h"
#include "WorkerPool.h"

#include <windows.h>
#include <stdio.h>

#include <cstring>

namespace fennic::person {

PhotoDownloaderListener::~PhotoDownloaderListener() = default;

PhotoDownloader::~PhotoDownloader() = default;

// The base downloader accepts and ignores every option; HttpPhotoDownloader overrides it.
void PhotoDownloader::setOption(int, int) {}

PhotoDownloader::NotificationWork::NotificationWork(std::shared_ptr<PersonRecord> record,
                                                    std::shared_ptr<Data> photo,
                                                    std::string representation,
                                                    std::shared_ptr<Error> error,
                                                    std::shared_ptr<PhotoDownloader> downloader)
    : record_(std::move(record)), photo_(std::move(photo)),
      representation_(std::move(representation)), error_(std::move(error)),
      downloader_(std::move(downloader)) {}

// Runs on the notification pool and hands the stored result to each listener through
// forEachListener; the second callback only logs.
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

// Queues the report instead of calling listeners here; the work item holds a shared_ptr to this
// downloader, so it stays alive until the report runs, and shared_from_this requires the
// downloader to be owned by a shared_ptr already.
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

// --- HTTP downloader --------------------------------------------------------------

HttpPhotoDownloader::HttpPhotoDownloader(MultiHttpClientFactory factory) : factory_(factory) {}

HttpPhotoDownloader::~HttpPhotoDownloader() = default;

std::shared_ptr<HttpPhotoDownloader> HttpPhotoDownloader::self() {
    return std::static_pointer_cast<HttpPhotoDownloader>(shared_from_this());
}

// Option 0 selects the pipelined client for downloads started afterwards when value is nonzero;
// every other option is ignored.
void HttpPhotoDownloader::setOption(int option, int value) {
    if (option == 0)
        usePipelining = value != 0;
}

// Creates each client once under clientsLock, so repeated or concurrent starts reuse the same two
// clients; they differ only in the fifth constructor argument, logged as pipelining on or off.
void HttpPhotoDownloader::initHttpClient() {
    static const char* const function = "fennic::person::HttpPhotoDownloader::initHttpClient";
    ScopedLock lock(&clientsLock);
    if (!pipelinedClient) {
        PERSON_DEBUG(function, "Creating HttpClient for photo download with http pipeline enabled");
        pipelinedClient = std::make_shared<HttpClientImpl>("", 80, false, 5, true, factory_);
    }
    if (!plainClient) {
        PERSON_DEBUG(function,
                     "Creating HttpClient for photo download with http pipeline disabled");
        plainClient = std::make_shared<HttpClientImpl>("", 80, false, 5, false, factory_);
    }
}

void HttpPhotoDownloader::startDownload(std::shared_ptr<PersonRecord> record,
                                        const std::string& representation) {
    PERSON_DEBUG("fennic::person::HttpPhotoDownloader::startDownload",
                 "Starting Photo Download...");
    // The clients must exist before downloadPhoto picks one; with no client the request fails at
    // once with PhotoDownloadFailed.
    initHttpClient();
    downloadPhoto(record, representation, photoTempFilePath(record), 0);
}

// Sends one GET for the record's photo URL into tempPath, or reports PhotoDownloadFailed at once
// when the URL has another scheme, the path is empty or the client refuses the request;
// emptyRetries travels in the pending entry to onProcessRequestComplete.
void HttpPhotoDownloader::downloadPhoto(std::shared_ptr<PersonRecord> record,
                                        const std::string& representation,
                                        const std::string& tempPath, int emptyRetries) {
    static const char* const function = "fennic::person::HttpPhotoDownloader::downloadPhoto";
    // A null record yields an empty URL, which matches no scheme and is reported as malformed
    // before the record is dereferenced below.
    std::string url = record ? record->getPhotoUrl() : std::string();
    std::string target;
    bool malformed = true;
    bool fileUrl = false;
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
        malformed = !encodePhotoUrl(url, target);
        PERSON_TRACE(function, "Before encoding Photo url: %s   .After encoding Photo url: %s",
                     url.c_str(), target.c_str());
    } else if (url.rfind("file://", 0) == 0) {
        target = url;
        fileUrl = true;
        malformed = false;
        PERSON_TRACE(function, "The local Photo url: %s.", url.c_str());
    }
    if (malformed) {
        PERSON_DEBUG(function, "Malformed photo url %s", url.c_str());
        notifyListenersPhotoDownloadComplete(record, nullptr, representation,
                                             PersonError::PhotoDownloadFailed);
        return;
    }

    bool useEdge = true;
    // For that source a positive photo dimension is appended as a query, e.g. 96 gives
    // "?_h=96&_w=96".
    if (std::shared_ptr<PersonRecordSource> source = record->getSource()) {
        if (source->getSourceName() == "Meridane") {
            const int dimension = source->getPhotoDimension();
            if (dimension > 0)
                target += "?_h=" + std::to_string(dimension) + "&_w=" + std::to_string(dimension);
        }
    }
    // The target is lower-cased before the search for the messaging service domain; a match turns
    // useEdge off for this request.
    if (StringUtils::toLower(target).find(kMessagingServiceDomain) != std::string::npos)
        useEdge = false;

    PERSON_TRACE(function, "Local File Path is %s", tempPath.c_str());
    if (tempPath.empty()) {
        // No folder to download into: the request cannot be made.
        notifyListenersPhotoDownloadComplete(record, nullptr, representation,
                                             PersonError::PhotoDownloadFailed);
        return;
    }
    std::shared_ptr<HttpClient> client;
    {
        ScopedLock lock(&clientsLock);
        client = usePipelining ? pipelinedClient : plainClient;
    }
    int id = -1;
    {
        // Held across the send, so the completion finds the entry.
        ScopedLock lock(&requestsLock);
        if (client)
            id = client->sendGetRequest(target, self(), tempPath, true, useEdge);
        if (id != -1)
            requests[id] = Pending{record, representation, emptyRetries, fileUrl};
    }
    // -1 means no request was sent and no entry stored; the failure is reported here, after
    // requestsLock is released.
    if (id == -1)
        notifyListenersPhotoDownloadComplete(record, nullptr, representation,
                                             PersonError::PhotoDownloadFailed);
}

// Completion of a request from downloadPhoto: takes its pending entry, maps the status to an
// error, reads the temporary file into Data, deletes it, and reports the photo, or re-sends while
// the file came back empty.
void HttpPhotoDownloader::onProcessRequestComplete(int requestId, int responseCode,
                                                   const std::string&,
                                                   std::shared_ptr<http::ResponseHeaders>&, int) {
    static const char* const function =
        "fennic::person::HttpPhotoDownloader::onProcessRequestComplete";
    Pending pending;
    {
        ScopedLock lock(&requestsLock);
        auto found = requests.find(requestId);
        if (found != requests.end()) {
            pending = std::move(found->second);
            requests.erase(found);
        }
    }
    // An id with no entry, such as one cleared by stop, leaves pending default-constructed, and
    // nothing is reported.
    if (!pending.record) {
        PERSON_LOG(4, function, "record is NULL");
        return;
    }
    // The path is derived again from the record, which gives the one downloadPhoto wrote to while
    // the identifier and folder are unchanged.
    const std::string tempPath = photoTempFilePath(pending.record);
    PERSON_TRACE(function, "(%p) requestId: %d response code: %d response:\r\n%s",
                 static_cast<void*>(this), requestId, responseCode, tempPath.c_str());
    std::shared_ptr<Error> error = errorForStatus(responseCode);
    // Only a file:// read answers 0; from a web server it is no success.
    if (!error && responseCode == 0 && !pending.fileUrl)
        error = PersonError::PhotoDownloadFailed;
    if (error) {
        notifyListenersPhotoDownloadComplete(pending.record, nullptr, pending.representation,
                                             error);
        return;
    }
    std::shared_ptr<Data> photo;
    if (!tempPath.empty()) {
        PERSON_TRACE(function, "File Path is not empty %s", tempPath.c_str());
        photo = std::make_shared<Data>(tempPath);
        PERSON_TRACE(function, "Converted to Byte Data with size %d",
                     static_cast<int>(photo->getSize()));
    }
    // Deleted once read, whether or not it held bytes; a retry downloads into the same path again.
    PhotoManager::deleteFile(tempPath);
    if (photo && photo->getSize() > 0) {
        notifyListenersPhotoDownloadComplete(pending.record, photo, pending.representation,
                                             nullptr);
        return;
    }
    // The first completion gives retries 1, so at most kMaxEmptyRetries + 1 requests are made
    // before PhotoDownloadFailed is reported for an empty result.
    const int retries = pending.emptyRetries + 1;
    if (retries <= kMaxEmptyRetries) {
        PERSON_LOG(4, function, "Retry: %d for user %s with photo url %s", retries,
                   pending.record->getIdentifier().c_str(), pending.record->getPhotoUrl().c_str());
        downloadPhoto(pending.record, pending.representation, tempPath, retries);
        return;
    }
    notifyListenersPhotoDownloadComplete(pending.record, nullptr, pending.representation,
                                         PersonError::PhotoDownloadFailed);
}

// Cancels both clients' requests, then forgets every pending entry, so completions arriving
// afterwards find no entry and report nothing. The two locks are taken one after the other, never
// together.
void HttpPhotoDownloader::stop() {
    {
        ScopedLock lock(&clientsLock);
        if (pipelinedClient)
            pipelinedClient->cancelAll();
        if (plainClient)
            plainClient->cancelAll();
    }
    ScopedLock lock(&requestsLock);
    requests.clear();
}

size_t HttpPhotoDownloader::pendingRequests() {
    ScopedLock lock(&requestsLock);
    return requests.size();
}

// --- free functions ---------------------------------------------------------------

std::string photoTempFilePath(std::shared_ptr<PersonRecord> record) {
    if (!record)
        return std::string();
    const std::string identifier = record->getIdentifier();
    const std::vector<std::string> pieces = StringUtils::split(identifier, ":");
    std::string name = identifier;
    // "a:b" becomes "b_a", a single piece stays as it is, and any other count keeps the whole
    // identifier; e.g. "user:42" gives "42_user", which getImageFilePath escapes to "42%5Fuser"
    // plus ".temp". An empty result means no folder is available.
    if (pieces.size() == 2)
        name = pieces[1] + "_" + pieces[0];
    else if (pieces.size() == 1)
        name = pieces[0];
    return PhotoManager::getImageFilePath(name, ".temp");
}

namespace {

// Letters, digits and the listed punctuation stay as they are in the encoded URL; every other byte
// is percent-encoded.
bool keptInUrl(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // c != 0 is needed because strchr also finds the string's terminating NUL, which would
    // otherwise keep a zero byte.
    return c != 0 && std::strchr("-_.&/:;=?@()!*", c) != nullptr;
}

} // namespace

bool encodePhotoUrl(const std::string& url, std::string& encoded) {
    if (url.empty())
        return false;
    if (url.find('%') != std::string::npos) {
        encoded = url;
        return true;
    }
    encoded.clear();
    for (unsigned char c : url) {
        // On 0xFF the raw URL is left in encoded and false is returned, which downloadPhoto treats
        // as malformed.
        if (c == 0xFF) {
            encoded = url;
            return false;
        }
        if (keptInUrl(c)) {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return true;
}

std::shared_ptr<Error> errorForStatus(int responseCode) {
    if (responseCode == 200 || responseCode == 0)
        return nullptr;
    return PersonError::PhotoDownloadFailed;
}

// Converts in two passes: the first call measures the UTF-16 length, the second fills a buffer of
// that length. Empty input, a failed measure or a short conversion all give an empty string, which
// callers treat as failure.
std::wstring toWidePath(const std::string& utf8Path) {
    if (utf8Path.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(),
                                           static_cast<int>(utf8Path.size()), nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), static_cast<int>(utf8Path.size()),
                            wide.data(), length) != length)
        return std::wstring();
    return wide;
}

// Returns -1 when the path cannot be converted, else _wremove's result: 0 on success, nonzero with
// errno set on failure.
int removeFile(const std::string& utf8Path) {
    const std::wstring wide = toWidePath(utf8Path);
    if (wide.empty())
        return -1;
    return _wremove(wide.c_str());
}

// With wide false the path goes straight to fopen_s in the narrow code page; otherwise path and
// mode are converted from UTF-8 first. Returns nullptr on any failure.
FILE* openFile(const std::string& path, const std::string& mode, bool wide) {
    FILE* file = nullptr;
    if (!wide) {
        if (fopen_s(&file, path.c_str(), mode.c_str()) != 0)
            return nullptr;
        return file;
    }
    const std::wstring widePath = toWidePath(path);
    const std::wstring wideMode = toWidePath(mode);
    if (widePath.empty() || wideMode.empty() ||
        _wfopen_s(&file, widePath.c_str(), wideMode.c_str()) != 0)
        return nullptr;
    return file;
}

// The base is constructed before the buffer_ member, so it starts with no buffer and rdbuf
// installs it here; badbit stays until attach gets an open file.
FileStream::FileStream() : std::iostream(nullptr) {
    rdbuf(&buffer_);
    setstate(std::ios::badbit);
}

FileStream::~FileStream() {
    close();
}

// Closes any previous file first, so a stream holds at most one FILE; the state is good only when
// the new file is non-null.
void FileStream::attach(FILE* file) {
    close();
    buffer_.file = file;
    clear(file ? std::ios::goodbit : std::ios::badbit);
}

// Reports success only if both flush and close did; returns false when nothing is open, as the
// destructor's call does after an explicit close.
bool FileStream::close() {
    if (!buffer_.file)
        return false;
    const bool flushed = std::fflush(buffer_.file) == 0;
    const bool closed = std::fclose(buffer_.file) == 0;
    buffer_.file = nullptr;
    return flushed && closed;
}

// An eof argument writes nothing and answers not_eof, the streambuf success value; any other
// character goes straight to fputc.
FileStream::Buffer::int_type FileStream::Buffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    return std::fputc(c, file) == EOF ? traits_type::eof() : c;
}

std::streamsize FileStream::Buffer::xsputn(const char* data, std::streamsize count) {
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<size_t>(count), file));
}

// Peeks: reads one character and pushes it back, so the following uflow call consumes that same
// character.
FileStream::Buffer::int_type FileStream::Buffer::underflow() {
    const int c = std::fgetc(file);
    if (c == EOF)
        return traits_type::eof();
    std::ungetc(c, file);
    return traits_type::to_int_type(static_cast<char>(c));
}

FileStream::Buffer::int_type FileStream::Buffer::uflow() {
    const int c = std::fgetc(file);
    return c == EOF ? traits_type::eof() : traits_type::to_int_type(static_cast<char>(c));
}

int FileStream::Buffer::sync() {
    return std::fflush(file) == 0 ? 0 : -1;
}

void openOutputFile(const std::string& utf8Path, FileStream& stream) {
    stream.attach(openFile(utf8Path, "w", true));
}

void openInputFile(const std::string& utf8Path, FileStream& stream) {
    stream.attach(openFile(utf8Path, "r", true));
}

// Existence means the file opened for reading, and the stream's destructor closes it again. A path
// that cannot be converted or opened, or a file without read access, gives false.
bool fileExists(const std::string& utf8Path) {
    FileStream stream;
    openInputFile(utf8Path, stream);
    return stream.good();
}

} // namespace fennic::person
