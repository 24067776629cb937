// Names of the person-record fields (the person model's shared vocabulary)
// and the person library's text constants.
#pragma once

#include <string>

namespace fennic::person {

namespace FieldKey {
extern const std::string Identifier;
extern const std::string Username;
extern const std::string FirstName;
extern const std::string MiddleName;
extern const std::string LastName;
extern const std::string Nickname;
extern const std::string FullName;
extern const std::string Prefix;
extern const std::string Suffix;
extern const std::string Organization;
extern const std::string EmployeeNumber;
extern const std::string Title;
extern const std::string Phone;
extern const std::string PreferredPhone;
extern const std::string SipPhone;
extern const std::string SipIdentifier; // "Sip Identifier " (trailing blank)
extern const std::string Email;
extern const std::string PreferredEmail;
extern const std::string Jid;
extern const std::string PhotoBlob;
extern const std::string PhotoUrl;
extern const std::string UrlAddress;
extern const std::string GeographicAddress;
extern const std::string BaseDN;
extern const std::string PhotoCacheKey;
extern const std::string RefreshAllPhotos; // the pseudo-representation of a full refresh

// The twenty-six keys above, in this order.
extern const std::string* const All[26];
} // namespace FieldKey

extern const std::string NameSeparator;     // " " between first and last name
extern const std::string CacheKeySeparator; // "," in photo cache keys
extern const std::string PhotoCacheName;    // "PhotoCache"
extern const std::string LyncSourceName;    // "Lync"

} // namespace fennic::person
