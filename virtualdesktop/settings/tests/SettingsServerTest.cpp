// The settings COM server in the test's own process: the server's life with
// objects and locks, the class object's and the object's answers, IDispatch
// over the type information, the five methods against the settings stream
// (S_OK for credentials only when stored and sent), and the registration
// for the user.
#include "SettingsServer.h"

#include "ConfigStore.h"
#include "LocalizedStrings.h"
#include "Tray.h"

#include "SettingsTestSupport.h"

#include <LogCapture.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <functional>
#include <thread>
#include <vector>

using settingstest::FakeStream;
using settingstest::pointLocalServerNowhere;

namespace {

constexpr DWORD kWaitMs = 30000;

// The server thread of the start-up: init, then run; `ready` is set once
// init returned (the class object is offered from then on).
DWORD WINAPI serverThread(LPVOID ready) {
    const bool started = initDovrelSettingsCOMServer();
    SetEvent(static_cast<HANDLE>(ready));
    if (started)
        runDovrelSettingsCOMServer();
    return started ? 0 : 1;
}

class SettingsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent runs as the user, who may not write the machine's
        // classes: its registration lands in the user's.
        CompatWin32_SetMachineSetting("hklm.writable", "false");
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_TRUE(registerDovrelSettingsCOMServer());
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(WaitForSingleObject(server_, kWaitMs), WAIT_OBJECT_0);
            CloseHandle(server_);
        }
        unregisterDovrelSettingsCOMServer();
        CoUninitialize();
        CompatWin32_SetMachineSetting("hklm.writable", "true");
    }

    // Starts the server on a thread of its own, as the start-up does.
    void startServer() {
        pointLocalServerNowhere();
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        server_ = CreateThread(nullptr, 0, serverThread, ready, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(ready, kWaitMs), WAIT_OBJECT_0);
        CloseHandle(ready);
        ASSERT_EQ(CoGetClassObject(CLSID_DovrelSettings, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory_)),
                  S_OK);
    }
    bool serverEnded(DWORD waitMs) { return WaitForSingleObject(server_, waitMs) == WAIT_OBJECT_0; }

    IDovrelSettings* create() {
        IDovrelSettings* settings = nullptr;
        EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IDovrelSettings,
                                           reinterpret_cast<void**>(&settings)),
                  S_OK);
        return settings;
    }

    HANDLE server_ = nullptr;
    IClassFactory* factory_ = nullptr;
    vdtest::LogCapture log_{"dovrel_settings"};
};

TEST_F(SettingsServerTest, TheServerEndsWithItsLastObjectOrLock) {
    startServer();
    // Locked: the last object's release does not end the server; the unlock does.
    EXPECT_EQ(factory_->LockServer(TRUE), S_OK);
    IDovrelSettings* settings = create();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->Release(), 0u);
    EXPECT_FALSE(serverEnded(0));
    EXPECT_EQ(factory_->LockServer(FALSE), S_OK);
    EXPECT_TRUE(serverEnded(kWaitMs));
    factory_->Release();

    // Started again: an object alone holds it; a second set of the event
    // (the unlock after the last object) is harmless.
    CloseHandle(server_);
    startServer();
    settings = create();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(factory_->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory_->LockServer(FALSE), S_OK);
    EXPECT_FALSE(serverEnded(0));
    settings->Release();
    EXPECT_TRUE(serverEnded(kWaitMs));
    factory_->Release();
}

TEST_F(SettingsServerTest, TheClassObjectAndTheObjectAnswer) {
    startServer();
    IUnknown* outer = reinterpret_cast<IUnknown*>(factory_);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory_->CreateInstance(outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory_->QueryInterface(IID_IDispatch, &object), E_NOINTERFACE);
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);

    IDovrelSettings* settings = create();
    ASSERT_NE(settings, nullptr);
    IDispatch* dispatch = nullptr;
    EXPECT_EQ(settings->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    EXPECT_EQ(settings->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* first = nullptr;
    ITypeInfo* fifth = nullptr;
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &first), S_OK);
    EXPECT_EQ(dispatch->GetTypeInfo(5, 0x407, &fifth), S_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, fifth);
    first->Release();
    fifth->Release();

    // Each method by name and DISPID, with the tray's language as witness
    // for ChangeLocale.
    const wchar_t* names[] = {L"SetUCClientIsPreferredHead", L"SetEMCredentials",
                              L"ChangeLocale", L"onUserAuthenticationStatusChanged",
                              L"TriggerDovrelSettingsLeftContextMenu"};
    for (DISPID expected = 1; expected <= 5; ++expected) {
        LPOLESTR name = const_cast<LPOLESTR>(names[expected - 1]);
        DISPID id = 0;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
        EXPECT_EQ(id, expected);
    }
    // Each DISPID through Invoke (arguments last to first). Without a
    // settings stream the stream's methods answer S_FALSE, which Invoke
    // passes on as success; ChangeLocale's language is the witness.
    BSTR text = SysAllocString(L"x");
    auto variant = [](VARTYPE type) {
        VARIANT v;
        VariantInit(&v);
        v.vt = type;
        return v;
    };
    VARIANT flag = variant(VT_I4);
    flag.lVal = 2;
    VARIANT language = variant(VT_UI2);
    language.uiVal = 1031;
    VARIANT word = variant(VT_BSTR);
    word.bstrVal = text;
    VARIANT pid = variant(VT_UI4);
    pid.ulVal = 4242;
    struct Call {
        DISPID id;
        std::vector<VARIANT> arguments;
    };
    std::vector<Call> calls = {
        {1, {flag}}, {2, {word, word, word}}, {3, {language}}, {4, {word, word}}, {5, {pid}},
    };
    for (Call& call : calls) {
        DISPPARAMS params{call.arguments.data(), nullptr, UINT(call.arguments.size()), 0};
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(dispatch->Invoke(call.id, IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                                   nullptr, nullptr),
                  S_OK)
            << call.id;
    }
    EXPECT_EQ(localizedStringLanguage(), 1031);
    // Wrong arguments are the dispatcher's to refuse.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_NE(dispatch->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              S_OK);
    SysFreeString(text);
    dispatch->Release();
    settings->Release();
    factory_->Release();
}

TEST_F(SettingsServerTest, MethodsAgainstTheSettingsStream) {
    FakeStream stream;
    ConfigStore store(&stream);
    g_dovrelConfigStore = &store;
    g_dovrelSettingsQ = &stream;
    startServer();
    IDovrelSettings* settings = create();
    ASSERT_NE(settings, nullptr);
    const std::string file =
        settingstest::nativePath(GetRoamingConfigPath() + "dovrel_settings.cfg");
    BSTR user = SysAllocString(L"jdoe");
    BSTR password = SysAllocString(L"s3cret");
    BSTR tftp = SysAllocString(L"10.0.0.5");
    BSTR device = SysAllocString(L"SEP0011");

    // Down: the flag is cached, the credentials dropped, the pair cached.
    const std::string before = settingstest::readFile(file);
    EXPECT_EQ(settings->SetUCClientIsPreferredHead(2), S_FALSE);
    EXPECT_EQ(settings->SetEMCredentials(user, password, tftp), S_FALSE);
    EXPECT_EQ(settingstest::readFile(file), before);
    EXPECT_EQ(settings->onUserAuthenticationStatusChanged(device, tftp), S_FALSE);
    EXPECT_TRUE(stream.blocks().empty());

    stream.setAvailable(true);
    stream.clear();
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT result;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"2 is true", [&] { return settings->SetUCClientIsPreferredHead(2); }, S_OK, {"head 1"}},
        {"0 is an explicit false", [&] { return settings->SetUCClientIsPreferredHead(0); }, S_OK,
         {"head 0"}},
        {"credentials", [&] { return settings->SetEMCredentials(user, password, tftp); }, S_OK,
         {"credentials jdoe s3cret 10.0.0.5"}},
        {"null texts are empty",
         [&] { return settings->SetEMCredentials(nullptr, nullptr, nullptr); }, S_OK,
         {"credentials   "}},
        {"an empty device name is not authenticated",
         [&] { return settings->onUserAuthenticationStatusChanged(nullptr, tftp); }, S_OK,
         {"auth NOT_AUTHENTICATED  10.0.0.5 srtp"}},
        {"locale", [&] { return settings->ChangeLocale(1033); }, S_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stream.clear();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(settingstest::describe(stream.messages()), c.sent);
    }
    // The explicit false is on the wire as field 1 = 0.
    stream.clear();
    settings->SetUCClientIsPreferredHead(0);
    ASSERT_EQ(stream.blocks().size(), 1u);
    EXPECT_EQ(stream.blocks()[0], std::string("\x08\x00", 2));

    // A refused send: S_FALSE, the credentials stored all the same.
    const std::string stored = settingstest::readFile(file);
    stream.refuseWith(5);
    BSTR other = SysAllocString(L"other");
    EXPECT_EQ(settings->SetEMCredentials(other, password, tftp), S_FALSE);
    EXPECT_NE(settingstest::readFile(file), stored);
    EXPECT_EQ(settings->SetUCClientIsPreferredHead(1), S_FALSE);
    for (const std::string& line : log_.texts())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

    // S_OK says stored and sent: a settings folder that refuses writes makes
    // it S_FALSE although the thin client got them; the file stays as it
    // was, with no temporary file left beside it.
    stream.refuseWith(0);
    stream.clear();
    const std::string folder = GetRoamingConfigPath();
    const std::string kept = settingstest::readFile(file);
    ASSERT_TRUE(CompatWin32_DenyFileWrites(std::wstring(folder.begin(), folder.end()).c_str()));
    EXPECT_EQ(settings->SetEMCredentials(user, password, tftp), S_FALSE);
    CompatWin32_AllowFileWrites();
    EXPECT_EQ(settingstest::describe(stream.messages()),
              std::vector<std::string>{"credentials jdoe s3cret 10.0.0.5"});
    EXPECT_EQ(settingstest::readFile(file), kept);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    SysFreeString(other);
    SysFreeString(user);
    SysFreeString(password);
    SysFreeString(tftp);
    SysFreeString(device);
    settings->Release();
    factory_->Release();
    g_dovrelConfigStore = nullptr;
    g_dovrelSettingsQ = nullptr;
}

// The default value of HKEY_CLASSES_ROOT\<key> as stored for the user, or
// "<missing>".
std::string classesValue(const std::string& key) {
    HKEY handle = nullptr;
    const std::string path = "Software\\Classes\\" + key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return "<missing>";
    char value[4096] = {};
    DWORD size = sizeof value;
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExA(handle, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(handle);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::string(value) : "<unreadable>";
}

const char kClsidKey[] = "CLSID\\{FCF9AA41-8CC3-4591-ABA8-D78673144F64}";

TEST_F(SettingsServerTest, RegistrationWritesTheNineKeysForTheUserAndUnregistrationRemovesThem) {
    char program[4096];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    ASSERT_GT(length, 0u);
    const std::string clsid = kClsidKey;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {clsid, "Dovrel Settings"},
        {clsid + "\\LocalServer32", program},
        {clsid + "\\ProgID", "Component.DovrelSettings.1"},
        {clsid + "\\VersionIndependentProgID", "Component.DovrelSettings"},
        {"Component.DovrelSettings", "Dovrel Settings"},
        {"Component.DovrelSettings\\CLSID", "{FCF9AA41-8CC3-4591-ABA8-D78673144F64}"},
        {"Component.DovrelSettings\\CurVer", "Component.DovrelSettings.1"},
        {"Component.DovrelSettings.1", "Dovrel Settings"},
        {"Component.DovrelSettings.1\\CLSID", "{FCF9AA41-8CC3-4591-ABA8-D78673144F64}"},
    };
    // SetUp registered once; a second time overwrites the same keys.
    ASSERT_TRUE(registerDovrelSettingsCOMServer());
    for (const auto& [key, value] : expected)
        EXPECT_EQ(classesValue(key), value) << key;
    EXPECT_EQ(classesValue(clsid + "\\InprocServer32"), "<missing>");
    // What CFactory::CreateInstance looks up is registered.
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_DovrelSettings, 1, 0, 0, &library), S_OK);
    library->Release();

    ASSERT_TRUE(unregisterDovrelSettingsCOMServer());
    for (const char* key : {kClsidKey, "Component.DovrelSettings", "Component.DovrelSettings.1"})
        EXPECT_EQ(classesValue(key), "<missing>") << key;
    EXPECT_NE(LoadRegTypeLib(LIBID_DovrelSettings, 1, 0, 0, &library), S_OK);

    // A key that cannot be written leaves no half registration.
    ASSERT_TRUE(CompatWin32_DenyRegistryWrites(HKEY_CURRENT_USER,
                                               L"Software\\Classes\\Component.DovrelSettings.1"));
    EXPECT_FALSE(registerDovrelSettingsCOMServer());
    CompatWin32_AllowRegistryWrites();
    for (const char* key : {kClsidKey, "Component.DovrelSettings"})
        EXPECT_EQ(classesValue(key), "<missing>") << key;
    size_t failures = 0;
    for (const std::string& line : log_.texts())
        failures += line == "Failed to register";
    EXPECT_EQ(failures, 1u);
}

TEST_F(SettingsServerTest, AProgramEndingInUpperCaseExeWithABlankIsALocalServerQuoted) {
    // A copy of the test program as "<folder>/SETTINGS HOST.EXE" registers itself.
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(win32testing::machineRoot()) / "program folder";
    fs::create_directories(folder);
    char self[4096];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    ASSERT_GT(length, 0u);
    const fs::path copy = folder / "SETTINGS HOST.EXE";
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto child = win32testing::spawnProgram(
        copy.string(),
        {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
         "--ostwick-child-args"},
        {{"OSTWICK_TEST_CHILD", "registerServer"}});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(classesValue(std::string(kClsidKey) + "\\LocalServer32"),
              "\"" + copy.string() + "\"");
    EXPECT_EQ(classesValue(std::string(kClsidKey) + "\\InprocServer32"), "<missing>");
}

} // namespace

// Run as a copy of the program: registers the server, then ends.
WIN32_TEST_CHILD(registerServer) {
    return registerDovrelSettingsCOMServer() ? 0 : 1;
}
