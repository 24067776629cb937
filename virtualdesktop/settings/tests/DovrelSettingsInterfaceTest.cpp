// The generated IDovrelSettings: identifiers, vtable slots and DISPIDs as
// both sides of the contract rely on them, the type library the agent
// embeds (TYPELIB 1, language 1033) and a client module without one.
#include <DovrelSettings.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The vtable position of a virtual member function (Itanium C++ ABI: the
// pointer holds 1 + the byte offset of its vtable entry).
template <class M> size_t slotOf(M member) {
    // The two words mirror a member-function pointer's pointer and this-adjustment. For a virtual
    // member on a 64-bit target, slot 7 sits at byte offset 56, so the pointer holds 57 and (57 -
    // 1) / 8 gives back 7.
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    // Any other member-pointer representation fails to compile here rather than yielding a wrong
    // slot.
    static_assert(sizeof(raw) == sizeof(member));
    std::memcpy(&raw, &member, sizeof raw);
    return (raw.ptr - 1) / sizeof(void*);
}

// Copies each byte into one wide character, which keeps ASCII paths unchanged.
std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

const std::string kProgram = "dovrelsettings_interface_test";

struct Method {
    const wchar_t* name;
    size_t slot;
    DISPID dispid;
    std::vector<VARTYPE> params;
};

// IUnknown's three entries and IDispatch's four fill slots 0 to 6, so the interface's own methods
// start at 7. DISPIDs run from 1 in the same order, and each parameter list is in declaration
// order.
const Method kMethods[] = {
    {L"SetUCClientIsPreferredHead", 7, 1, {VT_INT}},
    {L"SetEMCredentials", 8, 2, {VT_BSTR, VT_BSTR, VT_BSTR}},
    {L"ChangeLocale", 9, 3, {VT_UI2}},
    {L"onUserAuthenticationStatusChanged", 10, 4, {VT_BSTR, VT_BSTR}},
    {L"TriggerDovrelSettingsLeftContextMenu", 11, 5, {VT_UI4}},
};

TEST(DovrelSettingsInterface, IdentifiersAndSlotsAreTheContracts) {
    // A braced GUID string is 38 characters, so 40 leaves room for the terminator.
    OLECHAR text[40];
    StringFromGUID2(CLSID_DovrelSettings, text, 40);
    EXPECT_STREQ(text, L"{FCF9AA41-8CC3-4591-ABA8-D78673144F64}");
    StringFromGUID2(IID_IDovrelSettings, text, 40);
    EXPECT_STREQ(text, L"{FCF9AA40-8CC3-4591-ABA8-D78673144F64}");
    StringFromGUID2(LIBID_DovrelSettings, text, 40);
    EXPECT_STREQ(text, L"{FCF9AA42-8CC3-4591-ABA8-D78673144F64}");

    // Listed in the order of kMethods, so that index i in both arrays names the same method.
    const size_t slots[] = {
        slotOf(&IDovrelSettings::SetUCClientIsPreferredHead),
        slotOf(&IDovrelSettings::SetEMCredentials),
        slotOf(&IDovrelSettings::ChangeLocale),
        slotOf(&IDovrelSettings::onUserAuthenticationStatusChanged),
        slotOf(&IDovrelSettings::TriggerDovrelSettingsLeftContextMenu),
    };
    for (size_t i = 0; i < std::size(kMethods); ++i)
        EXPECT_EQ(slots[i], kMethods[i].slot) << i;
    // Invoke at slot 6 anchors the count that puts the first interface method at 7.
    EXPECT_EQ(slotOf(&IDispatch::Invoke), 6u);
}

TEST(DovrelSettingsInterface, TheEmbeddedTypeLibraryDescribesTheSameMethods) {
    // A null module searches the test executable. The library must exist in language 1033, and the
    // next check requires that no neutral-language copy exists.
    HRSRC english = FindResourceExW(nullptr, L"TYPELIB", MAKEINTRESOURCEW(1), 1033);
    EXPECT_NE(english, nullptr);
    EXPECT_EQ(FindResourceExW(nullptr, L"TYPELIB", MAKEINTRESOURCEW(1), 0), nullptr);

    ITypeLib* lib = nullptr;
    // The trailing "\\1" selects TYPELIB resource 1 inside the executable. REGKIND_NONE loads the
    // library without registering it.
    ASSERT_EQ(LoadTypeLibEx(wide(win32testing::programFolder() + "/" + kProgram + "\\1").c_str(),
                            REGKIND_NONE, &lib),
              S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_DovrelSettings);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the library's own name and doc string rather than those of a type.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"DovrelSettings");
    EXPECT_STREQ(doc, L"DovrelSettings Type Library");
    SysFreeString(name);
    SysFreeString(doc);

    ITypeInfo* coclass = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_DovrelSettings, &coclass), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_COCLASS);
    coclass->ReleaseTypeAttr(ta);
    coclass->Release();

    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IDovrelSettings, &info), S_OK);
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    // Dual means callers can reach each method through either the vtable or Invoke, so both
    // numberings below must agree.
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_EQ(ta->cFuncs, 5);
    info->ReleaseTypeAttr(ta);
    for (UINT i = 0; i < std::size(kMethods); ++i) {
        const Method& m = kMethods[i];
        SCOPED_TRACE(testing::Message() << "method " << i);
        OLECHAR* names[] = {const_cast<OLECHAR*>(m.name)};
        MEMBERID id = MEMBERID_NIL;
        ASSERT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
        EXPECT_EQ(id, m.dispid);
        FUNCDESC* fd = nullptr;
        // Function index i assumes the type library lists the methods in the same order as
        // kMethods.
        ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
        EXPECT_EQ(fd->memid, m.dispid);
        // oVft is a byte offset, so slot 7 on a 64-bit target must read 56.
        EXPECT_EQ(fd->oVft, static_cast<SHORT>(m.slot * sizeof(void*)));
        ASSERT_EQ(static_cast<size_t>(fd->cParams), m.params.size());
        for (size_t p = 0; p < m.params.size(); ++p) {
            EXPECT_EQ(fd->lprgelemdescParam[p].tdesc.vt, m.params[p]);
            // Every parameter must be input-only.
            EXPECT_EQ(fd->lprgelemdescParam[p].paramdesc.wParamFlags, PARAMFLAG_FIN);
        }
        info->ReleaseFuncDesc(fd);
    }
    info->Release();
    lib->Release();
}

TEST(DovrelSettingsInterface, AClientModuleCarriesNoTypeLibraryOfItsOwn) {
    std::string probe = win32testing::programFolder() + "/libdovrelsettings_client_probe.so";
    // Loading as a data file makes the module's resources readable without running any of its
    // code.
    HMODULE module = LoadLibraryExW(wide(probe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
    FreeLibrary(module);
}

} // namespace
