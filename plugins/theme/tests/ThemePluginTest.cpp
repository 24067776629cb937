// The branding plugin: its library as the runtime loads it (class id,
// factory, object count, exports, embedded images), the contract's answers,
// the name and images it gives a recording host, and the handler it starts at
// each client sign-in.
#include "OnThePhoneHandler.h"
#include "ScriptedBridge.h"
#include "ThemePlugin.h"

#include <FennicUnified/ServiceFactory.h>
#include <pellum/PluginModule.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DEFINE_GUID_CONSTANT(kThemeClass, "8CE84ABE-ADF3-4143-8AB2-50FF5538A442");
DEFINE_GUID_CONSTANT(kOtherClass, "8CE84ABE-ADF3-4143-8AB2-50FF5538A443");
DEFINE_GUID_CONSTANT(kOtherInterface, "309D16E0-4D98-4281-AE68-A46A4E57C80A");

// A host that records what the plugin asks of it.
class RecordingHost : public IPellumPluginHost {
public:
    STDMETHODIMP QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP fireLocalEvent(BSTR, LONG, LONG) override { return S_OK; }
    STDMETHODIMP_(void) log(int, const char*, int, const char*, const std::wstring&) override {}
    STDMETHODIMP_(bool) logEnabled(int) override { return false; }
    STDMETHODIMP_(int) newMenuCommandId() override { return 1; }
    STDMETHODIMP_(const wchar_t*) getApplicationName() override { return L"client"; }
    STDMETHODIMP setProductName(const wchar_t* name) override {
        calls.push_back(L"setProductName " + std::wstring(name));
        return S_OK;
    }
    STDMETHODIMP injectResource(HINSTANCE module, const wchar_t* imageName, unsigned id) override {
        calls.push_back(L"injectResource " + std::wstring(imageName) + L" " + std::to_wstring(id));
        modules.push_back(module);
        return S_OK;
    }
    STDMETHODIMP getResourceLocation(const wchar_t*, PellumResourceLocation*) override {
        return E_FAIL;
    }
    STDMETHODIMP_(LANGID) getLanguageId() override { return 1033; }
    STDMETHODIMP_(const wchar_t*) getLanguageResourceName() override { return L"QWILRES_EN"; }
    STDMETHODIMP getVersionInfo(PellumVersionInfo*, PellumVersionDate*) override { return E_FAIL; }
    STDMETHODIMP startCallsForSelection(std::shared_ptr<PellumSelectionContextStruct>,
                                        LONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP forwardListRequest(const wchar_t*, const wchar_t*,
                                    std::vector<std::wstring>) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP forwardRequest(const wchar_t*, const wchar_t*, const wchar_t*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP setLogDirectory(const wchar_t*, const wchar_t*) override { return S_OK; }

    std::vector<std::wstring> calls;
    std::vector<HINSTANCE> modules;
};

class FactoryProvider : public IPellumServiceProvider {
public:
    void* getService(BSTR name) override {
        asked.push_back(name ? name : L"");
        return FennicUnified::ServiceFactory::getInstance();
    }
    std::vector<std::wstring> asked;
};

// A plugin object of the objects library; its creator's reference is
// released at the end.
struct Plugin {
    ~Plugin() { plugin->Release(); }
    ThemePlugin* operator->() { return plugin; }
    ThemePlugin* plugin = new ThemePlugin;
};

TEST(ThemePlugin, GivesTheNameAndTheImagesInOrder) {
    RecordingHost host;
    FactoryProvider provider;
    Plugin plugin;
    EXPECT_EQ(plugin->initPlugin(&host, &provider), S_OK);
    std::vector<std::wstring> expected = {
        L"setProductName Ostwick",
        L"injectResource ApplicationLogoHorizontal 20095",
        L"injectResource ApplicationLogoVertical 20095",
        L"injectResource DockHubIcon 20096",
        L"injectResource MainIcon 111",
        L"injectResource ErrorIcon 113",
        L"injectResource StatusOfflineIcon 116",
        L"injectResource StatusDoNotDisturbIcon 116",
        L"injectResource StatusAwayIcon 116",
        L"injectResource StatusAvailableIcon 116",
        L"injectResource AutoUpgradeLogoIcon 20112",
        L"injectResource AutoUpgradeDoneIcon 20113",
        L"injectResource AutoUpgradeWarningIcon 20114",
        L"injectResource AutoUpgradeErrorIcon 20115",
        L"injectResource PellumIcon 20117",
        L"injectResource ToastLogoIcon 20116",
    };
    EXPECT_EQ(host.calls, expected);
    for (HINSTANCE module : host.modules)
        EXPECT_EQ(module, pellum::moduleHandle());
    EXPECT_EQ(provider.asked, (std::vector<std::wstring>{L"PellumServiceFactory"}));
}

TEST(ThemePlugin, AnswersTheContractWithoutAHost) {
    Plugin plugin;
    EXPECT_EQ(plugin->initPlugin(nullptr, nullptr), S_OK);
    EXPECT_EQ(plugin->startPlugin(), S_OK);
    EXPECT_EQ(plugin->destroy(0), S_OK);
    EXPECT_EQ(plugin->loggedOut(), S_OK);
    EXPECT_EQ(plugin->shutdownRequested(0), S_OK);
    EXPECT_EQ(plugin->logoutRequested(0), S_OK);
    EXPECT_EQ(plugin->reservedOperation(0), E_NOTIMPL);
    EXPECT_EQ(plugin->processLocalEvent(nullptr, 0, 0), S_OK);
    EXPECT_EQ(plugin->processLocalEventFurther(nullptr, 0, 0), S_OK);
    EXPECT_EQ(plugin->onApplicationStateChanged(0), S_OK);
    bool handled = true;
    auto context = std::make_shared<PellumSelectionContextStruct>();
    EXPECT_EQ(plugin->onDefaultActionRequested(0, context, &handled), S_OK);
    EXPECT_TRUE(handled);
    EXPECT_EQ(context.use_count(), 1);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(plugin->QueryInterface(kOtherInterface, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(ThemePlugin, EachClientSignInStartsTheHandlerAndBridgeObserversComeOnce) {
    TorviCoreUtils::WindowsMessageQueueHelper::initialize();
    ScriptedBridge& lync = ScriptedBridge::instance();
    lync.reset();
    RecordingHost host;
    FactoryProvider provider;
    std::shared_ptr<OnThePhoneHandler> handler;
    {
        Plugin plugin;
        plugin->initPlugin(&host, &provider);
        EXPECT_EQ(plugin->loggedIn(), S_OK);
        EXPECT_EQ(plugin->loggedOut(), S_OK);
        EXPECT_EQ(plugin->loggedIn(), S_OK);
        handler = plugin->handler();
    }
    EXPECT_EQ(lync.signInObservers(), 1u);
    EXPECT_EQ(lync.signOutObservers(), 1u);
    EXPECT_EQ(lync.selfPresenceObservers(), 1u);
    // The plugin is gone; the handler goes on with the bridge's reports.
    std::weak_ptr<OnThePhoneHandler> weak = handler;
    handler.reset();
    ASSERT_FALSE(weak.expired());
    lync.reportSelfPresence(LyncBridge::LyncPresenceStateEnum::BeRightBack);
    EXPECT_EQ(weak.lock()->getRememberedPresence(), LyncBridge::LyncPresenceStateEnum::BeRightBack);
    weak.lock()->dropBridgeObservers();
    EXPECT_TRUE(weak.expired());
}

// The library, loaded by its Windows name like the runtime loads it.
TEST(ThemePluginLibrary, ServesItsClassCountsItsObjectsAndCarriesItsImages) {
    HMODULE module = LoadLibraryW(L"ThemePlugin.dll");
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    auto registerServer =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
    ASSERT_NE(registerServer, nullptr);
    EXPECT_EQ(registerServer(), S_FALSE);

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(kOtherClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kThemeClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    IPellumPlugin* plugin = nullptr;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IPellumPlugin, reinterpret_cast<void**>(&plugin)),
        S_OK);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(plugin->initPlugin(nullptr, nullptr), S_OK);
    EXPECT_EQ(plugin->reservedOperation(0), E_NOTIMPL);
    plugin->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);

    EXPECT_NE(FindResourceW(module, L"QWILRES.XML", MAKEINTRESOURCEW(23)), nullptr);
    for (const wchar_t* picture :
         {L"OSTWICKLOGO.PNG", L"DOCKHUBICON.PNG", L"SOFTWARE_UPDATE.PNG",
          L"SOFTWARE_UPDATE_COMPLETED.PNG", L"SOFTWARE_UPDATE_ALERT.PNG",
          L"SOFTWARE_UPDATE_FAILED.PNG", L"BREVAN-LOGO-FLAT-14X14.PNG", L"35X40.PNG"})
        EXPECT_NE(FindResourceW(module, picture, L"QWILPIC"), nullptr) << std::wstring(picture);
    for (unsigned id : {111u, 113u, 116u}) {
        HICON icon = reinterpret_cast<HICON>(
            LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, 0));
        EXPECT_NE(icon, nullptr) << id;
        if (icon)
            DestroyIcon(icon);
    }
    FreeLibrary(module);
}

} // namespace
