// The simulated client found and loaded purely through CoCreateInstance of
// UCOfficeIntegration's CLSID, with its state from the file its registry
// key names.
#include <lync/OCOM.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Writes a JSON state file and a per-user COM registration for the UCOfficeIntegration class,
// whose InprocServer32 default value names the simulator library and whose StateFile value names
// that JSON, then activates the class through CoCreateInstance alone. The registration must be
// written before CoCreateInstance, since activation reads it. From the returned object the test
// walks GetInterface to ILyncClient, then to the contact manager, and from there to a contact, the
// groups and the self contact, checking each against the file's contents.
std::wstring wide(const std::string& s) {
    // Widens each char by value, so only ASCII text comes through unchanged.
    return std::wstring(s.begin(), s.end());
}

// Creates the key under HKEY_CURRENT_USER if absent and stores a REG_SZ whose byte count includes
// the terminating null, e.g. a 3-character value writes (3 + 1) * 2 = 8 bytes; a null name sets
// the key's default value. A failed ASSERT_EQ returns from this helper only, not from the calling
// test.
void setText(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(SimulatedLync, LoadsThroughCoCreateInstanceWithTheRegisteredState) {
    const std::string state = win32testing::machineRoot() + "/lync-state.json";
    std::ofstream(state) << R"({ "clientState": 3, "self": "sip:me@example.com",
        "contacts": [ { "uri": "sip:anna@example.com", "availability": 3500, "activity": "Available",
                        "info": { "10": "Anna Example" }, "phones": { "42": "+1 (555) 010-2000" } } ],
        "groups": [ { "name": "Team", "members": [ "sip:anna@example.com" ] } ] })";
    const std::wstring key = L"Software\\Classes\\CLSID\\{424BE3CD-34AB-4F51-9C57-4341166DC8FA}";
    setText(key + L"\\InprocServer32", nullptr, wide(LYNCSIM_PATH));
    setText(key, L"StateFile", wide(state));

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    OCOM::IUCOfficeIntegration* office = nullptr;
    ASSERT_EQ(CoCreateInstance(OCOM::CLSID_UCOfficeIntegration, nullptr, CLSCTX_LOCAL_SERVER,
                               OCOM::IID_IUCOfficeIntegration, (void**)&office),
              S_OK);
    // GetInterface takes a version string and a kind, and hands back an IUnknown that must be
    // queried for the typed interface.
    BSTR version = SysAllocString(L"14.0.0.0");
    IUnknown* object = nullptr;
    ASSERT_EQ(office->GetInterface(version, OCOM::oiInterfaceILyncClient, &object), S_OK);
    SysFreeString(version);
    OCOM::ILyncClient* client = nullptr;
    ASSERT_EQ(object->QueryInterface(&client), S_OK);
    // The typed pointer holds its own reference, so the IUnknown from GetInterface is released at
    // once.
    object->Release();

    LONG clientState = 0;
    ASSERT_EQ(client->get_State(&clientState), S_OK);
    EXPECT_EQ(clientState, OCOM::ucClientStateSignedIn);

    OCOM::IContactManager* manager = nullptr;
    ASSERT_EQ(client->get_ContactManager(&manager), S_OK);
    OCOM::IContact* anna = nullptr;
    // The URI's case differs from the file's, so this lookup only succeeds if matching ignores
    // case.
    BSTR uri = SysAllocString(L"sip:Anna@example.com");
    ASSERT_EQ(manager->GetContactByUri(uri, &anna), S_OK);
    SysFreeString(uri);
    VARIANT v;
    ASSERT_EQ(anna->GetContactInformation(OCOM::ucDisplayName, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_STREQ(v.bstrVal, L"Anna Example");
    VariantClear(&v);
    // The phone entry comes back as a dispatch object, not as text; its IContactEndpoint display
    // name carries the number.
    ASSERT_EQ(anna->GetContactInformation(OCOM::ucMobilePhone, &v), S_OK);
    ASSERT_EQ(v.vt, VT_DISPATCH);
    OCOM::IContactEndpoint* endpoint = nullptr;
    ASSERT_EQ(v.pdispVal->QueryInterface(&endpoint), S_OK);
    BSTR number = nullptr;
    ASSERT_EQ(endpoint->get_DisplayName(&number), S_OK);
    EXPECT_STREQ(number, L"+1 (555) 010-2000");
    SysFreeString(number);
    endpoint->Release();
    VariantClear(&v);

    OCOM::IGroupCollection* groups = nullptr;
    ASSERT_EQ(manager->get_Groups(&groups), S_OK);
    LONG count = 0;
    groups->get_Count(&count);
    EXPECT_EQ(count, 1);
    groups->Release();

    OCOM::IContact* self = nullptr;
    ASSERT_EQ(manager->GetSelfContact(&self), S_OK);
    BSTR selfUri = nullptr;
    self->get_Uri(&selfUri);
    EXPECT_STREQ(selfUri, L"sip:me@example.com");
    SysFreeString(selfUri);

    // Releases the remaining interfaces in reverse order of acquisition, with office last; the
    // endpoint and groups were released earlier.
    for (IUnknown* u : std::initializer_list<IUnknown*>{self, anna, manager, client, office})
        u->Release();
    CoUninitialize();
}

} // namespace
