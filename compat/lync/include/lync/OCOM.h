// The Lync client's Office-integration COM interfaces (type library
// namespace OCOM), as this system calls them.
//
// Every interface is a dual interface derived from IDispatch, so its own
// methods start at vtable position 7 (0-2 IUnknown, 3-6 IDispatch). The
// methods are declared in position order; a position nothing here calls is
// held by an `UnusedN` placeholder (N is its position) that answers
// E_NOTIMPL, so that the positions the callers rely on stay where they are.
//
// Values:
// - integers are LONG, booleans VARIANT_BOOL (-1 true);
// - "an array of objects" is a VARIANT of VT_ARRAY | VT_DISPATCH, a list of
//   integers VT_ARRAY | VT_I4 (or a bare SAFEARRAY of VT_I4 where a method
//   takes a SAFEARRAY*), a list of values a SAFEARRAY of VT_VARIANT;
// - collections hand out an enumerator object through get__NewEnum that
//   answers IEnumVARIANT; its items are VT_DISPATCH variants.
//
// Events reach sinks through IDispatch::Invoke with the DISPIDs below;
// rgvarg lists the arguments last first, as Automation does.
#pragma once

#include <windows.h>
#include <ocidl.h>

namespace OCOM {

struct IContact;
struct IContactManager;
struct IContactSubscription;
struct IConversationManager;
struct IConversationWindow;
struct IAsynchronousOperation;
struct ISelf;

#define OCOM_UNUSED(n) virtual HRESULT STDMETHODCALLTYPE Unused##n() = 0

// --- Values -----------------------------------------------------------------

// Contact-information types (IContact::GetContactInformation, publications,
// subscriptions).
enum ContactInformationType : LONG {
    ucAvailability = 0,     // integer, e.g. 3500 available, 18500 offline
    ucCustomActivityId = 2, // integer: published to choose a custom state
    ucActivity = 7,         // text
    ucDisplayName = 10,     // text
    ucEmailAddresses = 12,  // text
    ucTitle = 14,           // text
    ucCompany = 15,         // text (15-18, 37, 38: further text items)
    ucDepartment = 16,
    ucOffice = 17,
    ucLocation = 18,
    ucFirstName = 37,
    ucLastName = 38,
    ucWorkPhone = 40, // endpoint object
    ucHomePhone = 41,
    ucMobilePhone = 42,
    ucOtherPhone = 43,
};

// Client states (ILyncClient::get_State and the state-change event).
enum ClientState : LONG {
    ucClientStateInvalid = 0,
    ucClientStateSignedOut = 1,
    ucClientStateSigningIn = 2,
    ucClientStateSignedIn = 3,
    ucClientStateSigningOut = 4,
};

// IUCOfficeIntegration::GetInterface kinds.
enum OIInterface : LONG {
    oiInterfaceILyncClient = 1,
    oiInterfaceIAutomation = 2,
};

// IAutomation::StartConversation.
enum AutomationModality : LONG {
    AutomationModalityInstantMessage = 1,
};
enum AutomationContextType : LONG {
    AutomationContextFirstInstantMessage = 6, // VT_BSTR text sent as the first message
    AutomationContextWindowPosition = 7,      // VT_I2, -1: where Lync chooses
};

// Conversation::get_State: 0 while the conversation is active.
enum ConversationState : LONG {
    ucConversationActive = 0,
    ucConversationInactive = 1,
    ucConversationTerminated = 2,
};

// Event DISPIDs.
inline constexpr DISPID DISPID_OnShuttingDown = 50;  // _IUCOfficeIntegrationEvents, no arguments
inline constexpr DISPID DISPID_OnStateChanged = 100; // _ILyncClientEvents: rgvarg[0] event data
inline constexpr DISPID DISPID_OnSearchCompleted =
    250; // _IContactsAndGroupsCallback: rgvarg[0]
         // asynchronous result, rgvarg[1] search results
inline constexpr DISPID DISPID_OnContactInformationChanged =
    400; // _IContactEvents: rgvarg[0] event data,
         // rgvarg[1] the contact

// --- Office integration ------------------------------------------------------

struct IUCOfficeIntegration : IDispatch {
    OCOM_UNUSED(7);
    OCOM_UNUSED(8);
    // 9: the client (kind 1) or the automation object (kind 2) of the
    // interface version asked for ("14.0.0.0").
    virtual HRESULT STDMETHODCALLTYPE GetInterface(BSTR version, LONG kind, IUnknown** object) = 0;
};

// Events of IUCOfficeIntegration: OnShuttingDown (50).
struct _IUCOfficeIntegrationEvents : IDispatch {};

// --- Client ----------------------------------------------------------------------

struct ILyncClient : IDispatch {
    OCOM_UNUSED(7);
    virtual HRESULT STDMETHODCALLTYPE get_State(LONG* state) = 0; // 8
    OCOM_UNUSED(9);
    virtual HRESULT STDMETHODCALLTYPE get_Self(ISelf** self) = 0;                        // 10
    virtual HRESULT STDMETHODCALLTYPE get_ContactManager(IContactManager** manager) = 0; // 11
    virtual HRESULT STDMETHODCALLTYPE
    get_ConversationManager(IConversationManager** manager) = 0; // 12
};

// Events of ILyncClient: OnStateChanged (100).
struct _ILyncClientEvents : IDispatch {};

// The data of OnStateChanged.
struct IClientStateChangedEventData : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_NewState(LONG* state) = 0; // 7
    virtual HRESULT STDMETHODCALLTYPE get_OldState(LONG* state) = 0; // 8
};

struct IAutomation : IDispatch {
    OCOM_UNUSED(7);
    // 8: opens a conversation window with the participants (BSTR
    // addresses) and the context (parallel lists of types and values).
    virtual HRESULT STDMETHODCALLTYPE StartConversation(LONG modality, SAFEARRAY* participants,
                                                        SAFEARRAY* contextTypes,
                                                        SAFEARRAY* contextValues,
                                                        IConversationWindow** window) = 0;
};

struct IConversationWindow : IDispatch {
    OCOM_UNUSED(7);
    OCOM_UNUSED(8);
    OCOM_UNUSED(9);
    OCOM_UNUSED(10);
    OCOM_UNUSED(11);
    OCOM_UNUSED(12);
    OCOM_UNUSED(13);
    OCOM_UNUSED(14);
    OCOM_UNUSED(15);
    OCOM_UNUSED(16);
    OCOM_UNUSED(17);
    OCOM_UNUSED(18);
    OCOM_UNUSED(19);
    // 20: the top-level window, 0 while it does not exist yet.
    virtual HRESULT STDMETHODCALLTYPE get_Handle(LONG_PTR* hwnd) = 0;
};

// --- Self --------------------------------------------------------------------------

struct ISelf : IDispatch {
    // 7: publishes contact information (types: SAFEARRAY of VT_I4; values:
    // SAFEARRAY of VT_VARIANT); the result is started, not finished.
    virtual HRESULT STDMETHODCALLTYPE
    BeginPublishContactInformation(SAFEARRAY* types, SAFEARRAY* values, IDispatch* callback,
                                   VARIANT state, IAsynchronousOperation** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Contact(IContact** contact) = 0; // 8
    OCOM_UNUSED(9);
    OCOM_UNUSED(10);
    OCOM_UNUSED(11);
    OCOM_UNUSED(12);
    // 13: the custom availability states (an array of objects) for a language
    // (0: the user's).
    virtual HRESULT STDMETHODCALLTYPE GetCustomAvailabilityStates(LONG language,
                                                                  VARIANT* states) = 0;
};

struct ICustomAvailabilityState : IDispatch {
    OCOM_UNUSED(7);
    virtual HRESULT STDMETHODCALLTYPE get_Id(LONG* id) = 0;         // 8
    virtual HRESULT STDMETHODCALLTYPE get_Activity(BSTR* text) = 0; // 9
};

// --- Contacts -----------------------------------------------------------------------

struct IContact : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(BSTR* uri) = 0;                               // 7
    virtual HRESULT STDMETHODCALLTYPE GetContactInformation(LONG type, VARIANT* value) = 0; // 8
};

// Events of IContact: OnContactInformationChanged (400).
struct _IContactEvents : IDispatch {};

struct IContactInformationChangedEventData : IDispatch {
    // 7: the changed types, VT_ARRAY | VT_I4.
    virtual HRESULT STDMETHODCALLTYPE get_ChangedContactInformation(VARIANT* types) = 0;
};

struct IContactEndpoint : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Type(LONG* type) = 0;        // 7
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(BSTR* text) = 0; // 8
};

struct IGroup : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0; // 7
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;              // 8
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;                // 9
};

struct IGroupCollection : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0; // 7
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;              // 8
};

struct IContactManager : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Groups(IGroupCollection** groups) = 0;         // 7
    virtual HRESULT STDMETHODCALLTYPE GetContactByUri(BSTR uri, IContact** contact) = 0; // 8
    OCOM_UNUSED(9);
    virtual HRESULT STDMETHODCALLTYPE
    CreateSubscription(IContactSubscription** subscription) = 0; // 10
    // 11: searches; the callback's OnSearchCompleted (250) reports the end.
    virtual HRESULT STDMETHODCALLTYPE BeginSearch(BSTR query, LONG providers, LONG fields,
                                                  LONG options, LONG maxResults,
                                                  IDispatch* callback, VARIANT state,
                                                  IAsynchronousOperation** result) = 0;
    OCOM_UNUSED(12);
    OCOM_UNUSED(13);
    OCOM_UNUSED(14);
    OCOM_UNUSED(15);
    OCOM_UNUSED(16);
    OCOM_UNUSED(17);
    OCOM_UNUSED(18);
    OCOM_UNUSED(19);
    OCOM_UNUSED(20);
    OCOM_UNUSED(21);
    virtual HRESULT STDMETHODCALLTYPE GetSelfContact(IContact** contact) = 0; // 22
};

// Callback of the contact manager's searches: OnSearchCompleted (250).
struct _IContactsAndGroupsCallback : IDispatch {};

struct IAsynchronousOperation : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_AsyncState(VARIANT* state) = 0; // 7
    OCOM_UNUSED(8);
    virtual HRESULT STDMETHODCALLTYPE get_IsCompleted(VARIANT_BOOL* completed) = 0; // 9
};

struct ISearchResults : IDispatch {
    OCOM_UNUSED(7);
    OCOM_UNUSED(8);
    virtual HRESULT STDMETHODCALLTYPE get_Contacts(VARIANT* contacts) = 0; // 9
};

// Keeps the listed information of its contacts current.
struct IContactSubscription : IDispatch {
    // 7: refresh rate (1 or 2) and the types kept current (SAFEARRAY of VT_I4).
    // Each call replaces the type list of the earlier one.
    virtual HRESULT STDMETHODCALLTYPE Subscribe(LONG refreshRate, SAFEARRAY* types) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unsubscribe() = 0;                    // 8
    virtual HRESULT STDMETHODCALLTYPE AddContact(IContact* contact) = 0;    // 9
    virtual HRESULT STDMETHODCALLTYPE RemoveContact(IContact* contact) = 0; // 10
    OCOM_UNUSED(11);
    OCOM_UNUSED(12);
    virtual HRESULT STDMETHODCALLTYPE get_Contacts(VARIANT* contacts) = 0; // 13
    OCOM_UNUSED(14);
    // 15: adds every contact of the array (VT_DISPATCH, VT_UNKNOWN or
    // VT_VARIANT elements).
    virtual HRESULT STDMETHODCALLTYPE AddContacts(SAFEARRAY* contacts) = 0;
};

// --- Conversations -------------------------------------------------------------------

struct IParticipant;
struct IParticipantCollection;
struct IConversation;

struct IConversationCollection : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;                     // 7
    virtual HRESULT STDMETHODCALLTYPE get_Item(LONG index, IConversation** item) = 0; // 8
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0;        // 9
};

struct IConversationManager : IDispatch {
    OCOM_UNUSED(7);
    virtual HRESULT STDMETHODCALLTYPE
    get_Conversations(IConversationCollection** conversations) = 0; // 8
};

struct IConversation : IDispatch {
    OCOM_UNUSED(7);
    OCOM_UNUSED(8);
    OCOM_UNUSED(9);
    virtual HRESULT STDMETHODCALLTYPE
    get_Participants(IParticipantCollection** participants) = 0; // 10
    OCOM_UNUSED(11);
    OCOM_UNUSED(12);
    OCOM_UNUSED(13);
    OCOM_UNUSED(14);
    OCOM_UNUSED(15);
    OCOM_UNUSED(16);
    OCOM_UNUSED(17);
    OCOM_UNUSED(18);
    OCOM_UNUSED(19);
    OCOM_UNUSED(20);
    OCOM_UNUSED(21);
    OCOM_UNUSED(22);
    OCOM_UNUSED(23);
    OCOM_UNUSED(24);
    virtual HRESULT STDMETHODCALLTYPE End() = 0; // 25
    OCOM_UNUSED(26);
    OCOM_UNUSED(27);
    virtual HRESULT STDMETHODCALLTYPE get_State(LONG* state) = 0; // 28: ConversationState
};

struct IParticipantCollection : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;                    // 7
    virtual HRESULT STDMETHODCALLTYPE get_Item(LONG index, IParticipant** item) = 0; // 8
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0;       // 9
};

struct IParticipant : IDispatch {
    OCOM_UNUSED(7);
    OCOM_UNUSED(8);
    virtual HRESULT STDMETHODCALLTYPE get_Contact(IContact** contact) = 0; // 9
};

#undef OCOM_UNUSED

} // namespace OCOM

// Class and interface identifiers.
OSTWICK_COM_UUID(OCOM::IUCOfficeIntegration, "6A222195-F65E-467F-8F77-EB180BD85288");
OSTWICK_COM_UUID(OCOM::_IUCOfficeIntegrationEvents, "8C9B6953-33CC-4A04-9DA4-F71AE79DA0C0");
OSTWICK_COM_UUID(OCOM::ILyncClient, "C413A27F-601E-4261-B9E3-0EB966F4E7D1");
OSTWICK_COM_UUID(OCOM::_ILyncClientEvents, "953AE732-F53A-4116-AC1B-0321B3FB3DBA");
OSTWICK_COM_UUID(OCOM::IClientStateChangedEventData, "9B3A702D-5BE1-4FCE-ADB3-EBBD23E078C3");
OSTWICK_COM_UUID(OCOM::IAutomation, "2EDAF003-14A6-4FAF-8A72-99526D048D63");
OSTWICK_COM_UUID(OCOM::IConversationWindow, "DF48E626-D73D-4A7D-82D7-03655F7E3D44");
OSTWICK_COM_UUID(OCOM::ISelf, "18A37E5E-21B0-4476-ACEB-8539C18B0F4B");
OSTWICK_COM_UUID(OCOM::ICustomAvailabilityState, "D0984CEF-E323-4574-B07B-5C970C9CAEE0");
OSTWICK_COM_UUID(OCOM::IContact, "85109845-6AE2-4B6B-9524-65BA203E5B7D");
OSTWICK_COM_UUID(OCOM::_IContactEvents, "B1C6ECC3-1EA7-495D-9337-02FE4FB723F0");
OSTWICK_COM_UUID(OCOM::IContactInformationChangedEventData, "EFEC2816-F16D-48D8-9306-26C810F0EA55");
OSTWICK_COM_UUID(OCOM::IContactEndpoint, "1FF0E6F1-2FE4-4E29-A123-557AF0DB6927");
OSTWICK_COM_UUID(OCOM::IGroup, "F97973D7-9436-4A3E-A802-F6EA172A0425");
OSTWICK_COM_UUID(OCOM::IGroupCollection, "953C38DB-AA8C-4193-8161-D202D8E51ED4");
OSTWICK_COM_UUID(OCOM::IContactManager, "F7835C6F-A175-4D97-9457-8861030003C1");
OSTWICK_COM_UUID(OCOM::_IContactsAndGroupsCallback, "ABF012A2-2068-4B4D-80D7-6D386BA7C8A2");
OSTWICK_COM_UUID(OCOM::IAsynchronousOperation, "F7EE956B-A713-48D3-AFEF-0A28F37740B3");
OSTWICK_COM_UUID(OCOM::ISearchResults, "7356D7BB-FD71-4554-84A1-3BBE28726551");
OSTWICK_COM_UUID(OCOM::IContactSubscription, "9115224B-2DC8-4D22-929F-0254F1AA3FE7");
OSTWICK_COM_UUID(OCOM::IConversationCollection, "80EEDA3A-A707-4609-9016-DC3CD97B7B86");
OSTWICK_COM_UUID(OCOM::IConversationManager, "868C5E17-59BB-432B-A5E6-27DC88933854");
OSTWICK_COM_UUID(OCOM::IConversation, "533891F1-A460-43E6-8BDA-6D0D2C13ADDE");
OSTWICK_COM_UUID(OCOM::IParticipantCollection, "CD752142-822B-473A-854A-41444F833F93");
OSTWICK_COM_UUID(OCOM::IParticipant, "4875C050-BA9C-4A05-891E-E7B0A9463664");

namespace OCOM {
// The Office-integration class of the running client.
DEFINE_GUID_CONSTANT(CLSID_UCOfficeIntegration, "424BE3CD-34AB-4F51-9C57-4341166DC8FA");
inline constexpr IID IID_IUCOfficeIntegration = __uuidof(IUCOfficeIntegration);
inline constexpr IID IID_ILyncClient = __uuidof(ILyncClient);
inline constexpr IID IID_IAutomation = __uuidof(IAutomation);
inline constexpr IID IID_IContact = __uuidof(IContact);
} // namespace OCOM
