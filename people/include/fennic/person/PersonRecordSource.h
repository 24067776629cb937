// fennic::person::PersonRecordSource: the supplier of person records that the
// contact service drives through the virtual operations declared here, in
// this order, and the photo machinery every source shares: cache look-ups,
// background downloads through a photo downloader, and the reports to the
// records' listeners.
#pragma once

#include <fennic/Data.h>
#include <fennic/Error.h>
#include <fennic/ReadWriteLock.h>
#include <fennic/Task.h>
#include <fennic/person/Listenable.h>
#include <fennic/person/PhotoDownloader.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace fennic::person {

class PersonRecord;
class PhotoManager;
class EquivalenceSearchQuery;
class PredictiveSearchQuery;
class PersonRecordPredictiveSearch;

class PersonRecordSourceListener {
public:
    virtual ~PersonRecordSourceListener();
    virtual void onRecordAdded(std::shared_ptr<PersonRecord> record) = 0;
};

// Search statistics kept for the contact service.
class SearchStatistics {
public:
    std::map<std::string, int> counts;
    ReadWriteLock lock;
};

class PersonRecordSource : public PhotoDownloaderListener,
                           public Listenable<PersonRecordSourceListener>,
                           public std::enable_shared_from_this<PersonRecordSource> {
public:
    // Runs performPhotoDownload on a pool thread.
    class PhotoDownloadWork : public Task {
    public:
        PhotoDownloadWork(std::shared_ptr<PersonRecord> record, std::string representation,
                          std::shared_ptr<PersonRecordSource> source);
        void execute() override;

    private:
        std::shared_ptr<PersonRecord> record_;
        std::string representation_;
        std::shared_ptr<PersonRecordSource> source_;
    };

    PersonRecordSource(int priority, bool allowsEquivalentRecords);
    PersonRecordSource(const PersonRecordSource&) = delete;
    PersonRecordSource& operator=(const PersonRecordSource&) = delete;

    ~PersonRecordSource() override;
    void onPhotoDownloadComplete(std::shared_ptr<PersonRecord> record, std::shared_ptr<Data> photo,
                                 const std::string& representation,
                                 std::shared_ptr<Error> error) override;
    virtual std::string getSourceName() = 0;
    virtual void start() = 0;
    virtual void stop();
    virtual std::shared_ptr<void> getEmptyObjectA();
    virtual std::shared_ptr<void> getEmptyObjectB();
    virtual void sourceNoOpA();
    virtual void sourceNoOpB();
    virtual std::shared_ptr<EquivalenceSearchQuery>
    createEquivalenceSearchQuery(std::shared_ptr<PersonRecord> record);
    virtual std::shared_ptr<PersonRecordPredictiveSearch>
    createPersonRecordPredictiveSearch(int searchArgument);
    virtual void sourceNoOpC();
    virtual bool isRecordFlagA(std::shared_ptr<PersonRecord> record, int argument);
    virtual bool isRecordFlagB(std::shared_ptr<PersonRecord> record, int argument);
    virtual int getRecordCount();
    virtual void setPhotoDimension(int dimension);
    virtual int getPhotoDimension();
    virtual std::ostream& dump(std::ostream& stream);
    virtual bool isSourceFlagged();
    virtual void recordReleased(std::shared_ptr<PersonRecord> record);
    virtual void sourceNoOpD();
    virtual std::string getRecordKey(const std::string& id);
    virtual void requestPhotoDownload(std::shared_ptr<PersonRecord> record,
                                      const std::string& representation);
    virtual std::shared_ptr<PredictiveSearchQuery>
    createPredictiveSearchQuery(const std::string& searchString, int searchArgument);
    virtual void notifyRecordAdded(std::shared_ptr<PersonRecord> record);
    virtual std::shared_ptr<PhotoDownloader> createPhotoDownloader();

    // Photo requests of the records.
    void downloadPhoto(std::shared_ptr<PersonRecord> record, bool forceDownload,
                       const std::string& representation);
    bool hasCachedPhotoUrl(std::shared_ptr<PersonRecord> record, const std::string& representation);
    bool isPhotoCacheItemExpired(std::shared_ptr<PersonRecord> record);
    void enqueueRefreshAllPhotos(std::shared_ptr<PersonRecord> record);
    // Reports a usable cached photo to the record's listeners.
    bool lookupCache(std::shared_ptr<PersonRecord> record, std::string representation);
    std::string getCachedPhotoUrl(std::map<std::string, std::string> paths,
                                  const std::string& representation);
    void performPhotoDownload(std::shared_ptr<PersonRecord> record,
                              const std::string& representation);
    std::shared_ptr<PhotoManager> getPhotoManager();

    // "No value" of the factories and the empty-record test.
    static const std::shared_ptr<EquivalenceSearchQuery> EmptyEquivalenceSearchQuery;
    static const std::shared_ptr<PersonRecordPredictiveSearch> EmptyPersonRecordPredictiveSearch;
    static const std::shared_ptr<PredictiveSearchQuery> EmptyPredictiveSearchQuery;
    static const std::shared_ptr<void> EmptyObjectA;
    static const std::shared_ptr<void> EmptyObjectB;
    static const std::shared_ptr<PersonRecord> EmptyRecord;

protected:
    std::shared_ptr<SearchStatistics> searchStatistics;
    int priority;
    bool allowsEquivalentRecords;
    int photoDimension = 0;
    std::shared_ptr<PhotoManager> photoManager;
    std::shared_ptr<PhotoDownloader> photoDownloader;
    ReadWriteLock downloaderLock;

private:
    ReadWriteLock photoManagerLock_;
};

} // namespace fennic::person
