// Type libraries from the generator: loading (file and embedded resource),
// the type information of a dual interface, registration for the user and
// for the machine, IDispatch through CreateStdDispatch and DispInvoke (its
// arguments coerced with VariantChangeType, a failing member as an
// exception) and VariantChangeType itself.
#include <com_remote.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// A VARIANT argument for the tables below.
struct Arg {
    VARTYPE vt = VT_EMPTY;
    double number = 0;        // numbers and VT_BOOL (0 or not)
    const wchar_t* text = L""; // VT_BSTR
};

Arg num(VARTYPE vt, double n) {
    return Arg{vt, n, L""};
}
Arg text(const wchar_t* t) {
    return Arg{VT_BSTR, 0, t};
}

VARIANT variantOf(const Arg& a) {
    VARIANT v;
    VariantInit(&v);
    v.vt = a.vt;
    switch (a.vt) {
    case VT_BSTR:
        v.bstrVal = SysAllocString(a.text);
        break;
    case VT_BOOL:
        v.boolVal = a.number ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_I2:
        v.iVal = SHORT(a.number);
        break;
    case VT_I4:
        v.lVal = LONG(a.number);
        break;
    case VT_UI1:
        v.bVal = BYTE(a.number);
        break;
    case VT_I8:
        v.llVal = LONGLONG(a.number);
        break;
    case VT_R4:
        v.fltVal = float(a.number);
        break;
    case VT_R8:
        v.dblVal = a.number;
        break;
    default:
        break;
    }
    return v;
}

// Calls through IDispatch with the arguments in the order written (they
// travel in reverse); the result and the bad argument's index in *bad.
HRESULT invoke(IDispatch* d, DISPID id, std::vector<Arg> args, VARIANT* result, UINT* bad,
               EXCEPINFO* info = nullptr) {
    std::vector<VARIANT> values;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        values.push_back(variantOf(*it));
    DISPPARAMS params{values.data(), nullptr, UINT(values.size()), 0};
    HRESULT hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, info, bad);
    for (VARIANT& v : values)
        VariantClear(&v);
    return hr;
}

class TypeLibDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = loadFile();
        ASSERT_NE(lib_, nullptr);
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_IRemoteThing, &info_), S_OK);
        thing_ = new Thing(info_);
        ASSERT_EQ(thing_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch_)),
                  S_OK);
    }
    void TearDown() override {
        if (dispatch_)
            dispatch_->Release();
        delete thing_;
        if (info_)
            info_->Release();
        if (lib_)
            lib_->Release();
    }
    ITypeLib* lib_ = nullptr;
    ITypeInfo* info_ = nullptr;
    Thing* thing_ = nullptr;
    IDispatch* dispatch_ = nullptr;
};

// Sum(LONG a, double b, VARIANT_BOOL negate) = (a + b) * (negate ? -1 : 1).
TEST_F(TypeLibDispatch, ArgumentsAreCoercedToTheParametersTypesAsVariantChangeTypeDoes) {
    const DISPID sum = idOf(dispatch_, L"Sum");
    const struct {
        const char* what;
        std::vector<Arg> args;
        HRESULT hr;
        double total; // when S_OK
        UINT bad;     // the argument refused (index in reverse order) otherwise
    } cases[] = {
        {"text for the integer", {text(L"7"), num(VT_R8, 0.5), num(VT_BOOL, 0)}, S_OK, 7.5, 0},
        {"text with blanks and a sign", {text(L" -7 "), num(VT_R8, 0), num(VT_BOOL, 0)}, S_OK, -7, 0},
        {"groups of digits, hex", {text(L"1,000"), text(L"&H10"), num(VT_BOOL, 0)}, S_OK, 1016, 0},
        {"a fraction and an exponent as text", {text(L"2"), text(L"2.5e-1"), num(VT_BOOL, 0)},
         S_OK, 2.25, 0},
        {"half rounds to even: 2.5", {num(VT_R8, 2.5), num(VT_I4, 0), num(VT_BOOL, 0)}, S_OK, 2, 0},
        {"half rounds to even: 3.5", {num(VT_R4, 3.5), num(VT_I4, 0), num(VT_BOOL, 0)}, S_OK, 4, 0},
        {"other integer widths", {num(VT_UI1, 200), num(VT_I8, 5), num(VT_BOOL, 0)}, S_OK, 205, 0},
        {"\"True\" for the flag", {num(VT_I2, 1), num(VT_R8, 0), text(L"true")}, S_OK, -1, 0},
        {"a number for the flag", {num(VT_I2, 1), num(VT_R8, 0), num(VT_I4, 5)}, S_OK, -1, 0},
        {"text \"0\" for the flag", {num(VT_I2, 1), num(VT_R8, 0), text(L"0")}, S_OK, 1, 0},
        {"a flag for the integer", {num(VT_BOOL, 1), num(VT_R8, 0), num(VT_BOOL, 0)}, S_OK, -1, 0},
        {"nothing as zero", {Arg{}, Arg{}, Arg{}}, S_OK, 0, 0},
        {"text that is no number", {text(L"abc"), num(VT_R8, 0), num(VT_BOOL, 0)},
         DISP_E_TYPEMISMATCH, 0, 2},
        {"an empty text", {num(VT_I4, 1), text(L""), num(VT_BOOL, 0)}, DISP_E_TYPEMISMATCH, 0, 1},
        {"text that is no flag", {num(VT_I4, 1), num(VT_R8, 0), text(L"yes")}, DISP_E_TYPEMISMATCH,
         0, 0},
        {"too large for a LONG", {num(VT_R8, 3e9), num(VT_R8, 0), num(VT_BOOL, 0)},
         DISP_E_OVERFLOW, 0, 2},
        {"text too large for a LONG", {text(L"2147483648"), num(VT_R8, 0), num(VT_BOOL, 0)},
         DISP_E_OVERFLOW, 0, 2},
        {"a null", {Arg{VT_NULL}, num(VT_R8, 0), num(VT_BOOL, 0)}, DISP_E_TYPEMISMATCH, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT result;
        VariantInit(&result);
        UINT bad = 99;
        EXPECT_EQ(invoke(dispatch_, sum, c.args, &result, &bad), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(result.vt, VT_R8);
            EXPECT_EQ(result.dblVal, c.total);
        } else {
            EXPECT_EQ(bad, c.bad);
        }
        VariantClear(&result);
    }

    // By reference, as the value it points to.
    SHORT three = 3;
    VARIANT args[3];
    args[2].vt = VT_BYREF | VT_I2;
    args[2].piVal = &three;
    args[1].vt = VT_R8;
    args[1].dblVal = 0.5;
    args[0].vt = VT_BOOL;
    args[0].boolVal = VARIANT_FALSE;
    DISPPARAMS params{args, nullptr, 3, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(dispatch_->Invoke(sum, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                                nullptr),
              S_OK);
    EXPECT_EQ(result.dblVal, 3.5);
}

// Echo(BSTR text, VARIANT value, [out] BSTR* back) answers the text reversed.
TEST_F(TypeLibDispatch, NumbersAndFlagsBecomeTextForATextParameter) {
    const DISPID echo = idOf(dispatch_, L"Echo");
    const struct {
        Arg given;
        std::wstring reversed;
    } cases[] = {
        {num(VT_I4, 12), L"21"},
        {num(VT_I2, -5), L"5-"},
        {num(VT_R8, 0.25), L"52.0"},
        {Arg{}, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reversed));
        BSTR back = nullptr;
        VARIANT args[3];
        args[2] = variantOf(c.given);
        VariantInit(&args[1]);
        args[0].vt = VT_BYREF | VT_BSTR;
        args[0].pbstrVal = &back;
        DISPPARAMS params{args, nullptr, 3, 0};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(dispatch_->Invoke(echo, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                                    nullptr),
                  S_OK);
        EXPECT_EQ(std::wstring(back ? back : L"", SysStringLen(back)), c.reversed);
        SysFreeString(back);
        VariantClear(&args[2]);
    }
}

// Fail(LONG code) returns its code.
TEST_F(TypeLibDispatch, AMemberThatFailsGivesAnExceptionCarryingItsResult) {
    const DISPID fail = idOf(dispatch_, L"Fail");
    for (HRESULT code : {E_FAIL, E_ACCESSDENIED, static_cast<HRESULT>(0x80045555),
                         static_cast<HRESULT>(0x80070426)}) {
        SCOPED_TRACE(code);
        EXCEPINFO info;
        std::memset(&info, 0xcc, sizeof info); // whatever the caller left there
        VARIANT result;
        VariantInit(&result);
        UINT bad = 0;
        EXPECT_EQ(invoke(dispatch_, fail, {num(VT_I4, double(code))}, &result, &bad, &info),
                  DISP_E_EXCEPTION);
        EXPECT_EQ(info.scode, code);
        EXPECT_EQ(info.wCode, 0);
        EXPECT_EQ(info.bstrSource, nullptr);
        EXPECT_EQ(info.bstrDescription, nullptr);
        EXPECT_EQ(info.pfnDeferredFillIn, nullptr);
        // Without a record to fill, the same answer.
        EXPECT_EQ(invoke(dispatch_, fail, {num(VT_I4, double(code))}, &result, &bad),
                  DISP_E_EXCEPTION);
    }
    VARIANT result;
    VariantInit(&result);
    UINT bad = 0;
    EXPECT_EQ(invoke(dispatch_, fail, {num(VT_I4, 0)}, &result, &bad), S_OK);
}

TEST(VariantChangeType, ConvertsInPlaceAndLeavesTheDestinationOnFailure) {
    VARIANT v = variantOf(text(L" 42 "));
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 42);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_STREQ(v.bstrVal, L"42");
    VARIANT out = variantOf(num(VT_I2, 9));
    EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_UI1), S_OK);
    EXPECT_EQ(out.vt, VT_UI1);
    EXPECT_EQ(out.bVal, 42);
    VariantClear(&v);

    VARIANT flag = variantOf(num(VT_BOOL, 1));
    ASSERT_EQ(VariantChangeType(&out, &flag, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_STREQ(out.bstrVal, L"True");
    ASSERT_EQ(VariantChangeType(&out, &flag, 0, VT_BSTR), S_OK);
    EXPECT_STREQ(out.bstrVal, L"-1");
    VARIANT large = variantOf(num(VT_I4, 300));
    EXPECT_EQ(VariantChangeType(&out, &large, 0, VT_UI1), DISP_E_OVERFLOW);
    EXPECT_EQ(out.vt, VT_BSTR) << "left as it was";
    EXPECT_STREQ(out.bstrVal, L"-1");
    EXPECT_EQ(VariantChangeType(&out, &flag, 0, VARTYPE(99)), DISP_E_BADVARTYPE);
    VariantClear(&out);

    // An object through its value; its interfaces through QueryInterface.
    ITypeLib* lib = loadFile();
    ASSERT_NE(lib, nullptr);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IRemoteThing, &info), S_OK);
    {
        Thing thing(info);
        VARIANT object;
        VariantInit(&object);
        object.vt = VT_UNKNOWN;
        object.punkVal = static_cast<IRemoteThing*>(&thing);
        ASSERT_EQ(VariantChangeType(&out, &object, 0, VT_DISPATCH), S_OK);
        EXPECT_EQ(out.vt, VT_DISPATCH);
        EXPECT_NE(out.pdispVal, nullptr);
        // Its type has no value (DISPID_VALUE): no number to be had.
        VARIANT number;
        VariantInit(&number);
        EXPECT_EQ(VariantChangeType(&number, &out, 0, VT_I4), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(VariantChangeType(&number, &out, VARIANT_NOVALUEPROP, VT_I4),
                  DISP_E_TYPEMISMATCH);
        VariantClear(&out);
        EXPECT_EQ(thing.refs, 1u);
    }
    info->Release();
    lib->Release();
}

} // namespace
