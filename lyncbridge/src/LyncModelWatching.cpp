// The Lync model's presence watching: contact searches, a sink per watched
// contact, the pending addresses and the contact-presence observers.
#include "LyncModel.h"

#include "ModelInternals.h"
#include "Utils.h"

namespace LyncBridge {

namespace {

using FennicUnified::PresenceStateEnum::PresenceState;

PresenceState toPresenceState(LONG availability) {
    switch (availability) {
    case 3500:
    case 5000:
        return FennicUnified::PresenceStateEnum::Available;
    case 9500:
        return FennicUnified::PresenceStateEnum::DoNotDisturb;
    case 18500:
        return FennicUnified::PresenceStateEnum::Unavailable;
    case 6500:
    case 7500:
    case 12500:
    case 15500:
        return FennicUnified::PresenceStateEnum::Away;
    default:
        return FennicUnified::PresenceStateEnum::Unknown;
    }
}

std::wstring watchAddress(const std::wstring& uri) {
    return hasSipPrefix(uri) ? uri : toUri(uri);
}

// Subscribes the watched contacts' availability and activity.
HRESULT subscribePresence(OCOM::IContactSubscription* subscription) {
    OwnedSafeArray types(VT_I4, 2);
    LONG values[] = {OCOM::ucAvailability, OCOM::ucActivity};
    types.put(0, &values[0]);
    types.put(1, &values[1]);
    return subscription->Subscribe(2, types.get());
}

} // namespace

void LyncModel::RegisterForPresenceEvents(std::weak_ptr<PresenceObserver> observer) {
    {
        fennic::ScopedLock lock(&m_SubscriptionLock);
        m_PresenceObservers.push_back(std::move(observer));
    }
    MODEL_LOG(FennicLogLevel_Info, "RegisterForPresenceEvents",
              "New presence observer added successfully.");
}

void LyncModel::CallPresenceObservers(const std::wstring& uri, PresenceState state,
                                      const std::wstring& activity) {
    fennic::ScopedLock lock(&m_SubscriptionLock);
    for (auto it = m_PresenceObservers.begin(); it != m_PresenceObservers.end();) {
        const std::shared_ptr<PresenceObserver> observer = it->lock();
        if (!observer) {
            it = m_PresenceObservers.erase(it);
            continue;
        }
        try {
            if (*observer)
                (*observer)(uri, state, activity, 0);
        } catch (...) {
            MODEL_LOG(FennicLogLevel_Error, "CallPresenceObservers",
                      "Failed to notify presence observer.");
        }
        ++it;
    }
}

void LyncModel::StartWatching(const std::wstring& uri) {
    fennic::ScopedLock interfaces(&m_InterfacesLock);
    MODEL_WDEBUG("StartWatching", L"Entered ->LyncModel::StartWatching -> uri = " << uri);
    const std::wstring address = watchAddress(uri);
    MODEL_WDEBUG("StartWatching", L"LyncModel::StartWatching -> sipUri = " << address);
    OwnedBstr query(address);
    MODEL_WDEBUG("StartWatching", L"LyncModel::StartWatching -> bsQuery = " << query.text());
    if (!m_SearchCallback) {
        MODEL_WLOG(FennicLogLevel_Info, "StartWatching", L"initializing Search Completed Handelr.");
        m_SearchCallback = new SearchCallback(
            Guarded(&LyncModel::OnSearchCompleted, "Failed to handle search completion."));
    }
    MODEL_WDEBUG("StartWatching",
                 L"LyncModel::StartWatching -> SearchProviders ourProviders = " << 0);
    const ComRef<OCOM::IContactManager> manager = Copy(m_ContactManager);
    if (manager) {
        MODEL_WDEBUG("StartWatching",
                     L"LyncModel::StartWatching -> before m_ContactManager->Search");
        OwnedVariant state;
        state->vt = VT_BSTR;
        state->bstrVal = OwnedBstr(address).release();
        ComRef<OCOM::IAsynchronousOperation> operation;
        const HRESULT hr = manager->BeginSearch(query.get(), 0, -1, 0, 300, m_SearchCallback,
                                                *state.get(), operation.out());
        state.clear();
        MODEL_WDEBUG("StartWatching",
                     L"LyncModel::StartWatching -> after m_ContactManager->Search");
        if (FAILED(hr))
            MODEL_WLOG(FennicLogLevel_Error, "StartWatching",
                       L"Failed to subscribe contact '" << address << L"' for presence changes.");
        else
            MODEL_WLOG(FennicLogLevel_Info, "StartWatching",
                       L"Search for: '" << address << L"' started successfully.");
    } else {
        MODEL_WLOG(FennicLogLevel_Error, "StartWatching",
                   L"LyncModel::StartWatching: m_ContactManager is NULL!!!");
    }
    MODEL_WDEBUG("StartWatching", L"Exited ->LyncModel::StartWatching");
}

void LyncModel::OnSearchCompleted(DISPPARAMS* params) {
    fennic::ScopedLock lock(&m_SubscriptionLock);
    if (!params || params->cArgs < 2)
        return;
    // Arguments come last first: the asynchronous result, then the results.
    std::wstring query;
    if (const auto operation = elementAs<OCOM::IAsynchronousOperation>(params->rgvarg[0])) {
        VARIANT_BOOL completed = VARIANT_FALSE;
        OwnedVariant state;
        operation->get_IsCompleted(&completed);
        if (SUCCEEDED(operation->get_AsyncState(state.get())))
            query = textOf(*state.get());
        if (completed == VARIANT_TRUE)
            MODEL_WLOG(FennicLogLevel_Info, "OnSearchCompleted",
                       L"Search for query: '" << query << L"' completed successfully.");
        else
            MODEL_WLOG(FennicLogLevel_Warning, "OnSearchCompleted",
                       L"Search for query: '"
                           << query
                           << L"' incomplete. Continuing with (potentially) partly results.");
    }
    const auto results = elementAs<OCOM::ISearchResults>(params->rgvarg[1]);
    if (!results) {
        MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                   L"Couldn't obtain search results for: '" << query << L"' query.");
        return;
    }
    OwnedVariant contacts;
    if (FAILED(results->get_Contacts(contacts.get()))) {
        MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                   L"Couldn't get array of contacts for: '" << query << L"' query.");
        return;
    }
    std::vector<VARIANT> elements = variantArrayElements(*contacts.get());
    if (elements.empty()) {
        MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                   L"There is no Contacts in search result, presence is unknown ");
        return;
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        const auto contact = elementAs<OCOM::IContact>(elements[i]);
        if (!contact) {
            MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                       L"Couldn't get IContact instance at index: " << i << L".");
            continue;
        }
        OwnedBstr uri;
        OwnedVariant activity, availability;
        if (FAILED(getContactInformations(contact.get(), uri.out(), activity.get(),
                                          availability.get()))) {
            MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                       L"Failed to acquire contact information's at index: " << i << L".");
            continue;
        }
        // A contact found again gets a new sink; the one it replaces goes.
        ContactSink*& stored = m_WatchedContacts[uri.text()];
        ShutdownSinkAndRelease(stored);
        stored = new ContactSink(contact.get(), Guarded(&LyncModel::NotifyContactInfoChanged,
                                                        "Failed to handle presence change."));
        CallPresenceObservers(uri.text(), toPresenceState(integerOf(*availability.get())),
                              textOf(*activity.get()));
    }
    if (const auto subscription = Copy(m_Subscription)) {
        HRESULT hr = subscription->Unsubscribe();
        if (FAILED(hr))
            MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                       L"Error, Unsubscription failed with error code"
                           << long(hr) << L". Search string: " << query);
        SAFEARRAY* found = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(elements.size()));
        if (found) {
            for (LONG i = 0; i < LONG(elements.size()); ++i)
                SafeArrayPutElement(found, &i, &elements[size_t(i)]);
            hr = subscription->AddContacts(found);
            SafeArrayDestroy(found);
        } else {
            hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr))
            MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                       L"Error, addContacts failed with error code"
                           << long(hr) << L". Search string:" << query);
        hr = subscribePresence(subscription.get());
        if (FAILED(hr))
            MODEL_WLOG(FennicLogLevel_Error, "OnSearchCompleted",
                       L"Error, Subscribe failed with error code" << long(hr) << L". Search string:"
                                                                  << query);
        else
            MODEL_WLOG(FennicLogLevel_Info, "OnSearchCompleted",
                       L"Subscibe successfull for contact: '" << query << L"'.");
    }
    clearElements(elements);
}

void LyncModel::NotifyContactInfoChanged(DISPPARAMS* params) {
    fennic::ScopedLock lock(&m_SubscriptionLock);
    const auto data = params && params->cArgs >= 1
                          ? elementAs<OCOM::IContactInformationChangedEventData>(params->rgvarg[0])
                          : ComRef<OCOM::IContactInformationChangedEventData>();
    if (!data) {
        MODEL_LOG(FennicLogLevel_Error, "NotifyContactInfoChanged",
                  "Failed to obtain IContactInformationChangedEventData.");
        return;
    }
    OwnedVariant changed;
    if (FAILED(data->get_ChangedContactInformation(changed.get()))) {
        MODEL_LOG(FennicLogLevel_Error, "NotifyContactInfoChanged",
                  "Failed to get array of changed information.");
        return;
    }
    std::vector<VARIANT> types = variantArrayElements(*changed.get());
    bool presence = false;
    for (const VARIANT& type : types)
        if (integerOf(type) == OCOM::ucAvailability || integerOf(type) == OCOM::ucActivity)
            presence = true;
    clearElements(types);
    if (!presence)
        return;
    const auto contact = params->cArgs >= 2 ? elementAs<OCOM::IContact>(params->rgvarg[1])
                                            : ComRef<OCOM::IContact>();
    if (!contact) {
        MODEL_LOG(FennicLogLevel_Error, "NotifyContactInfoChanged",
                  "Failed to get contact object.");
        return;
    }
    OwnedBstr uri;
    OwnedVariant activity, availability;
    if (FAILED(
            getContactInformations(contact.get(), uri.out(), activity.get(), availability.get()))) {
        MODEL_WLOG(FennicLogLevel_Error, "NotifyContactInfoChanged",
                   L"Failed to acquire contact information.");
        return;
    }
    CallPresenceObservers(uri.text(), toPresenceState(integerOf(*availability.get())),
                          textOf(*activity.get()));
}

void LyncModel::StopWatching(const std::wstring& uri) {
    fennic::ScopedLock lock(&m_SubscriptionLock);
    const std::wstring address = watchAddress(uri);
    const auto entry = m_WatchedContacts.find(address);
    if (entry == m_WatchedContacts.end()) {
        MODEL_WLOG(FennicLogLevel_Error, "StopWatching",
                   L"Failed to get contacts from subscription. Contact '"
                       << address << L"' is not in subscribed list.");
        return;
    }
    ShutdownSinkAndRelease(entry->second);
    m_WatchedContacts.erase(entry);
    const auto subscription = Copy(m_Subscription);
    OwnedVariant contacts;
    if (!subscription || FAILED(subscription->get_Contacts(contacts.get()))) {
        MODEL_WLOG(FennicLogLevel_Error, "StopWatching",
                   L"Failed to get contacts from subscription. Contact '"
                       << address << L"' remains unsubscribed.");
        return;
    }
    std::vector<VARIANT> elements = variantArrayElements(*contacts.get());
    bool found = false;
    for (size_t i = 0; i < elements.size() && !found; ++i) {
        const auto contact = elementAs<OCOM::IContact>(elements[i]);
        if (!contact) {
            MODEL_WLOG(FennicLogLevel_Error, "StopWatching",
                       L"QueryInterface for contact at position '" << i << L"' failed.");
            continue;
        }
        OwnedBstr contactUri;
        if (FAILED(contact->get_Uri(contactUri.out()))) {
            MODEL_WLOG(FennicLogLevel_Error, "StopWatching",
                       L"Failed to get uri for contact at position '" << i << L"'.");
            continue;
        }
        if (contactUri.text() != address)
            continue;
        found = true;
        subscription->Unsubscribe();
        subscription->RemoveContact(contact.get());
        subscribePresence(subscription.get());
        MODEL_WDEBUG("StopWatching",
                     L"Contact '" << address << L"' successfully removed from subscription.");
    }
    clearElements(elements);
    if (!found)
        MODEL_WLOG(FennicLogLevel_Error, "StopWatching",
                   L"Contact '" << address
                                << L"' couldn't be found in list of subscribed contacts.");
}

void LyncModel::EnqueueForPresenceWatching(const std::wstring& uri) {
    fennic::ScopedLock pending(&m_PendingLock);
    m_PendingContacts.insert(uri);
    MODEL_WDEBUG("EnqueueForPresenceWatching",
                 L"Contact with uri: " << uri << L" enqueued for presence watching.");
}

// Every watched contact is reported unknown once and forgotten; its sink is
// shut down, so it delivers nothing more.
void LyncModel::ResetWatchedContacts() {
    fennic::ScopedLock pending(&m_PendingLock);
    fennic::ScopedLock lock(&m_SubscriptionLock);
    for (auto& [uri, sink] : m_WatchedContacts)
        CallPresenceObservers(uri, FennicUnified::PresenceStateEnum::Unknown, std::wstring());
    for (auto& [uri, sink] : m_WatchedContacts)
        ShutdownSinkAndRelease(sink);
    m_WatchedContacts.clear();
}

} // namespace LyncBridge
