// The person library's constants: field keys, texts and error values.
#include <fennic/person/PersonConstants.h>
#include <fennic/person/PersonError.h>

namespace fennic::person {

namespace FieldKey {
// Field names under which record values are stored and looked up; each text is used exactly as
// written.
const std::string Identifier = "Identifier";
const std::string Username = "Username";
const std::string FirstName = "First Name";
const std::string MiddleName = "Middle Name";
const std::string LastName = "Last Name";
const std::string Nickname = "Nickname";
const std::string FullName = "Full Name";
const std::string Prefix = "Prefix";
const std::string Suffix = "Suffix";
const std::string Organization = "Organization";
const std::string EmployeeNumber = "Employee Number";
const std::string Title = "Title";
const std::string Phone = "Phone";
const std::string PreferredPhone = "Preferred Phone";
const std::string SipPhone = "Sip Phone";
const std::string SipIdentifier = "Sip Identifier ";
const std::string Email = "Email";
const std::string PreferredEmail = "Preferred Email";
const std::string Jid = "JID";
const std::string PhotoBlob = "Photo Blob";
const std::string PhotoUrl = "Photo URL";
const std::string UrlAddress = "URL Address";
const std::string GeographicAddress = "Geographic Address";
const std::string BaseDN = "BaseDN";
const std::string PhotoCacheKey = "Photo Cache Key";
const std::string RefreshAllPhotos = "REFRESH_ALL_PHOTOS";

// Holds the address of each key in the order declared above. The size is fixed at 26; a new key
// must be appended and the size raised. With fewer initializers than the size, the remaining slots
// are null pointers, and with more the code does not compile.
const std::string* const All[26] = {&Identifier,
                                    &Username,
                                    &FirstName,
                                    &MiddleName,
                                    &LastName,
                                    &Nickname,
                                    &FullName,
                                    &Prefix,
                                    &Suffix,
                                    &Organization,
                                    &EmployeeNumber,
                                    &Title,
                                    &Phone,
                                    &PreferredPhone,
                                    &SipPhone,
                                    &SipIdentifier,
                                    &Email,
                                    &PreferredEmail,
                                    &Jid,
                                    &PhotoBlob,
                                    &PhotoUrl,
                                    &UrlAddress,
                                    &GeographicAddress,
                                    &BaseDN,
                                    &PhotoCacheKey,
                                    &RefreshAllPhotos};
} // namespace FieldKey

// Passed to ContactName as its separator; LyncPersonRecord uses it when it builds a name from a
// display name.
const std::string NameSeparator = " ";
const std::string CacheKeySeparator = ",";
const std::string PhotoCacheName = "PhotoCache";
const std::string LyncSourceName = "Lync";

// The domain carried by each error built below.
const std::string PersonError::Domain = "fennic.person";

namespace {
// Builds one shared error object; each constant below is created once during static initialization
// and then shared for the rest of the program's run.
std::shared_ptr<PersonError> personError(int code, const char* message) {
    return std::make_shared<PersonError>(PersonError::Domain, code, message);
}
} // namespace

// Code 0. Codes are given explicitly here, so a new error needs a code that no other constant
// uses. Code in another unit that runs during its own static initialization may find these
// constants not yet built.
const std::shared_ptr<PersonError> PersonError::MaximumSearchMatchExceeded =
    personError(0, "Maximum search match exceeded");
const std::shared_ptr<PersonError> PersonError::SourceNotAvailable =
    personError(1, "Source is not available");
const std::shared_ptr<PersonError> PersonError::OperationCancelled =
    personError(2, "Task or operation aborted due to cancellation");
const std::shared_ptr<PersonError> PersonError::PhotoDownloadFailed =
    personError(4, "Photo did not download properly");
const std::shared_ptr<PersonError> PersonError::PhotoCacheCorrupted =
    personError(5, "Photo cache is either corrupted or data not serializable");
const std::shared_ptr<PersonError> PersonError::NoPhotoTransformation =
    personError(6, "No Transformation Function exists for Photo");
const std::shared_ptr<PersonError> PersonError::ServerTooBusy =
    personError(7, "Pyrell server too busy to respond (error 503)");

// A null pointer; it is never assigned.
const std::shared_ptr<Error> NoError;

} // namespace fennic::person
