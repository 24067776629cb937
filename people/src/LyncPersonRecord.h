// fennic::person::lync::LyncPersonRecord: the record of one Lync contact,
// filled once when the contact list is loaded.
#pragma once

#include <fennic/ReadWriteLock.h>
#include <fennic/person/PersonRecord.h>

#include <memory>
#include <string>
#include <vector>

namespace fennic::person::lync {

class LyncPersonRecord : public PersonRecord {
public:
    LyncPersonRecord(const std::string& displayName, const std::string& address,
                     std::shared_ptr<PersonRecordSource> source);
    ~LyncPersonRecord() override;

    std::string getIdentifier() override;
    std::shared_ptr<ContactName> getName() override;
    std::string getTitle() override;
    std::shared_ptr<PhoneNumber> getPreferredPhoneNumber() override;
    std::vector<std::shared_ptr<PhoneNumber>> getPhoneNumbers() override;
    std::shared_ptr<JID> getPreferredJid() override;
    std::vector<std::shared_ptr<JID>> getJids() override;
    std::shared_ptr<EmailAddress> getPreferredEmail() override;
    std::vector<std::shared_ptr<EmailAddress>> getEmails() override;
    bool isFlagA() override;
    bool isFlagB(int argument) override;
    bool isMarked() override;

    void update(std::string title, std::string email, std::string info15, std::string info16,
                std::string info17, std::string info37, std::string info38,
                std::vector<std::shared_ptr<PhoneNumber>> numbers);

    // Appends the search keys of each record to `keys`, in order, reading
    // the fields under one lock for the whole list.
    static void addSearchKeys(const std::vector<const LyncPersonRecord*>& records,
                              SearchKeys& keys);

private:
    std::vector<std::shared_ptr<JID>> jids;
    std::shared_ptr<JID> jid;
    std::shared_ptr<ContactName> name;
    std::string identifier;
    std::string title;
    std::vector<std::shared_ptr<PhoneNumber>> phoneNumbers;
    std::vector<std::shared_ptr<EmailAddress>> emails;
    std::string infoText15, infoText16, infoText17, infoText37, infoText38;

    // Guards the fields above of every Lync record.
    static ReadWriteLock fieldsLock;
};

} // namespace fennic::person::lync
