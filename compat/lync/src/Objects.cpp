// The simulated client's COM objects, one class per OCOM interface.
#include "Simulator.h"

#include <algorithm>

namespace lyncsim {

using namespace OCOM;

namespace {

// Hands the object's reference to the caller through detach, cast to the interface I; with a null
// out pointer the by-value Ref releases the object on return and E_POINTER comes back.
template <class T, class I> HRESULT handOut(Ref<T> object, I** out) {
    if (!out)
        return E_POINTER;
    *out = static_cast<I*>(object.detach());
    return S_OK;
}

// A VARIANT of VT_ARRAY | VT_DISPATCH holding the objects.
template <class T> HRESULT objectArray(const std::vector<Ref<T>>& objects, VARIANT* out) {
    // Returns a zero-based array with one element per object, in order; SafeArrayPutElement adds
    // its own reference to each IDispatch, so the vector keeps its references. An empty vector
    // gives an empty array, and out stays VT_EMPTY if the array cannot be made.
    if (!out)
        return E_POINTER;
    VariantInit(out);
    SAFEARRAY* psa = SafeArrayCreateVector(VT_DISPATCH, 0, static_cast<ULONG>(objects.size()));
    if (!psa)
        return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(objects.size()); ++i) {
        IDispatch* d = static_cast<IDispatch*>(objects[i].get());
        SafeArrayPutElement(psa, &i, d);
    }
    out->vt = VT_ARRAY | VT_DISPATCH;
    out->parray = psa;
    return S_OK;
}

// Reads a one-dimensional array of VT_I4, VT_INT, VT_I2 or VT_VARIANT elements into LONGs,
// honouring its lower bound; a null or untyped array, or any other element type, yields an empty
// list. Example: an I2 array with bounds 1..3 holding 4, 5, 6 gives {4, 5, 6}.
std::vector<LONG> intList(SAFEARRAY* psa) {
    std::vector<LONG> out;
    VARTYPE vt = 0;
    if (!psa || FAILED(SafeArrayGetVartype(psa, &vt)))
        return out;
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(psa, 1, &lb);
    SafeArrayGetUBound(psa, 1, &ub);
    for (LONG i = lb; i <= ub; ++i) {
        if (vt == VT_I4 || vt == VT_INT) {
            LONG v = 0;
            SafeArrayGetElement(psa, &i, &v);
            out.push_back(v);
        } else if (vt == VT_I2) {
            SHORT v = 0;
            SafeArrayGetElement(psa, &i, &v);
            out.push_back(v);
        } else if (vt == VT_VARIANT) {
            VARIANT v;
            VariantInit(&v);
            SafeArrayGetElement(psa, &i, &v);
            out.push_back(static_cast<LONG>(toValue(v).integer));
            // SafeArrayGetElement gave a copy of the element, so it is cleared after conversion.
            VariantClear(&v);
        }
    }
    return out;
}

// Unlike intList, this pushes one Value for every element and leaves unsupported types as a
// converted VT_EMPTY, so the result keeps the array's length and index order;
// BeginPublishContactInformation and StartConversation pair these values with a type list by
// index.
std::vector<Value> valueList(SAFEARRAY* psa) {
    std::vector<Value> out;
    VARTYPE vt = 0;
    if (!psa || FAILED(SafeArrayGetVartype(psa, &vt)))
        return out;
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(psa, 1, &lb);
    SafeArrayGetUBound(psa, 1, &ub);
    for (LONG i = lb; i <= ub; ++i) {
        VARIANT v;
        VariantInit(&v);
        if (vt == VT_VARIANT) {
            SafeArrayGetElement(psa, &i, &v);
        } else if (vt == VT_BSTR) {
            v.vt = VT_BSTR;
            // The element is copied straight into the BSTR member, and the VariantClear below
            // frees that copy.
            SafeArrayGetElement(psa, &i, &v.bstrVal);
        } else if (vt == VT_I4) {
            v.vt = VT_I4;
            SafeArrayGetElement(psa, &i, &v.lVal);
        }
        out.push_back(toValue(v));
        VariantClear(&v);
    }
    return out;
}

// Takes the text member of each Value that valueList produces, one per element.
std::vector<std::wstring> textList(SAFEARRAY* psa) {
    std::vector<std::wstring> out;
    for (const Value& v : valueList(psa))
        out.push_back(v.text);
    return out;
}

// An IEnumVARIANT over a fixed list of IDispatch references, with pos_ as its cursor; the list is
// taken when the enumerator is made and never changes.
class VariantEnum final : public SimObject<VariantEnum, IEnumVARIANT> {
public:
    static constexpr const char* kClass = "Enumerator";
    explicit VariantEnum(std::vector<Ref<IDispatch>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* fetched) override {
        SIM_ENTER("IEnumVARIANT::Next");
        if (!rgVar)
            return E_POINTER;
        ULONG n = 0;
        // Each fetched VARIANT carries its own AddRef, which the caller releases by clearing it;
        // example: three items, pos_ 2 and celt 2 fetch one item and return S_FALSE.
        for (; n < celt && pos_ < items_.size(); ++n, ++pos_) {
            VariantInit(&rgVar[n]);
            rgVar[n].vt = VT_DISPATCH;
            rgVar[n].pdispVal = items_[pos_].get();
            rgVar[n].pdispVal->AddRef();
        }
        if (fetched)
            *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        // Clamps the cursor to the end instead of going past it, so a later Next fetches nothing.
        pos_ = std::min(items_.size(), pos_ + celt);
        return pos_ < items_.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        pos_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** out) override {
        // The copy shares the items but starts at the beginning, since the constructor leaves pos_
        // at 0.
        auto copy = make(items_);
        return handOut(copy, out);
    }

private:
    std::vector<Ref<IDispatch>> items_;
    size_t pos_ = 0;
};

// Takes a new reference to each object as IDispatch, so the enumerator can outlive the caller's
// vector.
template <class T> HRESULT enumeratorOf(const std::vector<Ref<T>>& objects, IUnknown** out) {
    std::vector<Ref<IDispatch>> items;
    for (const auto& o : objects)
        items.emplace_back(static_cast<IDispatch*>(o.get()), true);
    return handOut(VariantEnum::make(std::move(items)), out);
}

} // namespace

// --- Contacts -----------------------------------------------------------------

class EndpointObject final : public SimObject<EndpointObject, IContactEndpoint> {
public:
    static constexpr const char* kClass = "Endpoint";
    // An endpoint returned for a phone type: the type number and the phone text from the contact's
    // spec.
    EndpointObject(LONG type, std::wstring text) : type_(type), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Type(LONG* type) override {
        SIM_ENTER("IContactEndpoint::get_Type");
        return giveValue(type_, type);
    }
    HRESULT STDMETHODCALLTYPE get_DisplayName(BSTR* text) override {
        SIM_ENTER("IContactEndpoint::get_DisplayName");
        return newBstr(text_, text);
    }

private:
    LONG type_;
    std::wstring text_;
};

// Looks the contact up by key_ under world().mutex on each call, so it returns E_FAIL once the
// contact is no longer found, and value stays VT_EMPTY on that path.
HRESULT STDMETHODCALLTYPE ContactObject::GetContactInformation(LONG type, VARIANT* value) {
    SIM_ENTER("IContact::GetContactInformation");
    if (!value)
        return E_POINTER;
    VariantInit(value);
    std::lock_guard lock(world().mutex);
    ContactData* c = world().find(key_);
    if (!c)
        return E_FAIL;
    const ContactSpec& s = c->spec;
    // Availability comes back as a VT_I4 number; every other type except phones comes back as
    // text.
    if (type == ucAvailability) {
        value->vt = VT_I4;
        value->lVal = s.availability;
        return S_OK;
    }
    // Any type numbered from ucWorkPhone through ucOtherPhone counts as a phone and comes back as
    // an endpoint object, or as VT_EMPTY when the spec has no number for it.
    if (type >= ucWorkPhone && type <= ucOtherPhone) {
        auto it = s.phones.find(type);
        if (it == s.phones.end())
            return S_OK; // no number: VT_EMPTY
        value->vt = VT_DISPATCH;
        value->pdispVal = EndpointObject::make(type, it->second).detach();
        return S_OK;
    }
    std::wstring text;
    if (type == ucActivity) {
        text = s.activity;
    } else if (auto it = s.info.find(type); it != s.info.end()) {
        text = it->second;
    }
    value->vt = VT_BSTR;
    return newBstr(text, &value->bstrVal);
}

Ref<ContactObject> makeContact(const std::wstring& key) {
    return ContactObject::make(key);
}
win32::ConnectionPoint& contactPoint(ContactObject* contact) {
    return contact->point();
}
IDispatch* asDispatch(ContactObject* contact) {
    // Casting through IContact selects the IDispatch that the IContact base provides.
    return static_cast<IContact*>(contact);
}

namespace {

class InfoChangedData final
    : public SimObject<InfoChangedData, IContactInformationChangedEventData> {
public:
    static constexpr const char* kClass = "ContactInformationChangedEventData";
    // The types are copied into a new VT_I4 array on each get_ChangedContactInformation call, so
    // the caller owns and clears what it receives.
    explicit InfoChangedData(std::vector<LONG> types) : types_(std::move(types)) {}
    HRESULT STDMETHODCALLTYPE get_ChangedContactInformation(VARIANT* types) override {
        SIM_ENTER("IContactInformationChangedEventData::get_ChangedContactInformation");
        if (!types)
            return E_POINTER;
        VariantInit(types);
        SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(types_.size()));
        if (!psa)
            return E_OUTOFMEMORY;
        for (LONG i = 0; i < static_cast<LONG>(types_.size()); ++i)
            SafeArrayPutElement(psa, &i, &types_[i]);
        types->vt = VT_ARRAY | VT_I4;
        types->parray = psa;
        return S_OK;
    }

private:
    std::vector<LONG> types_;
};

class GroupObject final : public SimObject<GroupObject, IGroup> {
public:
    static constexpr const char* kClass = "Group";
    // Members are fixed when get_Groups builds the group, so later changes to world().groups do
    // not reach it.
    GroupObject(std::wstring name, std::vector<Ref<ContactObject>> members)
        : name_(std::move(name)), members_(std::move(members)) {}
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** e) override {
        SIM_ENTER("IGroup::get__NewEnum");
        return enumeratorOf(members_, e);
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        SIM_ENTER("IGroup::get_Count");
        return giveValue(static_cast<LONG>(members_.size()), count);
    }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
        SIM_ENTER("IGroup::get_Name");
        return newBstr(name_, name);
    }

private:
    std::wstring name_;
    std::vector<Ref<ContactObject>> members_;
};

class GroupCollectionObject final : public SimObject<GroupCollectionObject, IGroupCollection> {
public:
    static constexpr const char* kClass = "GroupCollection";
    // Holds the groups built by one get_Groups call; Count and the enumerator both read that fixed
    // list.
    explicit GroupCollectionObject(std::vector<Ref<GroupObject>> groups)
        : groups_(std::move(groups)) {}
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** e) override {
        SIM_ENTER("IGroupCollection::get__NewEnum");
        return enumeratorOf(groups_, e);
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        SIM_ENTER("IGroupCollection::get_Count");
        return giveValue(static_cast<LONG>(groups_.size()), count);
    }

private:
    std::vector<Ref<GroupObject>> groups_;
};

class AsyncOperationObject final : public SimObject<AsyncOperationObject, IAsynchronousOperation> {
public:
    static constexpr const char* kClass = "AsynchronousOperation";
    // Keeps a deep copy of state that the destructor clears; get_AsyncState hands out a further
    // copy, and the completed flag never changes after construction.
    AsyncOperationObject(const VARIANT& state, bool completed) : completed_(completed) {
        VariantInit(&state_);
        VariantCopy(&state_, &state);
    }
    ~AsyncOperationObject() { VariantClear(&state_); }
    HRESULT STDMETHODCALLTYPE get_AsyncState(VARIANT* state) override {
        SIM_ENTER("IAsynchronousOperation::get_AsyncState");
        if (!state)
            return E_POINTER;
        VariantInit(state);
        return VariantCopy(state, &state_);
    }
    HRESULT STDMETHODCALLTYPE get_IsCompleted(VARIANT_BOOL* completed) override {
        SIM_ENTER("IAsynchronousOperation::get_IsCompleted");
        return giveValue(completed_ ? VARIANT_TRUE : VARIANT_FALSE, completed);
    }

private:
    VARIANT state_;
    bool completed_;
};

class SearchResultsObject final : public SimObject<SearchResultsObject, ISearchResults> {
public:
    static constexpr const char* kClass = "SearchResults";
    // A fixed list of the contacts given to makeSearchResults; get_Contacts returns them as a
    // VT_ARRAY | VT_DISPATCH variant.
    explicit SearchResultsObject(std::vector<Ref<ContactObject>> contacts)
        : contacts_(std::move(contacts)) {}
    HRESULT STDMETHODCALLTYPE get_Contacts(VARIANT* contacts) override {
        SIM_ENTER("ISearchResults::get_Contacts");
        return objectArray(contacts_, contacts);
    }

private:
    std::vector<Ref<ContactObject>> contacts_;
};

} // namespace

Ref<IDispatch> makeInfoChangedData(const std::vector<LONG>& types) {
    // Passes the reference released by detach into the returned Ref, seen as IDispatch.
    return Ref<IDispatch>(InfoChangedData::make(types).detach(), false);
}
Ref<IDispatch> makeAsyncOperation(const VARIANT& state, bool completed) {
    return Ref<IDispatch>(AsyncOperationObject::make(state, completed).detach(), false);
}
Ref<IDispatch> makeSearchResults(const std::vector<Ref<ContactObject>>& contacts) {
    return Ref<IDispatch>(SearchResultsObject::make(contacts).detach(), false);
}

// --- Subscriptions -------------------------------------------------------------

class SubscriptionObject final : public SimObject<SubscriptionObject, IContactSubscription> {
public:
    static constexpr const char* kClass = "Subscription";
    // Each subscription registers its raw pointer in world().subscriptions and removes it in its
    // destructor, both under world().mutex, so the list holds exactly the live subscriptions
    // without keeping any of them alive.
    SubscriptionObject() {
        std::lock_guard lock(world().mutex);
        world().subscriptions.push_back(this);
    }
    ~SubscriptionObject() {
        std::lock_guard lock(world().mutex);
        auto& s = world().subscriptions;
        s.erase(std::remove(s.begin(), s.end(), this), s.end());
    }

    HRESULT STDMETHODCALLTYPE Subscribe(LONG refreshRate, SAFEARRAY* types) override {
        SIM_ENTER("IContactSubscription::Subscribe");
        // A null types array fails with E_INVALIDARG and leaves the earlier subscription settings
        // untouched.
        if (!types)
            return E_INVALIDARG;
        std::lock_guard lock(world().mutex);
        info_.types = intList(types); // replaces the list of the call before
        info_.refreshRate = refreshRate;
        info_.subscribed = true;
        // Counts every successful Subscribe call, including repeats that replace the types.
        ++info_.subscribeCalls;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unsubscribe() override {
        SIM_ENTER("IContactSubscription::Unsubscribe");
        std::lock_guard lock(world().mutex);
        // Keeps the contacts and types, so a later Subscribe turns coverage back on for the same
        // contacts.
        info_.subscribed = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddContact(IContact* contact) override {
        SIM_ENTER("IContactSubscription::AddContact");
        return add(contact);
    }
    HRESULT STDMETHODCALLTYPE RemoveContact(IContact* contact) override {
        SIM_ENTER("IContactSubscription::RemoveContact");
        std::wstring key;
        // Matching is by lowercased URI, so a contact object other than the one added still
        // removes it; a key that was never added gives S_FALSE.
        if (!keyOf(contact, key))
            return E_INVALIDARG;
        std::lock_guard lock(world().mutex);
        auto it = std::find(keys_.begin(), keys_.end(), key);
        if (it == keys_.end())
            return S_FALSE;
        keys_.erase(it);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Contacts(VARIANT* contacts) override {
        SIM_ENTER("IContactSubscription::get_Contacts");
        std::vector<Ref<ContactObject>> objects;
        {
            std::lock_guard lock(world().mutex);
            // Keys whose contact is no longer found are skipped, so the array can be shorter than
            // keys_; the array itself is built after the lock is released.
            for (const auto& k : keys_)
                if (ContactData* c = world().find(k))
                    objects.push_back(world().contactObject(*c));
        }
        return objectArray(objects, contacts);
    }
    HRESULT STDMETHODCALLTYPE AddContacts(SAFEARRAY* contacts) override {
        SIM_ENTER("IContactSubscription::AddContacts");
        VARTYPE vt = 0;
        // Accepts arrays of object pointers or of variants; any other element type fails with
        // E_INVALIDARG on the first element, before any contact is added, while an empty array
        // returns S_OK.
        if (!contacts || FAILED(SafeArrayGetVartype(contacts, &vt)))
            return E_INVALIDARG;
        LONG lb = 0, ub = -1;
        SafeArrayGetLBound(contacts, 1, &lb);
        SafeArrayGetUBound(contacts, 1, &ub);
        for (LONG i = lb; i <= ub; ++i) {
            IUnknown* item = nullptr;
            if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
                SafeArrayGetElement(contacts, &i, &item);
            } else if (vt == VT_VARIANT) {
                VARIANT v;
                VariantInit(&v);
                SafeArrayGetElement(contacts, &i, &v);
                // Variant elements that hold no object, or a null one, are skipped.
                if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal) {
                    item = v.punkVal;
                    item->AddRef();
                }
                VariantClear(&v);
            } else {
                return E_INVALIDARG;
            }
            // holder releases the reference that the element copy or the AddRef above left in
            // item, on every path through this iteration.
            Ref<IUnknown> holder(item, false);
            IContact* contact = nullptr;
            // Objects without IContact are skipped; add drops duplicates and rejects contacts
            // whose Uri cannot be read, and neither case stops the loop.
            if (item && SUCCEEDED(item->QueryInterface(__uuidof(IContact),
                                                       reinterpret_cast<void**>(&contact)))) {
                add(contact);
                contact->Release();
            }
        }
        return S_OK;
    }

    void describe(SubscriptionInfo& out) const {
        // Copies the settings, then rebuilds contacts as the spec URIs of the keys still found; it
        // takes no lock itself, while the other members change these fields only under
        // world().mutex.
        out = info_;
        out.contacts.clear();
        for (const auto& k : keys_)
            if (ContactData* c = world().find(k))
                out.contacts.push_back(c->spec.uri);
    }
    bool covers(const std::wstring& key, LONG type) const {
        // True only when subscribed, the key was added and the type is in the subscribed list;
        // example: types {ucAvailability} with the key present gives false for ucActivity.
        return info_.subscribed && std::find(keys_.begin(), keys_.end(), key) != keys_.end() &&
               std::find(info_.types.begin(), info_.types.end(), type) != info_.types.end();
    }

private:
    static bool keyOf(IContact* contact, std::wstring& key) {
        if (!contact)
            return false;
        BSTR uri = nullptr;
        if (FAILED(contact->get_Uri(&uri)))
            return false;
        // A null Uri gives the empty key; lowercasing makes keys from differently cased URIs
        // match.
        key = lower(uri ? uri : L"");
        SysFreeString(uri);
        return true;
    }
    HRESULT add(IContact* contact) {
        std::wstring key;
        if (!keyOf(contact, key))
            return E_INVALIDARG;
        std::lock_guard lock(world().mutex);
        // A key already present is not added again, and S_OK comes back either way; keys_ keeps
        // insertion order, which get_Contacts follows.
        if (std::find(keys_.begin(), keys_.end(), key) == keys_.end())
            keys_.push_back(key);
        return S_OK;
    }

    SubscriptionInfo info_;
    std::vector<std::wstring> keys_;
};

void subscriptionContacts(SubscriptionObject* s, SubscriptionInfo& out) {
    s->describe(out);
}
bool subscriptionCovers(SubscriptionObject* s, const std::wstring& key, LONG type) {
    return s->covers(key, type);
}

// --- Contact manager --------------------------------------------------------------

namespace {

class ContactManagerObject final : public SimObject<ContactManagerObject, IContactManager> {
public:
    static constexpr const char* kClass = "ContactManager";
    HRESULT STDMETHODCALLTYPE get_Groups(IGroupCollection** groups) override {
        SIM_ENTER("IContactManager::get_Groups");
        std::vector<Ref<GroupObject>> list;
        {
            std::lock_guard lock(world().mutex);
            // Builds new group objects from world().groups on every call, using world().ensure for
            // member URIs, whereas GetContactByUri uses find and fails on a missing contact.
            for (const auto& [name, members] : world().groups) {
                std::vector<Ref<ContactObject>> objects;
                for (const auto& uri : members)
                    objects.push_back(world().contactObject(world().ensure(uri)));
                list.push_back(GroupObject::make(name, std::move(objects)));
            }
        }
        return handOut(GroupCollectionObject::make(std::move(list)), groups);
    }
    HRESULT STDMETHODCALLTYPE GetContactByUri(BSTR uri, IContact** contact) override {
        SIM_ENTER("IContactManager::GetContactByUri");
        if (!contact)
            return E_POINTER;
        *contact = nullptr;
        std::lock_guard lock(world().mutex);
        // A null BSTR is looked up as the empty string.
        ContactData* c = world().find(uri ? uri : L"");
        if (!c)
            return E_FAIL;
        return handOut(world().contactObject(*c), contact);
    }
    HRESULT STDMETHODCALLTYPE CreateSubscription(IContactSubscription** subscription) override {
        SIM_ENTER("IContactManager::CreateSubscription");
        // Each call makes a separate subscription that starts with an empty contact list.
        return handOut(SubscriptionObject::make(), subscription);
    }
    HRESULT STDMETHODCALLTYPE BeginSearch(BSTR query, LONG providers, LONG fields, LONG options,
                                          LONG maxResults, IDispatch* callback, VARIANT state,
                                          IAsynchronousOperation** result) override {
        SIM_ENTER("IContactManager::BeginSearch");
        if (result)
            *result = nullptr;
        // A null query fails before anything is recorded, after result was set to null.
        if (!query)
            return E_INVALIDARG;
        PendingSearch search;
        search.record.query = query;
        search.record.providers = providers;
        search.record.fields = fields;
        search.record.options = options;
        search.record.maxResults = maxResults;
        search.record.state = toValue(state);
        search.callback = Ref<IDispatch>(callback, true);
        // The operation is created with completed false even when the search finishes below before
        // returning.
        if (result)
            *result =
                static_cast<IAsynchronousOperation*>(makeAsyncOperation(state, false).detach());
        bool now;
        {
            std::lock_guard lock(world().mutex);
            // journalIndex is the position the record takes in world().searches, read under the
            // same lock as the push, so concurrent searches get distinct indexes.
            search.journalIndex = world().searches.size();
            world().searches.push_back(search.record);
            now = world().searchCompletion == SearchCompletion::Immediate;
            if (!now)
                world().pendingSearches.push_back(search);
        }
        // An immediate search completes only after world().mutex is released; otherwise it waits
        // in pendingSearches, holding its callback reference.
        if (now)
            completeSearch(std::move(search));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSelfContact(IContact** contact) override {
        SIM_ENTER("IContactManager::GetSelfContact");
        if (!contact)
            return E_POINTER;
        *contact = nullptr;
        std::lock_guard lock(world().mutex);
        // Resolves world().selfKey on each call; E_FAIL when no contact has that key.
        ContactData* c = world().find(world().selfKey);
        if (!c)
            return E_FAIL;
        return handOut(world().contactObject(*c), contact);
    }
};

// --- Self --------------------------------------------------------------------------

class CustomStateObject final : public SimObject<CustomStateObject, ICustomAvailabilityState> {
public:
    static constexpr const char* kClass = "CustomAvailabilityState";
    CustomStateObject(LONG id, std::wstring activity) : id_(id), activity_(std::move(activity)) {}
    HRESULT STDMETHODCALLTYPE get_Id(LONG* id) override {
        SIM_ENTER("ICustomAvailabilityState::get_Id");
        return giveValue(id_, id);
    }
    HRESULT STDMETHODCALLTYPE get_Activity(BSTR* text) override {
        SIM_ENTER("ICustomAvailabilityState::get_Activity");
        return newBstr(activity_, text);
    }

private:
    LONG id_;
    std::wstring activity_;
};

} // namespace

// The activity text Lync shows for one of its own availability numbers.
std::wstring standardActivity(LONG availability) {
    // 6500 and 7500 both give Busy, and any number not listed here, 0 included, gives Offline.
    switch (availability) {
    case 3500:
        return L"Available";
    case 5000:
        return L"Inactive";
    case 6500:
        return L"Busy";
    case 7500:
        return L"Busy";
    case 9500:
        return L"Do not disturb";
    case 12500:
        return L"Be right back";
    case 15500:
        return L"Away";
    default:
        return L"Offline";
    }
}

namespace {

class SelfObject final : public SimObject<SelfObject, ISelf> {
public:
    static constexpr const char* kClass = "Self";
    HRESULT STDMETHODCALLTYPE
    BeginPublishContactInformation(SAFEARRAY* types, SAFEARRAY* values, IDispatch*, VARIANT state,
                                   IAsynchronousOperation** result) override {
        SIM_ENTER("ISelf::BeginPublishContactInformation");
        if (result)
            *result = nullptr;
        // Records the whole request in world().publications first, whatever its contents, even
        // when the self contact is missing.
        Publication p;
        p.types = intList(types);
        p.values = valueList(values);
        p.state = toValue(state);
        std::wstring selfUri;
        std::vector<LONG> changed;
        {
            std::lock_guard lock(world().mutex);
            world().publications.push_back(p);
            ContactData* self = world().find(world().selfKey);
            // Types and values pair by index up to the shorter list, and a later pair overrides an
            // earlier one; types other than availability and custom activity are only recorded.
            // Example: types {ucAvailability} with values {0} set 3500, whose standard text is
            // Available, and report both availability and activity as changed.
            for (size_t i = 0; self && i < p.types.size() && i < p.values.size(); ++i) {
                const LONG v = static_cast<LONG>(p.values[i].integer);
                if (p.types[i] == ucAvailability) {
                    self->spec.availability = v == 0 ? 3500 : v; // 0: back to automatic
                    self->spec.activity = standardActivity(self->spec.availability);
                    changed = {ucAvailability, ucActivity};
                } else if (p.types[i] == ucCustomActivityId) {
                    // An id that matches no custom state changes nothing; a match sets
                    // availability 6500 with the state's own text as the activity.
                    for (const auto& [id, text] : world().customStates)
                        if (id == v) {
                            self->spec.availability = 6500;
                            self->spec.activity = text;
                            changed = {ucAvailability, ucActivity};
                        }
                }
            }
            if (self)
                selfUri = self->spec.uri;
        }
        if (result)
            *result =
                static_cast<IAsynchronousOperation*>(makeAsyncOperation(state, false).detach());
        // The change event fires after world().mutex is released, and only when some pair changed
        // the self contact.
        if (!changed.empty())
            Control::FireContactChanged(selfUri, changed);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Contact(IContact** contact) override {
        SIM_ENTER("ISelf::get_Contact");
        if (!contact)
            return E_POINTER;
        *contact = nullptr;
        std::lock_guard lock(world().mutex);
        ContactData* c = world().find(world().selfKey);
        if (!c)
            return E_FAIL;
        return handOut(world().contactObject(*c), contact);
    }
    // The first parameter is not read; every call returns all custom states as new objects in a
    // VT_ARRAY | VT_DISPATCH variant.
    HRESULT STDMETHODCALLTYPE GetCustomAvailabilityStates(LONG, VARIANT* states) override {
        SIM_ENTER("ISelf::GetCustomAvailabilityStates");
        std::vector<Ref<CustomStateObject>> list;
        {
            std::lock_guard lock(world().mutex);
            for (const auto& [id, text] : world().customStates)
                list.push_back(CustomStateObject::make(id, text));
        }
        return objectArray(list, states);
    }
};

// --- Conversations ------------------------------------------------------------------

// The names under which a collection's calls are counted.
template <class Interface> struct CollectionNames;
template <> struct CollectionNames<IParticipantCollection> {
    static constexpr const char* kClass = "ParticipantCollection";
    static constexpr const char* kCount = "IParticipantCollection::get_Count";
    static constexpr const char* kItem = "IParticipantCollection::get_Item";
    static constexpr const char* kEnum = "IParticipantCollection::get__NewEnum";
};
template <> struct CollectionNames<IConversationCollection> {
    static constexpr const char* kClass = "ConversationCollection";
    static constexpr const char* kCount = "IConversationCollection::get_Count";
    static constexpr const char* kItem = "IConversationCollection::get_Item";
    static constexpr const char* kEnum = "IConversationCollection::get__NewEnum";
};

// A collection with a count, items by index and an enumerator.
template <class Interface, class Item, class ItemInterface>
class ItemCollection final
    : public SimObject<ItemCollection<Interface, Item, ItemInterface>, Interface> {
public:
    typedef CollectionNames<Interface> Names;
    static constexpr const char* kClass = Names::kClass;
    explicit ItemCollection(std::vector<Ref<Item>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        SIM_ENTER(Names::kCount);
        return giveValue(static_cast<LONG>(items_.size()), count);
    }
    HRESULT STDMETHODCALLTYPE get_Item(LONG index, ItemInterface** item) override {
        SIM_ENTER(Names::kItem);
        // Indexes are zero-based: with two items, 1 is the last valid index and 2 fails with
        // E_INVALIDARG.
        if (index < 0 || index >= static_cast<LONG>(items_.size()))
            return E_INVALIDARG;
        return handOut(items_[index], item);
    }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** e) override {
        SIM_ENTER(Names::kEnum);
        return enumeratorOf(items_, e);
    }

private:
    std::vector<Ref<Item>> items_;
};

// Linear search by id; callers hold world().mutex while using the returned pointer.
Conversation* findConversation(int id) {
    for (auto& c : world().conversations)
        if (c.info.id == id)
            return &c;
    return nullptr;
}

class ParticipantObject final : public SimObject<ParticipantObject, IParticipant> {
public:
    static constexpr const char* kClass = "Participant";
    // Holds only the URI; get_Contact resolves it through world().ensure on each call.
    explicit ParticipantObject(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Contact(IContact** contact) override {
        SIM_ENTER("IParticipant::get_Contact");
        std::lock_guard lock(world().mutex);
        return handOut(world().contactObject(world().ensure(uri_)), contact);
    }

private:
    std::wstring uri_;
};

typedef ItemCollection<IParticipantCollection, ParticipantObject, IParticipant>
    ParticipantCollectionObject;

class ConversationObject final : public SimObject<ConversationObject, IConversation> {
public:
    static constexpr const char* kClass = "Conversation";
    // Holds only the conversation id and looks the data up under world().mutex on every call, so
    // an object in a collection reflects later changes such as End.
    explicit ConversationObject(int id) : id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Participants(IParticipantCollection** participants) override {
        SIM_ENTER("IConversation::get_Participants");
        std::vector<Ref<ParticipantObject>> items;
        {
            std::lock_guard lock(world().mutex);
            Conversation* c = findConversation(id_);
            if (!c)
                return E_FAIL;
            for (const auto& uri : c->info.participants)
                items.push_back(ParticipantObject::make(uri));
        }
        return handOut(ParticipantCollectionObject::make(std::move(items)), participants);
    }
    HRESULT STDMETHODCALLTYPE End() override {
        SIM_ENTER("IConversation::End");
        std::lock_guard lock(world().mutex);
        Conversation* c = findConversation(id_);
        // A second End, or an End for a conversation that is no longer found, fails with E_FAIL.
        if (!c || c->info.ended)
            return E_FAIL;
        c->info.ended = true;
        c->info.state = ucConversationTerminated;
        // The close is posted, so it does not wait for the window thread while this lock is held;
        // a window not yet created has a null handle here, and windowThread then sees ended and
        // destroys it.
        closeConversationWindow(c->info.window);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(LONG* state) override {
        SIM_ENTER("IConversation::get_State");
        if (!state)
            return E_POINTER;
        std::lock_guard lock(world().mutex);
        Conversation* c = findConversation(id_);
        if (!c)
            return E_FAIL;
        *state = c->info.state;
        return S_OK;
    }

private:
    int id_;
};

typedef ItemCollection<IConversationCollection, ConversationObject, IConversation>
    ConversationCollectionObject;

class ConversationManagerObject final
    : public SimObject<ConversationManagerObject, IConversationManager> {
public:
    static constexpr const char* kClass = "ConversationManager";
    HRESULT STDMETHODCALLTYPE get_Conversations(IConversationCollection** conversations) override {
        SIM_ENTER("IConversationManager::get_Conversations");
        std::vector<Ref<ConversationObject>> items;
        {
            std::lock_guard lock(world().mutex);
            // Ended conversations are left out; the collection is a snapshot of the ids present
            // now.
            for (const auto& c : world().conversations)
                if (!c.info.ended)
                    items.push_back(ConversationObject::make(c.info.id));
        }
        return handOut(ConversationCollectionObject::make(std::move(items)), conversations);
    }
};

class ConversationWindowObject final
    : public SimObject<ConversationWindowObject, IConversationWindow> {
public:
    static constexpr const char* kClass = "ConversationWindow";
    explicit ConversationWindowObject(int id) : id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Handle(LONG_PTR* hwnd) override {
        SIM_ENTER("IConversationWindow::get_Handle");
        if (!hwnd)
            return E_POINTER;
        std::lock_guard lock(world().mutex);
        Conversation* c = findConversation(id_);
        *hwnd = c ? reinterpret_cast<LONG_PTR>(c->info.window) : 0;
        return S_OK;
    }

private:
    int id_;
};

class AutomationObject final : public SimObject<AutomationObject, IAutomation> {
public:
    static constexpr const char* kClass = "Automation";
    HRESULT STDMETHODCALLTYPE StartConversation(LONG modality, SAFEARRAY* participants,
                                                SAFEARRAY* contextTypes, SAFEARRAY* contextValues,
                                                IConversationWindow** window) override {
        SIM_ENTER("IAutomation::StartConversation");
        if (window)
            *window = nullptr;
        // Only participants is required; null context arrays give empty lists through intList and
        // valueList.
        if (!participants)
            return E_INVALIDARG;
        StartedConversation record;
        record.modality = modality;
        record.participants = textList(participants);
        record.contextTypes = intList(contextTypes);
        record.contextValues = valueList(contextValues);
        int id;
        {
            std::lock_guard lock(world().mutex);
            World& w = world();
            w.started.push_back(record);
            Conversation c;
            // The id comes from nextConversationId under the lock, so concurrent starts get
            // distinct ids.
            c.info.id = id = w.nextConversationId++;
            // The self contact's URI, when found, is the first participant, ahead of the requested
            // ones.
            if (ContactData* self = w.find(w.selfKey))
                c.info.participants.push_back(self->spec.uri);
            for (const auto& p : record.participants)
                c.info.participants.push_back(p);
            // Only a first-message context with a string value is used, and a later such pair
            // overrides an earlier one.
            for (size_t i = 0; i < record.contextTypes.size() && i < record.contextValues.size();
                 ++i)
                if (record.contextTypes[i] == AutomationContextFirstInstantMessage &&
                    record.contextValues[i].vt == VT_BSTR)
                    c.info.firstMessage = record.contextValues[i].text;
            w.conversations.push_back(std::move(c));
        }
        // Called after the lock is released because startConversationWindow takes world().mutex
        // itself; the returned window has handle 0 until the delay has passed.
        startConversationWindow(id);
        return handOut(ConversationWindowObject::make(id), window);
    }
};

// --- Client and office integration ------------------------------------------------

class StateChangedData final : public SimObject<StateChangedData, IClientStateChangedEventData> {
public:
    static constexpr const char* kClass = "ClientStateChangedEventData";
    // Holds the two state numbers given to makeStateChangedData; both getters return them
    // unchanged.
    StateChangedData(LONG newState, LONG oldState) : new_(newState), old_(oldState) {}
    HRESULT STDMETHODCALLTYPE get_NewState(LONG* state) override {
        SIM_ENTER("IClientStateChangedEventData::get_NewState");
        return giveValue(new_, state);
    }
    HRESULT STDMETHODCALLTYPE get_OldState(LONG* state) override {
        SIM_ENTER("IClientStateChangedEventData::get_OldState");
        return giveValue(old_, state);
    }

private:
    LONG new_, old_;
};

template <class I> HRESULT singleton(Ref<IUnknown> World::*member, I** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    Ref<IUnknown> object;
    {
        std::lock_guard lock(world().mutex);
        object = world().*member;
    }
    if (!object)
        return RPC_E_DISCONNECTED;
    return object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(out));
}

// Its getters hand out the shared objects stored in World through singleton, so every caller gets
// the same instances for as long as World holds them.
class ClientObject final
    : public SimObject<ClientObject, ILyncClient, EventSource<_ILyncClientEvents>> {
public:
    static constexpr const char* kClass = "LyncClient";
    HRESULT STDMETHODCALLTYPE get_State(LONG* state) override {
        SIM_ENTER("ILyncClient::get_State");
        if (!state)
            return E_POINTER;
        std::lock_guard lock(world().mutex);
        *state = world().clientState;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Self(ISelf** self) override {
        SIM_ENTER("ILyncClient::get_Self");
        return singleton(&World::self, self);
    }
    HRESULT STDMETHODCALLTYPE get_ContactManager(IContactManager** manager) override {
        SIM_ENTER("ILyncClient::get_ContactManager");
        return singleton(&World::contactManager, manager);
    }
    HRESULT STDMETHODCALLTYPE get_ConversationManager(IConversationManager** manager) override {
        SIM_ENTER("ILyncClient::get_ConversationManager");
        return singleton(&World::conversationManager, manager);
    }
};

class OfficeObject final : public SimObject<OfficeObject, IUCOfficeIntegration,
                                            EventSource<_IUCOfficeIntegrationEvents>> {
public:
    static constexpr const char* kClass = "UCOfficeIntegration";
    HRESULT STDMETHODCALLTYPE GetInterface(BSTR version, LONG kind, IUnknown** object) override {
        SIM_ENTER("IUCOfficeIntegration::GetInterface");
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // The version must be exactly the string shown, and a null one is rejected, before kind is
        // checked.
        if (!version || std::wstring(version) != L"14.0.0.0")
            return E_INVALIDARG;
        if (kind == oiInterfaceILyncClient)
            return singleton(&World::client, object);
        if (kind == oiInterfaceIAutomation)
            return singleton(&World::automation, object);
        // Any kind other than the client or automation interface is rejected.
        return E_INVALIDARG;
    }
};

} // namespace

Ref<IDispatch> makeStateChangedData(LONG newState, LONG oldState) {
    return Ref<IDispatch>(StateChangedData::make(newState, oldState).detach(), false);
}
Ref<IUnknown> makeOffice() {
    // Each factory wraps a new object, cast to its interface, in a Ref that holds the reference
    // released by detach.
    return Ref<IUnknown>(static_cast<IUCOfficeIntegration*>(OfficeObject::make().detach()), false);
}
Ref<IUnknown> makeClient() {
    return Ref<IUnknown>(static_cast<ILyncClient*>(ClientObject::make().detach()), false);
}
Ref<IUnknown> makeAutomation() {
    return Ref<IUnknown>(static_cast<IAutomation*>(AutomationObject::make().detach()), false);
}
Ref<IUnknown> makeContactManager() {
    return Ref<IUnknown>(static_cast<IContactManager*>(ContactManagerObject::make().detach()),
                         false);
}
Ref<IUnknown> makeConversationManager() {
    return Ref<IUnknown>(
        static_cast<IConversationManager*>(ConversationManagerObject::make().detach()), false);
}
Ref<IUnknown> makeSelf() {
    return Ref<IUnknown>(static_cast<ISelf*>(SelfObject::make().detach()), false);
}
win32::ConnectionPoint& officePoint(IUnknown* office) {
    // office must be an object made by makeOffice: the casts assume that type without checking it.
    return static_cast<OfficeObject*>(static_cast<IUCOfficeIntegration*>(office))->point();
}
win32::ConnectionPoint& clientPoint(IUnknown* client) {
    // client must be an object made by makeClient, for the same reason.
    return static_cast<ClientObject*>(static_cast<ILyncClient*>(client))->point();
}

} // namespace lyncsim
