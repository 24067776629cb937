// A configurable person record, a plain record source and listener spies for
// the record, source and search tests.
#pragma once

#include <fennic/person/PersonRecord.h>
#include <fennic/person/PersonRecordSource.h>
#include <fennic/person/Searches.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace people_test {

using namespace fennic;
using namespace fennic::person;

class TestRecord : public PersonRecord {
public:
    using PersonRecord::PersonRecord;

    std::string identifier = "Test:someone";
    std::shared_ptr<ContactName> name;
    std::vector<std::shared_ptr<JID>> jids;
    std::vector<std::shared_ptr<EmailAddress>> emails;
    std::vector<std::shared_ptr<PhoneNumber>> numbers;
    std::string photoUrl;

    std::string getIdentifier() override { return identifier; }
    std::shared_ptr<ContactName> getName() override { return name; }
    std::vector<std::shared_ptr<JID>> getJids() override { return jids; }
    std::vector<std::shared_ptr<EmailAddress>> getEmails() override { return emails; }
    std::vector<std::shared_ptr<PhoneNumber>> getPhoneNumbers() override { return numbers; }
    std::string getPhotoUrl() override { return photoUrl; }

    std::vector<std::string> pending() {
        ReadLock lock(pendingPhotoDownloadsLock);
        return pendingPhotoDownloads;
    }
};

// A source whose photo requests are only counted.
class TestSource : public PersonRecordSource {
public:
    TestSource() : PersonRecordSource(0, false) {}
    std::string getSourceName() override { return "Lync"; }
    void start() override {}
    void requestPhotoDownload(std::shared_ptr<PersonRecord>, const std::string&) override {
        ++requests;
    }
    std::atomic<int> requests{0};
};

struct PhotoReport {
    std::string path, representation;
    std::shared_ptr<Error> error;
};

class RecordSpy : public PersonRecordListener {
public:
    void onPersonRecordDidChange(std::shared_ptr<PersonRecord>, bool equivalence) override {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(equivalence);
    }
    void onPhotoDownloadComplete(std::shared_ptr<PersonRecord>, const std::string& path,
                                 const std::string& representation,
                                 std::shared_ptr<Error> error) override {
        std::lock_guard<std::mutex> lock(mutex);
        photos.push_back({path, representation, error});
    }
    void onPhotoCacheExpired(std::shared_ptr<PersonRecord>) override {}

    std::mutex mutex;
    std::vector<bool> changes;
    std::vector<PhotoReport> photos;
};

// Identifiers of records, for comparisons.
inline std::vector<std::string> identifiers(const RecordList& records) {
    std::vector<std::string> ids;
    for (const auto& record : records)
        ids.push_back(record ? record->getIdentifier() : "<null>");
    return ids;
}

} // namespace people_test
