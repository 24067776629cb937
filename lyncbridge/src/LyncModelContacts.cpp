// The Lync model's contacts: one contact, its phone numbers, the contact
// list and the user's own address.
#include "LyncModel.h"

#include "ModelInternals.h"
#include "Utils.h"

namespace LyncBridge {

namespace {

// Adds the "sip:" prefix unless hasSipPrefix finds one, e.g. "user" becomes "sip:user" and
// "sip:user" is kept.
std::wstring sipAddress(const std::wstring& uri) {
    return hasSipPrefix(uri) ? uri : L"sip:" + uri;
}

// The text items of a contact, in the order they are read.
const LONG kTextTypes[] = {7, 10, 12, 14, 15, 16, 17, 18, 37, 38};
// Phone endpoints, with the presence types the presence watching keeps on
// the same subscription: a subscribe replaces the subscription's type list.
const LONG kPhoneTypes[] = {40, 41, 42, 43};
// Kept as LONG because each value is put into a VT_I4 safe array for Subscribe.
const LONG kNumberSubscriptionTypes[] = {0, 7, 40, 41, 42, 43};

} // namespace

LyncContact LyncModel::BuildLyncContact(OCOM::IContact* contact) {
    OwnedBstr uri;
    if (FAILED(contact->get_Uri(uri.out())))
        uri.out();
    const std::wstring address = uri.text();
    LyncContact result;
    // The stored address drops the first four characters, the "sip:" prefix of a sip address:
    // "sip:user" gives "user", and four characters or fewer give an empty string.
    result.information[LyncInfoType_Uri] = address.size() > 4 ? address.substr(4) : std::wstring();
    // The numbers come through GetContactNumber, which also subscribes this contact.
    result.numbers = GetContactNumber(address);
    for (LONG type : kTextTypes) {
        OwnedVariant value;
        // Only non-empty text values are kept; a type that fails, is not a BSTR or is empty has no
        // entry in the map.
        if (SUCCEEDED(contact->GetContactInformation(type, value.get())) && value->vt == VT_BSTR &&
            value->bstrVal && SysStringLen(value->bstrVal) > 0)
            result.information[type] = std::wstring(value->bstrVal, SysStringLen(value->bstrVal));
    }
    return result;
}

// An empty LyncContact stands for any failure: no contact manager, a failed lookup or a null
// contact.
LyncContact LyncModel::GetContact(const std::wstring& uri) {
    const OwnedBstr address(sipAddress(uri));
    const ComRef<OCOM::IContactManager> manager = Copy(m_ContactManager);
    ComRef<OCOM::IContact> contact;
    if (!manager || FAILED(manager->GetContactByUri(address.get(), contact.out())) || !contact) {
        MODEL_WDEBUG("GetContact", L"Failed to get contact for: '" << address.text() << L"'.");
        return LyncContact();
    }
    return BuildLyncContact(contact.get());
}

// Never returns null: every failure returns the empty list made here.
std::shared_ptr<LyncContactNumbers> LyncModel::GetContactNumber(const std::wstring& uri) {
    const OwnedBstr address(sipAddress(uri));
    auto numbers = std::make_shared<LyncContactNumbers>();
    const ComRef<OCOM::IContactManager> manager = Copy(m_ContactManager);
    ComRef<OCOM::IContact> contact;
    if (!manager || FAILED(manager->GetContactByUri(address.get(), contact.out()))) {
        MODEL_WDEBUG("GetContactNumber",
                     L"Failed to get contact for: '" << address.text() << L"'.");
        return numbers;
    }
    if (!contact) {
        MODEL_WDEBUG("GetContactNumber", L"NULL contact for: '" << address.text() << L"'.");
        return numbers;
    }
    // The subscription lock is held across Subscribe, since each subscribe replaces the type list
    // that presence watching also relies on.
    fennic::ScopedLock lock(&m_SubscriptionLock);
    const ComRef<OCOM::IContactSubscription> subscription = Copy(m_Subscription);
    if (!subscription) {
        MODEL_WDEBUG("GetContactNumber", L"NULL subscription.");
        return numbers;
    }
    OwnedSafeArray types(VT_I4, std::size(kNumberSubscriptionTypes));
    for (LONG i = 0; i < LONG(std::size(kNumberSubscriptionTypes)); ++i)
        types.put(i, const_cast<LONG*>(&kNumberSubscriptionTypes[i]));
    subscription->AddContact(contact.get());
    subscription->Subscribe(1, types.get());

    // Each phone type adds at most one number; a type whose value, endpoint or display name cannot
    // be read is skipped.
    for (LONG type : kPhoneTypes) {
        OwnedVariant value;
        if (FAILED(contact->GetContactInformation(type, value.get())))
            continue;
        const ComRef<OCOM::IContactEndpoint> endpoint =
            elementAs<OCOM::IContactEndpoint>(*value.get());
        if (!endpoint)
            continue;
        OwnedBstr text;
        if (FAILED(endpoint->get_DisplayName(text.out()))) {
            MODEL_LOG(FennicLogLevel_Error, "GetContactNumber",
                      "Couldn't obtain display name for " << type << " endpoint.");
            continue;
        }
        // Every ' ', '(', ')' and '-' goes; digits and a leading '+' stay.
        std::wstring number = text.text();
        // Example: "+1 (23) 45-6" becomes "+123456".
        std::erase_if(number, [](wchar_t ch) {
            return ch == L' ' || ch == L'(' || ch == L')' || ch == L'-';
        });
        numbers->emplace_back(static_cast<LyncInfoType>(type), std::move(number));
    }
    return numbers;
}

// A failure to read the groups is reported, never success with an empty
// list, and so is a group or contact that could not be read: callers that
// load the list once must know to read it again. The contacts that could be
// read are appended either way.
int LyncModel::GetContactList(const std::shared_ptr<std::vector<LyncContact>>& list) {
    // A null list is refused with E_POINTER before anything is read.
    if (!list)
        return E_POINTER;
    const ComRef<OCOM::IContactManager> manager = Copy(m_ContactManager);
    ComRef<OCOM::IGroupCollection> groups;
    // No contact manager (not signed in) is reported as E_FAIL.
    const HRESULT hr = manager ? manager->get_Groups(groups.out()) : E_FAIL;
    if (FAILED(hr) || !groups) {
        MODEL_WDEBUG("GetContactList", L"Error getting group collection.");
        return FAILED(hr) ? hr : E_FAIL;
    }
    ComRef<IUnknown> unknown;
    if (FAILED(groups->get__NewEnum(unknown.out())) || !unknown) {
        MODEL_LOG(FennicLogLevel_Error, "GetContactList",
                  "Error getting enumerator for group collection.");
        return E_FAIL;
    }
    const ComRef<IEnumVARIANT> groupEnum = unknown.query<IEnumVARIANT>();
    if (!groupEnum) {
        MODEL_LOG(FennicLogLevel_Error, "GetContactList",
                  "Error querying IUnknown enumerator for IEnumVRIANT.");
        return E_FAIL;
    }
    HRESULT result = S_OK;
    for (LONG index = 0;; ++index) {
        OwnedVariant item;
        ULONG fetched = 0;
        const HRESULT next = groupEnum->Next(1, item.get(), &fetched);
        // S_FALSE marks the end of the groups and keeps the result; a failed Next records its code
        // and also ends the loop.
        if (next != S_OK) {
            if (FAILED(next)) {
                MODEL_LOG(FennicLogLevel_Error, "GetContactList",
                          "Error enumerating groups after group " << index << ".");
                result = next;
            }
            break;
        }
        const ComRef<OCOM::IGroup> group = elementAs<OCOM::IGroup>(*item.get());
        if (!group) {
            MODEL_LOG(FennicLogLevel_Error, "GetContactList",
                      "Querying VARIANT for IGroup interface failed (group " << index << ").");
            // A non-group item marks the result failed but the remaining groups are still read.
            result = E_FAIL;
            continue;
        }
        const HRESULT read = readGroup(group.get(), *list);
        if (FAILED(read)) {
            OwnedBstr name;
            if (FAILED(group->get_Name(name.out())))
                name.out();
            MODEL_WLOG(FennicLogLevel_Error, "GetContactList",
                       L"Contacts of group " << index << L" '" << name.text()
                                             << L"' could not all be read.");
            // The result keeps the last failure; later successful groups never reset it.
            result = read;
        }
    }
    return result;
}

// One group's contacts, appended to the list; a failure when the group or
// one of its contacts could not be read.
HRESULT LyncModel::readGroup(OCOM::IGroup* group, std::vector<LyncContact>& list) {
    LONG count = 0;
    HRESULT hr = group->get_Count(&count);
    if (FAILED(hr)) {
        MODEL_LOG(FennicLogLevel_Error, "GetContactList", "Error getting count of group.");
        return hr;
    }
    // An empty group is a success without enumerating anything.
    if (count == 0)
        return S_OK;
    ComRef<IUnknown> contactsUnknown;
    hr = group->get__NewEnum(contactsUnknown.out());
    if (FAILED(hr) || !contactsUnknown) {
        MODEL_LOG(FennicLogLevel_Error, "GetContactList", "Error getting NewEnum for group.");
        return FAILED(hr) ? hr : E_FAIL;
    }
    const ComRef<IEnumVARIANT> contactEnum = contactsUnknown.query<IEnumVARIANT>();
    if (!contactEnum) {
        MODEL_LOG(FennicLogLevel_Error, "GetContactList",
                  "Error getting enumeration for group contacts.");
        return E_NOINTERFACE;
    }
    HRESULT result = S_OK;
    for (;;) {
        OwnedVariant contactItem;
        ULONG fetched = 0;
        const HRESULT next = contactEnum->Next(1, contactItem.get(), &fetched);
        // The end of the contacts returns E_FAIL if any item was not a contact, otherwise S_OK; a
        // failed Next returns its own code.
        if (next != S_OK)
            return FAILED(next) ? next : result;
        const ComRef<OCOM::IContact> contact = elementAs<OCOM::IContact>(*contactItem.get());
        if (!contact) {
            MODEL_LOG(FennicLogLevel_Error, "GetContactList",
                      "Querying VARIANT for IContact interface failed.");
            result = E_FAIL;
            continue;
        }
        list.push_back(BuildLyncContact(contact.get()));
    }
}

// Returns the URI as Lync gives it, without dropping the prefix as BuildLyncContact does; any
// failure gives an empty string.
std::wstring LyncModel::GetSelfContactUri() {
    const ComRef<OCOM::IContactManager> manager = Copy(m_ContactManager);
    if (!manager)
        return std::wstring();
    ComRef<OCOM::IContact> self;
    if (FAILED(manager->GetSelfContact(self.out())) || !self) {
        MODEL_LOG(FennicLogLevel_Error, "GetSelfContactUri",
                  "Couldn't obtain self contact object.");
        return std::wstring();
    }
    OwnedBstr uri;
    if (FAILED(self->get_Uri(uri.out())))
        return std::wstring();
    return uri.text();
}

} // namespace LyncBridge
