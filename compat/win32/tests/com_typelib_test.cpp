// Type libraries from the generator: loading (file and embedded resource),
// the type information of a dual interface, registration for the user and
// for the machine, and IDispatch through CreateStdDispatch and DispInvoke.
#include <com_remote.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

bool keyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

const std::wstring kLibKey = L"Software\\Classes\\TypeLib\\{7D3A1E40-2B6C-4F1A-8E55-0C9B3D2A6F10}";
const std::wstring kThingKey =
    L"Software\\Classes\\Interface\\{7D3A1E42-2B6C-4F1A-8E55-0C9B3D2A6F10}";

ITypeLib* loadFile(REGKIND kind = REGKIND_NONE) {
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLibEx(wide(COM_REMOTE_TLB).c_str(), kind, &lib), S_OK);
    return lib;
}

TEST(TypeLib, DescribesTheDualInterface) {
    ITypeLib* lib = loadFile();
    ASSERT_NE(lib, nullptr);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_OstwickRemoteTest);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"OstwickRemoteTest");
    EXPECT_STREQ(doc, L"Remote COM test library");
    SysFreeString(name);
    SysFreeString(doc);

    ITypeInfo* info = nullptr;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, &info), TYPE_E_ELEMENTNOTFOUND);
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IRemoteThing, &info), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_EQ(ta->cFuncs, 7);
    info->ReleaseTypeAttr(ta);

    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info->GetFuncDesc(0, &fd), S_OK);
    EXPECT_EQ(fd->memid, 1);
    EXPECT_EQ(fd->invkind, INVOKE_FUNC);
    EXPECT_EQ(fd->cParams, 4);
    EXPECT_EQ(fd->oVft, static_cast<SHORT>(7 * sizeof(void*)));
    EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_BSTR);
    EXPECT_EQ(fd->lprgelemdescParam[3].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    ASSERT_EQ(fd->lprgelemdescParam[3].tdesc.vt, VT_PTR);
    EXPECT_EQ(fd->lprgelemdescParam[3].tdesc.lptdesc->vt, VT_VARIANT);
    info->ReleaseFuncDesc(fd);
    EXPECT_EQ(info->GetFuncDesc(7, &fd), TYPE_E_ELEMENTNOTFOUND);
    ASSERT_EQ(info->GetFuncDesc(3, &fd), S_OK);
    EXPECT_EQ(fd->invkind, INVOKE_PROPERTYGET);
    info->ReleaseFuncDesc(fd);

    ASSERT_EQ(info->GetDocumentation(1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"Echo");
    EXPECT_STREQ(doc, L"Answers the text reversed and the value as it came");
    SysFreeString(name);
    SysFreeString(doc);

    OLECHAR echo[] = L"echo", value[] = L"VALUE", nothing[] = L"Nothing";
    LPOLESTR names[] = {echo, value};
    MEMBERID ids[2] = {};
    ASSERT_EQ(info->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);
    names[0] = nothing;
    EXPECT_EQ(info->GetIDsOfNames(names, 1, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], MEMBERID_NIL);
    info->Release();
    lib->Release();
}

TEST(TypeLib, RefusesWhatIsNoTypeLibrary) {
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLibEx(L"/no/such/file.tlb", REGKIND_NONE, &lib), TYPE_E_CANTLOADLIBRARY);
    std::string bad = win32testing::machineRoot() + "/bad.tlb";
    std::ofstream(bad) << "OSTWICK-TYPELIB 1\nlibrary {nonsense} 1 0 0 X\nend\n";
    EXPECT_EQ(LoadTypeLibEx(wide(bad).c_str(), REGKIND_NONE, &lib), TYPE_E_INVDATAREAD);
    std::ofstream(bad) << "plain text";
    EXPECT_EQ(LoadTypeLibEx(wide(bad).c_str(), REGKIND_NONE, &lib), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(lib, nullptr);
}

TEST(TypeLib, RegisteredForTheUserAndForTheMachine) {
    ITypeLib* lib = loadFile();
    ASSERT_NE(lib, nullptr);
    ITypeLib* found = nullptr;
    EXPECT_EQ(LoadRegTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0x409, &found),
              TYPE_E_LIBNOTREGISTERED);

    std::wstring path = wide(COM_REMOTE_TLB);
    ASSERT_EQ(RegisterTypeLibForUser(lib, path.data(), nullptr), S_OK);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, kLibKey + L"\\1.0\\0\\win32"));
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, kThingKey + L"\\ProxyStubClsid32"));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kLibKey));
    // Any locale finds the neutral registration; a later minor version does not.
    ASSERT_EQ(LoadRegTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0x409, &found), S_OK);
    found->Release();
    EXPECT_EQ(LoadRegTypeLib(LIBID_OstwickRemoteTest, 1, 1, 0, &found), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(LoadRegTypeLib(LIBID_OstwickRemoteTest, 2, 0, 0, &found), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(UnRegisterTypeLibForUser(LIBID_OstwickRemoteTest, 1, 0, 0, SYS_WIN32), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, kLibKey));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, kThingKey));
    EXPECT_EQ(LoadRegTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0, &found), TYPE_E_LIBNOTREGISTERED);

    ASSERT_EQ(RegisterTypeLib(lib, path.c_str(), nullptr), S_OK);
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kLibKey + L"\\1.0"));
    ASSERT_EQ(LoadRegTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0, &found), S_OK);
    found->Release();
    ASSERT_EQ(UnRegisterTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0, SYS_WIN32), S_OK);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kLibKey));
    EXPECT_EQ(UnRegisterTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0, SYS_WIN32),
              TYPE_E_REGISTRYACCESS);
    lib->Release();
}

TEST(TypeLib, EmbeddedInTheProgramAndRegisteredByItsBareName) {
    std::string program = win32testing::programFolder() + "/com_typelib_test";
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLibEx(L"COM_TYPELIB_TEST", REGKIND_DEFAULT, &lib), S_OK);
    ITypeInfo* info = nullptr;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(CLSID_RemoteThing, &info), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_COCLASS);
    info->ReleaseTypeAttr(ta);
    info->Release();
    lib->Release();
    ITypeLib* found = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0, &found), S_OK);
    found->Release();
    UnRegisterTypeLib(LIBID_OstwickRemoteTest, 1, 0, 0, SYS_WIN32);
    EXPECT_EQ(LoadTypeLibEx(wide(program + "\\2").c_str(), REGKIND_NONE, &lib),
              TYPE_E_CANTLOADLIBRARY); // no resource 2
}

// The library is the program's resource TYPELIB 1, as the resource calls
// see it: the bytes of the generated file.
TEST(TypeLib, EmbeddedAsTheProgramsTypeLibResource) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), L"TYPELIB");
    ASSERT_NE(found, nullptr);
    HGLOBAL data = LoadResource(nullptr, found);
    ASSERT_NE(data, nullptr);
    std::string embedded(static_cast<const char*>(LockResource(data)),
                         SizeofResource(nullptr, found));
    std::ifstream file(COM_REMOTE_TLB, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(embedded, expected);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(2), L"TYPELIB"), nullptr);
}

class Sink final : public IRemoteSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == IID_IRemoteSink ? this : nullptr;
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Notify(BSTR text, LONG* threadId) override {
        heard = text;
        *threadId = 99;
        return S_OK;
    }
    ULONG refs = 0;
    std::wstring heard;
};

// A plain implementation whose IDispatch is the standard one.
class Thing final : public IRemoteThing {
public:
    explicit Thing(ITypeInfo* info) {
        EXPECT_EQ(CreateStdDispatch(this, static_cast<IRemoteThing*>(this), info, &dispatch), S_OK);
    }
    ~Thing() { dispatch->Release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IDispatch)
            return dispatch->QueryInterface(riid, ppv);
        *ppv = riid == IID_IUnknown || riid == IID_IRemoteThing ? this : nullptr;
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Echo(BSTR text, VARIANT value, BSTR* back,
                                   VARIANT* valueBack) override {
        std::wstring s(text, SysStringLen(text));
        *back = SysAllocString(std::wstring(s.rbegin(), s.rend()).c_str());
        return VariantCopy(valueBack, &value);
    }
    HRESULT STDMETHODCALLTYPE ServerInfo(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CallBack(IRemoteSink* sink, BSTR text, LONG* thread) override {
        return sink->Notify(text, thread);
    }
    HRESULT STDMETHODCALLTYPE get_LiveObjects(LONG* count) override {
        *count = 5;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fail(LONG code) override { return code; }
    HRESULT STDMETHODCALLTYPE Sibling(IRemoteThing** other) override {
        *other = this;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Sum(LONG a, double b, VARIANT_BOOL negate, double* total) override {
        *total = (a + b) * (negate ? -1 : 1);
        return S_OK;
    }
    IUnknown* dispatch = nullptr;
    ULONG refs = 1;
};

DISPID idOf(IDispatch* d, const wchar_t* name) {
    std::wstring n = name;
    LPOLESTR names[] = {n.data()};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << n.c_str();
    return id;
}

TEST(TypeLib, StandardDispatchInvokesThroughTheTypeInformation) {
    ITypeLib* lib = loadFile();
    ASSERT_NE(lib, nullptr);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IRemoteThing, &info), S_OK);
    {
        Thing thing(info);
        IDispatch* d = nullptr;
        ASSERT_EQ(thing.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
        EXPECT_EQ(thing.refs, 2u); // the aggregated dispatch counts on its outer object
        UINT count = 0;
        EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 1u);

        // Arguments in reverse order, coerced to the parameters' types.
        VARIANT args[3];
        args[2].vt = VT_I2;
        args[2].iVal = 3;
        args[1].vt = VT_R8;
        args[1].dblVal = 0.25;
        args[0].vt = VT_BOOL;
        args[0].boolVal = VARIANT_TRUE;
        DISPPARAMS params{args, nullptr, 3, 0};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(d->Invoke(idOf(d, L"Sum"), IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                            nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(result.vt, VT_R8);
        EXPECT_EQ(result.dblVal, -3.25);

        // An [out] argument by reference, the [retval] as the result.
        BSTR back = nullptr;
        VARIANT echo[3];
        echo[2].vt = VT_BSTR;
        echo[2].bstrVal = SysAllocString(L"abc");
        echo[1].vt = VT_I4;
        echo[1].lVal = 12;
        echo[0].vt = VT_BYREF | VT_BSTR;
        echo[0].pbstrVal = &back;
        params = DISPPARAMS{echo, nullptr, 3, 0};
        ASSERT_EQ(d->Invoke(idOf(d, L"Echo"), IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                            nullptr, nullptr),
                  S_OK);
        EXPECT_STREQ(back, L"cba");
        EXPECT_EQ(result.vt, VT_I4);
        EXPECT_EQ(result.lVal, 12);
        SysFreeString(back);

        // A property, an interface argument, a failing method.
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        ASSERT_EQ(d->Invoke(idOf(d, L"LiveObjects"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                            &result, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(result.lVal, 5);
        Sink sink;
        VARIANT call[2];
        call[1].vt = VT_UNKNOWN;
        call[1].punkVal = &sink;
        call[0].vt = VT_BSTR;
        call[0].bstrVal = echo[2].bstrVal;
        params = DISPPARAMS{call, nullptr, 2, 0};
        ASSERT_EQ(d->Invoke(idOf(d, L"CallBack"), IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                            nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(sink.heard, L"abc");
        EXPECT_EQ(result.lVal, 99);
        EXPECT_EQ(sink.refs, 0u);
        VARIANT code;
        code.vt = VT_I4;
        code.lVal = static_cast<LONG>(0x80045555);
        params = DISPPARAMS{&code, nullptr, 1, 0};
        EXCEPINFO failure{};
        EXPECT_EQ(d->Invoke(idOf(d, L"Fail"), IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                            &failure, nullptr),
                  DISP_E_EXCEPTION);
        EXPECT_EQ(failure.scode, static_cast<SCODE>(0x80045555));

        // Refusals: count, type, member.
        UINT bad = 99;
        EXPECT_EQ(
            d->Invoke(idOf(d, L"Sum"), IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, &bad),
            DISP_E_BADPARAMCOUNT);
        params = DISPPARAMS{echo + 2, nullptr, 1, 0}; // a BSTR where a LONG goes
        EXPECT_EQ(d->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &bad),
                  DISP_E_TYPEMISMATCH);
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(d->Invoke(42, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);
        EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);
        SysFreeString(echo[2].bstrVal);
        d->Release();
    }
    info->Release();
    lib->Release();
}

} // namespace
