// fennic::person::lync::LyncPersonRecord: one Lync contact as a person record.
#include "LyncPersonRecord.h"

#include "LyncLog.h"
#include "LyncPeople.h"

#include <fennic/person/PersonConstants.h>

namespace fennic::person::lync {

// One lock shared by every Lync record, not one per record, so addSearchKeys can read the fields
// of a whole list of records under a single read lock.
ReadWriteLock LyncPersonRecord::fieldsLock;

LyncPersonRecord::LyncPersonRecord(const std::string& displayName, const std::string& address,
                                   std::shared_ptr<PersonRecordSource> recordSource)
    : PersonRecord(recordSource) {
    // With an empty display name, name stays null: getName returns null and SearchKeys::add skips
    // the five name texts, so the record can be found only by its JID and e-mail addresses.
    if (!displayName.empty())
        name = std::make_shared<ContactName>(displayName, "", "", "", "", "", "", false,
                                             NameSeparator);
    jid = std::make_shared<JID>(address, "");
    // Without a source the name part is empty, so the identifier is ":" followed by the bare JID.
    identifier = LyncPeople::identifierFor(recordSource ? recordSource->getSourceName() : "", *jid);
    LYNC_PEOPLE_INFO("src\\LyncPersonRecord",
                     "fennic::person::lync::LyncPersonRecord::LyncPersonRecord",
                     "LyncPersonRecord::LyncPersonRecord");
    // jids holds the same pointer as jid, so getJids and getPreferredJid return the same address.
    jids.push_back(jid);
}

LyncPersonRecord::~LyncPersonRecord() = default;

std::string LyncPersonRecord::getIdentifier() {
    // Each getter returns a copy taken under the read lock, so a concurrent update never shows a
    // caller half-written fields.
    ReadLock lock(fieldsLock);
    return identifier;
}

std::shared_ptr<ContactName> LyncPersonRecord::getName() {
    ReadLock lock(fieldsLock);
    return name;
}

std::string LyncPersonRecord::getTitle() {
    ReadLock lock(fieldsLock);
    return title;
}

std::shared_ptr<PhoneNumber> LyncPersonRecord::getPreferredPhoneNumber() {
    ReadLock lock(fieldsLock);
    // Falls back to EmptyPhoneNumber, a null pointer, when the contact has no numbers.
    return phoneNumbers.empty() ? EmptyPhoneNumber : phoneNumbers.front();
}

std::vector<std::shared_ptr<PhoneNumber>> LyncPersonRecord::getPhoneNumbers() {
    ReadLock lock(fieldsLock);
    return phoneNumbers;
}

std::shared_ptr<JID> LyncPersonRecord::getPreferredJid() {
    ReadLock lock(fieldsLock);
    return jid;
}

std::vector<std::shared_ptr<JID>> LyncPersonRecord::getJids() {
    ReadLock lock(fieldsLock);
    return jids;
}

std::shared_ptr<EmailAddress> LyncPersonRecord::getPreferredEmail() {
    ReadLock lock(fieldsLock);
    return emails.empty() ? EmptyEmail : emails.front();
}

std::vector<std::shared_ptr<EmailAddress>> LyncPersonRecord::getEmails() {
    ReadLock lock(fieldsLock);
    return emails;
}

bool LyncPersonRecord::isFlagA() {
    return false;
}

bool LyncPersonRecord::isFlagB(int) {
    return false;
}

// Always true for a Lync record, whatever setMarked has stored in the base class.
bool LyncPersonRecord::isMarked() {
    return true;
}

void LyncPersonRecord::update(std::string newTitle, std::string email, std::string info15,
                              std::string info16, std::string info17, std::string info37,
                              std::string info38,
                              std::vector<std::shared_ptr<PhoneNumber>> numbers) {
    // Built before the lock is taken, so the allocation stays out of the locked section.
    auto address = std::make_shared<EmailAddress>(email, "");
    fieldsLock.writeLock();
    title = std::move(newTitle);
    phoneNumbers = std::move(numbers);
    // Title, numbers and info texts are replaced, but each call appends one more e-mail address.
    emails.push_back(std::move(address));
    infoText15 = std::move(info15);
    infoText16 = std::move(info16);
    infoText17 = std::move(info17);
    infoText37 = std::move(info37);
    infoText38 = std::move(info38);
    // Released before recordChanged is called, so nothing the source does in response runs while
    // this record still holds the write lock.
    fieldsLock.unlock();
    // The source's searches compare the e-mail address from now on.
    if (auto owner = std::dynamic_pointer_cast<LyncPeople>(source.lock()))
        owner->recordChanged();
}

void LyncPersonRecord::addSearchKeys(const std::vector<const LyncPersonRecord*>& records,
                                     SearchKeys& keys) {
    // Reading the private fields of other records is allowed because they share this class, and
    // the static lock covers all of them.
    ReadLock lock(fieldsLock);
    for (const LyncPersonRecord* record : records)
        keys.add(record->name.get(), record->jids, record->emails);
}

} // namespace fennic::person::lync
