// The click-to-call plugin library as the runtime loads it: its one class,
// the object count and the exports.
#include <pellum/IPellumPlugin.h>

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

namespace {

DEFINE_GUID_CONSTANT(kDialLinkClass, "3F7757B0-FD67-4696-96F1-DDC585E7E76A");
DEFINE_GUID_CONSTANT(kMainPluginClass, "C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0");

TEST(DialLinkModule, ServesItsOneClassAndCountsItsObjects) {
    HMODULE module = LoadLibraryW(L"DialLinkPlugin.dll");
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    auto registerServer =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    auto unregisterServer =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_TRUE(getClassObject && canUnloadNow && registerServer && unregisterServer);
    EXPECT_EQ(registerServer(), S_FALSE);
    EXPECT_EQ(unregisterServer(), S_FALSE);

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(kMainPluginClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(canUnloadNow(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kDialLinkClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(TRUE), E_NOTIMPL);
    IPellumPlugin* plugin = nullptr;
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IPellumPlugin,
                                      reinterpret_cast<void**>(&plugin)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IPellumPlugin, reinterpret_cast<void**>(&plugin)),
        S_OK);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    // Only IUnknown and IPellumPlugin.
    void* other = nullptr;
    EXPECT_EQ(plugin->QueryInterface(IID_IPellumShellMenuEvents, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Without a host or services every operation still answers.
    EXPECT_EQ(plugin->initPlugin(nullptr, nullptr), S_OK);
    EXPECT_EQ(plugin->loggedIn(), S_OK);
    EXPECT_EQ(plugin->loggedOut(), S_OK);
    EXPECT_EQ(plugin->destroy(0), S_OK);
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);
    FreeLibrary(module);
}

} // namespace
