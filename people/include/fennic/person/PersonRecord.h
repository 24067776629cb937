// fennic::person::PersonRecord: one person of the person model, with its
// listeners, its photo requests and the text match of predictive searches.
// The contact service drives records through their virtual operations, in
// the order declared here; a concrete record overrides the getters.
#pragma once

#include <fennic/ContactName.h>
#include <fennic/Data.h>
#include <fennic/EmailAddress.h>
#include <fennic/Error.h>
#include <fennic/JID.h>
#include <fennic/PhoneNumber.h>
#include <fennic/ReadWriteLock.h>
#include <fennic/person/Listenable.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fennic::person {

class PersonRecord;
class PersonRecordSource;

// Microseconds since 1970-01-01 00:00 UTC.
struct Timestamp {
    int64_t microseconds = 0;

    Timestamp() = default;
    explicit Timestamp(int64_t us) : microseconds(us) {}
    Timestamp(uint32_t low, uint32_t high)
        : microseconds(static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low)) {}

    // The system time (or the clock set by setClock).
    static Timestamp now();
    // Replaces the clock behind now(); null restores the system time.
    using Clock = int64_t (*)();
    static void setClock(Clock clock);
};

class PersonRecordListener {
public:
    virtual ~PersonRecordListener();
    virtual void onPersonRecordDidChange(std::shared_ptr<PersonRecord> record,
                                         bool equivalenceAttributesChanged) = 0;
    virtual void reservedListenerSlotA() {}
    virtual void onPhotoDownloadComplete(std::shared_ptr<PersonRecord> record,
                                         const std::string& photoPath,
                                         const std::string& representation,
                                         std::shared_ptr<Error> error) = 0;
    virtual void reservedListenerSlotB() {}
    virtual void onPhotoCacheExpired(std::shared_ptr<PersonRecord> record) = 0;
};

class PersonRecord : public PhoneNumber::DialPlanManagerListener,
                     public Listenable<PersonRecordListener>,
                     public std::enable_shared_from_this<PersonRecord> {
public:
    // A stale photo request stops blocking new ones after this long.
    static constexpr int64_t kPhotoRetryMicroseconds = 5000000;

    explicit PersonRecord(std::shared_ptr<PersonRecordSource> source);
    PersonRecord(const PersonRecord&) = delete;
    PersonRecord& operator=(const PersonRecord&) = delete;

    void onDialPlanChanged() override;
    ~PersonRecord() override;
    virtual void noOpHookA();
    virtual std::string getIdentifier() = 0;
    virtual std::shared_ptr<ContactName> getName();
    virtual std::string getDisplayName();
    virtual std::string getOrganization();
    virtual std::string getEmployeeNumber();
    virtual std::string getTitle();
    virtual std::shared_ptr<PhoneNumber> getPreferredPhoneNumber();
    virtual std::vector<std::shared_ptr<PhoneNumber>> getPhoneNumbers();
    virtual std::shared_ptr<JID> getPreferredJid();
    virtual std::vector<std::shared_ptr<JID>> getJids();
    virtual std::shared_ptr<EmailAddress> getPreferredEmail();
    virtual std::vector<std::shared_ptr<EmailAddress>> getEmails();
    virtual std::shared_ptr<void> getOpaqueAttributeA();
    virtual std::shared_ptr<void> getOpaqueAttributeB();
    virtual std::string getPhotoUrl();
    virtual std::string getPhotoCacheKey();
    virtual void downloadPhoto(bool forceDownload, const std::string& representation);
    virtual bool hasPhotoUrl();
    virtual bool hasCachedPhoto(const std::string& representation);
    virtual void refreshAllPhotos();
    virtual bool isPhotoCacheItemExpired();
    virtual std::shared_ptr<void> getOpaqueAttributeC();
    virtual bool isFlagA();
    virtual bool isFlagB(int argument);
    virtual void setMarked();
    virtual bool isMarked();
    virtual bool isSourceFlagged();
    virtual bool isFlagC();
    virtual bool isFlagD();
    virtual void noOpHookB();
    virtual void noOpHookC();

    // The source that made the record; empty once it has gone.
    std::shared_ptr<PersonRecordSource> getSource() const { return source.lock(); }

    void notifyListenersPersonRecordDidChange(bool equivalenceAttributesChanged);
    // `photo` is accepted and not passed on.
    void notifyListenersPhotoDownloadComplete(std::shared_ptr<Data> photo,
                                              const std::string& representation,
                                              std::shared_ptr<Error> error,
                                              const std::string& photoPath);
    void notifyListenersPhotoCacheExpired();

    // Removes the first pending entry equal to representation or to the
    // full-refresh name.
    void resetPendingPhotoDownloads(const std::string& representation);
    // False when the name is already pending.
    bool setPendingPhotoDownloads(const std::string& representation);
    bool hasPendingPhotoDownloads();
    // The representation names pending, in the order they were asked for.
    std::vector<std::string> getPendingPhotoDownloads();

    // "<PersonRecord: ptr> name (identifier)" and, verbose, the e-mails, JIDs
    // and numbers in brackets.
    std::string toString(bool verbose);
    // Whether the full name, the name parts, a JID or an e-mail address
    // begins with the search text (compared in lower case).
    bool matches(const std::string& searchString);

    // A search text lower-cased and split into name tokens once, for matching
    // many records.
    struct SearchText {
        explicit SearchText(const std::string& searchString);
        std::string lower;
        std::vector<std::string> tokens; // longest first
    };
    bool matches(const SearchText& search);

    // The texts that searches compare, lower-cased once, of one record or of
    // many kept side by side: with a name, the full name and the last, first,
    // middle and nick names; every JID and every e-mail address.
    class SearchKeys {
    public:
        // Adds the next record's keys; a null name is no name, null JIDs and
        // e-mail addresses are left out.
        void add(const ContactName* name, const std::vector<std::shared_ptr<JID>>& jids,
                 const std::vector<std::shared_ptr<EmailAddress>>& emails);
        // Whether the full name of record `index` begins with the search
        // text, or each token a different name part, or a JID or an e-mail
        // address the search text.
        bool matches(size_t index, const SearchText& search) const;

    private:
        void addText(const std::string& text);
        std::string_view text(uint32_t index) const;

        struct Entry {
            uint32_t firstText;
            uint32_t endText;
            bool hasName;
        };
        std::string texts_;          // every text, back to back
        std::vector<uint32_t> ends_; // where each text ends in texts_
        std::vector<Entry> records_;
    };

    // "No value" of each pointer getter.
    static const std::shared_ptr<ContactName> EmptyName;
    static const std::shared_ptr<PhoneNumber> EmptyPhoneNumber;
    static const std::shared_ptr<JID> EmptyJid;
    static const std::shared_ptr<EmailAddress> EmptyEmail;
    static const std::shared_ptr<void> EmptyAttributeA;
    static const std::shared_ptr<void> EmptyAttributeB;
    static const std::shared_ptr<void> EmptyAttributeC;

protected:
    std::string photoCacheKey;
    std::weak_ptr<PersonRecordSource> source;
    std::atomic<bool> photoCacheExpired{false};
    std::string equivalenceText;
    std::vector<std::string> pendingPhotoDownloads;
    std::shared_ptr<void> extraObject;
    std::atomic<int64_t> nextPhotoRetryTime;
    std::atomic<bool> marked{false};

    // Guards pendingPhotoDownloads of every record.
    static ReadWriteLock pendingPhotoDownloadsLock;
};

} // namespace fennic::person
