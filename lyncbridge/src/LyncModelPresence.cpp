// The Lync model's own presence: reading and publishing it, the custom
// states 'On a Call' and 'In a conference', and self-presence observers.
#include "LyncModel.h"

#include "ModelInternals.h"

namespace LyncBridge {

namespace {

using LyncPresenceStateEnum::LyncPresenceState;

LyncPresenceState toLyncPresenceState(LONG availability) {
    switch (availability) {
    case 3500:
        return LyncPresenceStateEnum::Available;
    case 5000:
        return LyncPresenceStateEnum::AvailableIdle;
    case 6500:
        return LyncPresenceStateEnum::Busy;
    case 7500:
        return LyncPresenceStateEnum::BusyIdle;
    case 9500:
        return LyncPresenceStateEnum::DoNotDisturb;
    case 12500:
        return LyncPresenceStateEnum::BeRightBack;
    case 15500:
        return LyncPresenceStateEnum::Away;
    case 18500:
        return LyncPresenceStateEnum::Offline;
    default:
        return LyncPresenceStateEnum::Unknown;
    }
}

// Whether Lync's activity text equals a custom state's (case-sensitive; a
// missing text equals an empty one).
bool sameActivity(const VARIANT& activity, const std::wstring& custom) {
    return textOf(activity) == custom;
}

} // namespace

LyncPresenceStateEnum::LyncPresenceState LyncModel::GetSelfPresence() {
    const ComRef<OCOM::IContactManager> manager = Copy(m_ContactManager);
    if (!manager) {
        MODEL_LOG(FennicLogLevel_Error, "GetSelfPresence", "Contact manager is null object.");
        return LyncPresenceStateEnum::Offline;
    }
    ComRef<OCOM::IContact> self;
    if (FAILED(manager->GetSelfContact(self.out())) || !self) {
        MODEL_LOG(FennicLogLevel_Error, "GetSelfPresence", "Couldn't obtain self contact object.");
        return LyncPresenceStateEnum::Offline;
    }
    OwnedVariant availability;
    if (FAILED(self->GetContactInformation(OCOM::ucAvailability, availability.get()))) {
        MODEL_LOG(FennicLogLevel_Error, "GetSelfPresence", "Failed to get presence activity.");
        return LyncPresenceStateEnum::Offline;
    }
    LyncPresenceState result =
        toLyncPresenceState(static_cast<SHORT>(integerOf(*availability.get())));
    if (m_CustomPresenceEnabled.load() && result == LyncPresenceStateEnum::Busy) {
        OwnedVariant activity;
        if (FAILED(self->GetContactInformation(OCOM::ucActivity, activity.get()))) {
            MODEL_LOG(FennicLogLevel_Error, "GetSelfPresence", "Failed to get presence activity.");
            return LyncPresenceStateEnum::Busy;
        }
        std::wstring onACall, inConference;
        {
            std::lock_guard<std::mutex> lock(m_ReferencesLock);
            onACall = m_OnACallActivity;
            inConference = m_InConferenceActivity;
        }
        if (sameActivity(*activity.get(), onACall))
            result = LyncPresenceStateEnum::OnACall;
        else if (sameActivity(*activity.get(), inConference))
            result = LyncPresenceStateEnum::InAConference;
    }
    return result;
}

// 9 and 10 are published only when Lync has the custom state; without it
// nothing is published (an empty publication would change nothing in Lync
// but report success).
void LyncModel::SetPresence(int state) {
    const ComRef<OCOM::ILyncClient> client = Copy(m_LyncClient);
    ComRef<OCOM::ISelf> self;
    if (!client || FAILED(client->get_Self(self.out())) || !self) {
        MODEL_LOG(FennicLogLevel_Error, "SetPresence", "Failed to obtain self object.");
        return;
    }
    MODEL_LOG(FennicLogLevel_Info, "SetPresence",
              "Trying to set presence to: '" << state << "' value.");
    LONG type = OCOM::ucAvailability, value = 0;
    switch (state) {
    case LyncPresenceStateEnum::Available:
    case LyncPresenceStateEnum::AvailableIdle:
    case LyncPresenceStateEnum::BusyIdle:
    case LyncPresenceStateEnum::BeRightBack:
        value = 0;
        break;
    case LyncPresenceStateEnum::Busy:
        value = 6500;
        break;
    case LyncPresenceStateEnum::DoNotDisturb:
        value = 9500;
        break;
    case LyncPresenceStateEnum::Away:
        value = 15500;
        break;
    case LyncPresenceStateEnum::Offline:
        value = 18500;
        break;
    case LyncPresenceStateEnum::InAConference:
    case LyncPresenceStateEnum::OnACall: {
        const bool onACall = state == LyncPresenceStateEnum::OnACall;
        bool available;
        {
            std::lock_guard<std::mutex> lock(m_ReferencesLock);
            available = !(onACall ? m_OnACallActivity : m_InConferenceActivity).empty();
        }
        if (!available) {
            if (onACall)
                MODEL_DEBUG("SetPresence", "On a call presence state is unavailable.");
            else
                MODEL_DEBUG("SetPresence", "In conference presence state is unavailable.");
            return;
        }
        type = OCOM::ucCustomActivityId;
        value = onACall ? 1 : 2;
        break;
    }
    default:
        MODEL_LOG(FennicLogLevel_Error, "SetPresence",
                  "Invalid presence state: '" << state << "'. Presence won't be changed.");
        return;
    }
    OwnedSafeArray types(VT_I4, 1), values(VT_VARIANT, 1);
    types.put(0, &type);
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_I4;
    element.lVal = value;
    values.put(0, &element);
    OwnedVariant publication;
    publication->bstrVal = OwnedBstr(L"Updating my status").release();
    publication->vt = VT_BSTR;
    MODEL_LOG(FennicLogLevel_Info, "SetPresence", "Publishing contact information started...");
    ComRef<OCOM::IAsynchronousOperation> operation;
    const HRESULT hr = self->BeginPublishContactInformation(types.get(), values.get(), nullptr,
                                                            *publication.get(), operation.out());
    if (FAILED(hr))
        MODEL_LOG(FennicLogLevel_Error, "SetPresence", "Failed to publish contact information.");
    else if (operation)
        MODEL_LOG(FennicLogLevel_Info, "SetPresence", "Contact information published.");
}

HRESULT LyncModel::getCustomActivities() {
    const ComRef<OCOM::ILyncClient> client = Copy(m_LyncClient);
    ComRef<OCOM::ISelf> self;
    if (!client || FAILED(client->get_Self(self.out())) || !self) {
        MODEL_LOG(FennicLogLevel_Error, "getCustomActivities",
                  "Failed to get self object. Couldn't check for custom presence state.");
        return E_FAIL;
    }
    OwnedVariant states;
    if (FAILED(self->GetCustomAvailabilityStates(0, states.get()))) {
        MODEL_LOG(FennicLogLevel_Error, "getCustomActivities",
                  "Failed to get custom presence states.");
        return E_FAIL;
    }
    std::vector<VARIANT> elements = variantArrayElements(*states.get());
    for (size_t i = 0; i < elements.size(); ++i) {
        const ComRef<OCOM::ICustomAvailabilityState> state =
            elementAs<OCOM::ICustomAvailabilityState>(elements[i]);
        if (!state) {
            MODEL_LOG(FennicLogLevel_Error, "getCustomActivities",
                      "Failed to get custom availability state at: " << i << " index.");
            continue;
        }
        LONG id = 0;
        if (FAILED(state->get_Id(&id))) {
            MODEL_LOG(FennicLogLevel_Error, "getCustomActivities",
                      "Failed to get custom activity ID at: " << i << " index.");
            continue;
        }
        if (id != 1 && id != 2)
            continue;
        OwnedBstr activity;
        if (FAILED(state->get_Activity(activity.out()))) {
            MODEL_LOG(FennicLogLevel_Error, "getCustomActivities",
                      "Failed to get custom activity state at: " << i << " index.");
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_ReferencesLock);
            (id == 1 ? m_OnACallActivity : m_InConferenceActivity) = activity.text();
        }
        m_CustomPresenceEnabled = true;
        if (id == 1)
            MODEL_LOG(FennicLogLevel_Info, "getCustomActivities",
                      "Successfully set 'On a Call' custom state.");
        else
            MODEL_LOG(FennicLogLevel_Info, "getCustomActivities",
                      "Successfully set 'In a conference' custom state.");
    }
    clearElements(elements);
    return m_CustomPresenceEnabled.load() ? S_OK : E_FAIL;
}

void LyncModel::RegisterForSelfpresenceEvents(std::weak_ptr<SelfPresenceObserver> observer) {
    {
        fennic::ScopedLock lock(&m_SelfPresenceLock);
        m_SelfPresenceObservers.insert(std::move(observer));
    }
    MODEL_LOG(FennicLogLevel_Info, "RegisterForSelfpresenceEvents",
              "New self-presence observer added successfully.");
}

// The lock is not held while an observer runs, so an observer may call the
// bridge; one that throws does not keep the others from their call.
void LyncModel::NotifySelfContactInfoChanged(DISPPARAMS*) {
    const LyncPresenceState presence = GetSelfPresence();
    std::vector<std::shared_ptr<SelfPresenceObserver>> live;
    {
        fennic::ScopedLock lock(&m_SelfPresenceLock);
        for (auto it = m_SelfPresenceObservers.begin(); it != m_SelfPresenceObservers.end();) {
            if (auto observer = it->lock()) {
                live.push_back(std::move(observer));
                ++it;
            } else {
                it = m_SelfPresenceObservers.erase(it);
            }
        }
    }
    for (const auto& observer : live) {
        try {
            if (*observer)
                (*observer)(presence);
        } catch (...) {
            MODEL_LOG(FennicLogLevel_Error, "NotifySelfContactInfoChanged",
                      "Failed to notify self-presence observer.");
        }
    }
}

} // namespace LyncBridge
