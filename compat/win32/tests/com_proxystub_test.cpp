// Interfaces whose proxy/stub class a module carries: processes that have no
// marshaler of IAdder take it, on both sides of a call between them, from
// the class that Interface\{iid}\ProxyStubClsid32 names.
#include <proxystub_adder.h>

#include <objbase.h>
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

HRESULT callModule(const char* name) {
    static HMODULE module = LoadLibraryW(wide(PROXYSTUB_MODULE).c_str());
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
    return entry ? entry() : E_FAIL;
}

// Offers the module's Adder class to other processes until told to stop.
WIN32_TEST_CHILD(adderServer) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IClassFactory* factory = nullptr;
    if (FAILED(CoGetClassObject(CLSID_Adder, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory))))
        return 99;
    const int code = win32testing::offerUntilStopped(CLSID_Adder, factory, args);
    factory->Release();
    CoUninitialize();
    return code;
}

TEST(ProxyStubClasses, AnInterfaceTravelsThroughTheClassTheRegistryNames) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const std::wstring proxyStubKey =
        L"Interface\\{3C81B0E1-6D2F-4A57-9E14-70B5A2C8D310}\\ProxyStubClsid32";
    const struct {
        const char* name;
        const wchar_t* proxyStubClsid; // null: no such key
        bool travels;
    } cases[] = {
        {"no proxy/stub class", nullptr, false},
        {"a class that is not a proxy/stub class", L"{3C81B0E2-6D2F-4A57-9E14-70B5A2C8D310}",
         false},
        // Last: once found, the class is kept for the process.
        {"the module's proxy/stub class", L"{3C81B0E1-6D2F-4A57-9E14-70B5A2C8D310}", true},
    };
    ASSERT_EQ(callModule("DllRegisterServer"), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.proxyStubClsid) {
            const std::wstring value = c.proxyStubClsid;
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, proxyStubKey.c_str(), 0, nullptr, 0,
                                      KEY_WRITE, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        } else {
            RegDeleteTreeW(HKEY_CLASSES_ROOT, proxyStubKey.c_str());
        }
        win32testing::OfferingChild server("adderServer");
        EXPECT_TRUE(server.offering());
        IAdder* adder = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_Adder, nullptr, CLSCTX_LOCAL_SERVER, IID_IAdder,
                                      reinterpret_cast<void**>(&adder));
        EXPECT_EQ(SUCCEEDED(hr), c.travels) << std::hex << hr;
        if (adder) {
            LONG sum = 0;
            EXPECT_EQ(adder->Add(2, 40, &sum), S_OK);
            EXPECT_EQ(sum, 42);
            adder->Release();
        }
        EXPECT_EQ(server.stop(), 0);
    }
    EXPECT_EQ(callModule("DllUnregisterServer"), S_OK);
    CoUninitialize();
}

} // namespace
