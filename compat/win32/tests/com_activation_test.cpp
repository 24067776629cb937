// Activation through the registry: a real shared library found by CLSID
// and by ProgID, as Windows finds in-process servers.
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr CLSID kClass = win32::com_detail::parseGuid("5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C10");
constexpr CLSID kOther = win32::com_detail::parseGuid("5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C11");
const wchar_t* const kClassKey =
    L"Software\\Classes\\CLSID\\{5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C10}";

std::wstring wide(const char* s) {
    return std::wstring(s, s + std::char_traits<char>::length(s));
}

void setText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

LONG liveObjects(IDispatch* d) {
    VARIANT result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              S_OK);
    return result.lVal;
}

class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes");
    }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(Activation, InProcessServerByClsidAndProgId) {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p),
              REGDB_E_CLASSNOTREG);

    setText(HKEY_CURRENT_USER, std::wstring(kClassKey) + L"\\InprocServer32", nullptr,
            wide(COM_TEST_SERVER_PATH));
    setText(HKEY_CURRENT_USER, L"Software\\Classes\\Ostwick.TestThing", nullptr, L"Test thing");
    setText(HKEY_CURRENT_USER, L"Software\\Classes\\Ostwick.TestThing\\CLSID", nullptr,
            L"{5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C10}");

    IDispatch* first = nullptr;
    ASSERT_EQ(
        CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, (void**)&first),
        S_OK);
    EXPECT_EQ(liveObjects(first), 1);

    CLSID byName{};
    ASSERT_EQ(CLSIDFromProgID(L"Ostwick.TestThing", &byName), S_OK);
    EXPECT_EQ(byName, kClass);
    ASSERT_EQ(CLSIDFromString(L"ostwick.testthing", &byName), S_OK); // names ignore case
    EXPECT_EQ(byName, kClass);
    EXPECT_EQ(CLSIDFromProgID(L"Ostwick.NoSuchThing", &byName), CO_E_CLASSSTRING);

    // The second object comes from the same loaded library.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(kClass, CLSCTX_ALL, nullptr, IID_IClassFactory, (void**)&factory),
              S_OK);
    IDispatch* second = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, (void**)&second), S_OK);
    factory->Release();
    EXPECT_EQ(liveObjects(first), 2);
    second->Release();
    EXPECT_EQ(liveObjects(first), 1);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IConnectionPoint, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    // A local-server request is served by the in-process server too.
    ASSERT_EQ(
        CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, (void**)&second),
        S_OK);
    second->Release();
    first->Release();
}

TEST_F(Activation, BrokenRegistrationsFailAsOnWindows) {
    // A library that does not exist, and one without DllGetClassObject.
    setText(HKEY_CURRENT_USER, std::wstring(kClassKey) + L"\\InprocServer32", nullptr,
            L"/nonexistent/libNothing.so");
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    setText(HKEY_CURRENT_USER, std::wstring(kClassKey) + L"\\InprocServer32", nullptr,
            wide(COM_NOT_A_SERVER_PATH));
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p),
              CO_E_ERRORINDLL);

    // The server answers for its own class only.
    setText(HKEY_CURRENT_USER,
            L"Software\\Classes\\CLSID\\{5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C11}\\InprocServer32",
            nullptr, wide(COM_TEST_SERVER_PATH));
    EXPECT_EQ(CoCreateInstance(kOther, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p),
              CLASS_E_CLASSNOTAVAILABLE);

    // Out-of-process servers are not started here.
    setText(HKEY_CURRENT_USER,
            L"Software\\Classes\\CLSID\\{5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C12}\\LocalServer32",
            nullptr, L"/usr/bin/true -Embedding");
    EXPECT_EQ(CoCreateInstance(win32::com_detail::parseGuid("5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C12"),
                               nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p),
              CO_E_SERVER_EXEC_FAILURE);
}

} // namespace
