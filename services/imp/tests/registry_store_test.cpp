// The registry configuration store: the walk of the AdminData trees, policy
// precedence, masking of passwords, refused changes, and the adapter adding
// the store when feature set 1200 starts.
#include "FakeLyncBridge.h"
#include "P2PChatFeatureSubsetOstwick.h"
#include "PresenceAdapterOstwick.h"
#include "RegistryConfigStore.h"

#include <FennicLogControl.h>
#include <FennicUnified/IMPresenceFeatureSet.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <torvicoreutils/FileUtils.h>

#include <win32/registry.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <typeinfo>

using namespace FennicUnified;

namespace {

const std::wstring kUserKey = L"Software\\Korvane Systems, Inc.\\Fennic\\AdminData";
const std::wstring kPolicyKey = L"Software\\Policies\\Korvane Systems, Inc.\\Fennic\\AdminData";
const std::string kUserPath = "Korvane Systems, Inc.\\Fennic\\AdminData";
const std::string kPolicyPath = "Policies\\Korvane Systems, Inc.\\Fennic\\AdminData";

// Creates or opens the key with full access and returns it for the caller to close. A failure is
// recorded as a test failure.
HKEY createKey(const std::wstring& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

// size is in bytes and must cover everything the reader needs, including a terminating null.
void setRaw(const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
            DWORD size) {
    HKEY key = createKey(path);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void setText(const std::wstring& path, const std::wstring& name, const std::wstring& text,
             DWORD type = REG_SZ) {
    // Size counts the terminating null: 'ann' is (3+1)*sizeof(WCHAR), which is 8 bytes.
    setRaw(path, name, type, text.c_str(), DWORD((text.size() + 1) * sizeof(WCHAR)));
}

std::string readDump() {
    std::ifstream in(RegistryConfigStore::dumpFilePath());
    if (!in)
        return "<none>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A configuration feature set whose password keys the test reads.
struct RecordingConfig : ConfigFeatureSet {
    RecordingConfig() : ConfigFeatureSet(std::make_shared<ConfigService>()) {}
    // Records each store and still hands it to the base, so lookups through the configuration see
    // it.
    void addConfigStore(std::shared_ptr<ConfigStore> store) override {
        stores.push_back(store);
        ConfigFeatureSet::addConfigStore(store);
    }
    // Only records the key; the base is not called.
    void addPasswordKey(std::wstring key) override { passwordKeys.push_back(key); }
    std::vector<std::shared_ptr<ConfigStore>> stores;
    std::vector<std::wstring> passwordKeys;
};

struct RegistryStoreTest : ::testing::Test {
    void SetUp() override {
        // The vendor tree, the whole Policies key and the old dump are removed before each test,
        // so only values the test writes are read.
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Korvane Systems, Inc.");
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies");
        TorviCoreUtils::removeFile(RegistryConfigStore::dumpFilePath());
        // The store and the adapter find the configuration under this type name. That is where
        // passwordKeys and stores are filled.
        factory->registerFeatureSet(typeid(ConfigFeatureSet).name(), config);
    }
    // Stores hold the factory, which holds the configuration: tests part them.
    void TearDown() override {
        factory->registerFeatureSet(typeid(ConfigFeatureSet).name(), nullptr);
    }
    // The same name, priority 23 and paths as the store the adapter adds, which
    // AdapterAddsOneStore checks.
    std::shared_ptr<OstwickRegistryConfigStore> makeStore() {
        return std::make_shared<OstwickRegistryConfigStore>(factory, "OstwickRegistryConfigStore",
                                                            23, kUserPath, kPolicyPath);
    }
    static std::wstring valueOf(const RegistryConfigStore& store, const std::wstring& name) {
        // Preset so a failed lookup shows what the store did to the out value. '<absent:>' means
        // it was emptied; '<absent:<untouched>>' would mean it was left alone.
        std::wstring value = L"<untouched>";
        return store.retrieveValue(name, value) ? value : L"<absent:" + value + L">";
    }

    std::shared_ptr<UnifiedFactory> factory = std::make_shared<UnifiedFactory>();
    std::shared_ptr<RecordingConfig> config = std::make_shared<RecordingConfig>();
    fenniclogger::FennicLogCapture log;
};

TEST_F(RegistryStoreTest, ValueTypesReadAsText) {
    setText(kUserKey, L"Server", L"host.example");
    setText(kUserKey, L"Path", L"%APPDATA%\\x", REG_EXPAND_SZ);
    // Above INT_MAX, so the expected text shows the DWORD is read as unsigned.
    DWORD number = 4000000000u;
    setRaw(kUserKey, L"Port", REG_DWORD, &number, sizeof(number));
    // Only the first string of a multi-string is kept.
    const WCHAR multi[] = L"first\0second\0";
    setRaw(kUserKey, L"List", REG_MULTI_SZ, multi, sizeof(multi));
    const BYTE raw[] = {1, 2, 3};
    setRaw(kUserKey, L"Blob", REG_BINARY, raw, sizeof(raw));

    auto store = makeStore();
    struct Case {
        std::wstring name, expected;
    } cases[] = {
        {L"Server", L"host.example"}, {L"SERVER", L"host.example"}, {L"Path", L"%APPDATA%\\x"},
        {L"Port", L"4000000000"},     {L"List", L"first"},          {L"Blob", L"<absent:>"},
        {L"Missing", L"<absent:>"},
    };
    // Lookups ignore case ('SERVER'), expandable strings are kept unexpanded, and binary values
    // are not stored at all.
    for (const Case& c : cases)
        EXPECT_EQ(valueOf(*store, c.name), c.expected) << std::string(c.name.begin(), c.name.end());
    // Keys come back in name order, without the binary value.
    EXPECT_EQ(store->retrieveKeys(),
              (std::vector<std::wstring>{L"List", L"Path", L"Port", L"Server"}));
}

TEST_F(RegistryStoreTest, KeyWinsOverSubKeysAndPolicyWinsOverUserKey) {
    setText(kUserKey, L"Shared", L"top");
    // 'shared' in a subkey differs from 'Shared' only in case, so it is the same name. The top
    // key's value is kept, and the subkey's is logged as a duplicate.
    setText(kUserKey + L"\\Sub", L"shared", L"sub");
    // Values two levels down are still read.
    setText(kUserKey + L"\\Sub\\Deeper", L"Deep", L"deep");
    setText(kUserKey, L"Locked", L"user");
    // The policy tree wins: the user value for Locked is dropped as a duplicate.
    setText(kPolicyKey, L"Locked", L"admin");

    // Duplicate lines are written at debug level, so the level is raised before the store reads.
    fenniclogger::setLevel("RegistryConfigStore", FennicLogLevel_Debug);
    auto store = makeStore();
    EXPECT_TRUE(log.contains("Duplicate value ignoring shared: sub"));
    EXPECT_TRUE(log.contains("Duplicate value ignoring Locked: user"));
    EXPECT_EQ(valueOf(*store, L"Shared"), L"top");
    EXPECT_EQ(valueOf(*store, L"Deep"), L"deep");
    EXPECT_EQ(valueOf(*store, L"Locked"), L"admin");
}

TEST_F(RegistryStoreTest, EmptyUserKeyDoesNotSwitchPolicyOff) {
    createKey(kUserKey);
    setText(kPolicyKey, L"Server", L"admin.example");
    auto store = makeStore();
    EXPECT_EQ(valueOf(*store, L"Server"), L"admin.example");
    // The dump holds one 'name: value' line per value that was read.
    EXPECT_EQ(readDump(), "Server: admin.example\n");
}

TEST_F(RegistryStoreTest, NoKeysLeaveEmptyStoreAndRemoveOldDump) {
    {
        // A stale dump from an earlier run is removed when nothing is read.
        std::ofstream old(RegistryConfigStore::dumpFilePath());
        old << "stale\n";
    }
    createKey(kUserKey);
    auto store = makeStore();
    EXPECT_TRUE(store->retrieveKeys().empty());
    EXPECT_EQ(readDump(), "<none>");
    EXPECT_TRUE(config->passwordKeys.empty());
}

// Every name that holds "password", in any case, is a secret: masked in the
// dump, the info line and the duplicate-value debug line, and registered.
TEST_F(RegistryStoreTest, PasswordsMaskedAndRegisteredFromEitherKey) {
    setText(kUserKey, L"SipConnectionPassword", L"s3cret");
    // A name in lowercase under policy still holds the marker.
    setText(kPolicyKey, L"proxyconnectionpassword", L"hunter2");
    setText(kPolicyKey, L"ProxyPassword", L"pr0xy");
    setText(kUserKey, L"ldap_PASSWORD", L"ld4p");
    setText(kUserKey, L"User", L"ann");
    // 'Passwort' lacks the marker, so its value is shown in the dump.
    setText(kUserKey, L"Passwort", L"open"); // not the marker
    // These user values repeat policy names in another case. The policy's value wins, and the
    // duplicate line hides the user value too.
    setText(kUserKey, L"ProxyConnectionPassword", L"overridden");
    setText(kUserKey, L"proxypassword", L"overridden too");
    fenniclogger::setLevel("RegistryConfigStore", FennicLogLevel_Debug);
    auto store = makeStore();
    EXPECT_TRUE(log.contains("Duplicate value ignoring ProxyConnectionPassword: VALUE_HIDDEN"));
    EXPECT_TRUE(log.contains("Duplicate value ignoring proxypassword: VALUE_HIDDEN"));
    // The dump is in name order ignoring case, and spells each name as the tree whose value won
    // spelled it.
    EXPECT_EQ(readDump(), "ldap_PASSWORD: VALUE_HIDDEN\n"
                          "Passwort: open\n"
                          "proxyconnectionpassword: VALUE_HIDDEN\n"
                          "ProxyPassword: VALUE_HIDDEN\n"
                          "SipConnectionPassword: VALUE_HIDDEN\n"
                          "User: ann\n");
    // 'overridden' also covers 'overridden too'.
    for (const char* secret : {"s3cret", "hunter2", "pr0xy", "ld4p", "overridden"})
        EXPECT_FALSE(log.contains(secret)) << secret;
    // The info line puts each value on its own line after a newline.
    EXPECT_TRUE(log.contains("\nSipConnectionPassword: VALUE_HIDDEN"));
    EXPECT_TRUE(log.contains("\nProxyPassword: VALUE_HIDDEN"));
    // Each secret name is registered once, spelled as in the tree whose value won.
    EXPECT_EQ(config->passwordKeys,
              (std::vector<std::wstring>{L"ldap_PASSWORD", L"proxyconnectionpassword",
                                         L"ProxyPassword", L"SipConnectionPassword"}));
    // The store itself still answers the value to the configuration.
    EXPECT_EQ(valueOf(*store, L"SipConnectionPassword"), L"s3cret");
    // The lookup ignores case and gives the policy's value.
    EXPECT_EQ(valueOf(*store, L"proxyPASSWORD"), L"pr0xy");
}

// An administrator's DWORD 1 under the policy key turns the meeting
// invitations over Lync instant messages on.
TEST_F(RegistryStoreTest, PolicyDwordTurnsInvitationsOn) {
    // The bridge is one object for the whole process, so it is reset every round. It is signed in,
    // so only the setting decides the send.
    auto& lync = FakeLyncBridge::instance();
    // DWORD 1 sends once and 0 sends nothing, so the expected call count equals the value written.
    for (DWORD number : {1u, 0u}) {
        SCOPED_TRACE(number);
        setRaw(kPolicyKey, L"SendMeetingInviteUsingLyncIM", REG_DWORD, &number, sizeof(number));
        auto service = std::make_shared<ConfigService>();
        // A new service per round, with a new store reading the value just written.
        service->addConfigStore(makeStore());
        lync.reset();
        lync.setSignedIn(true);
        P2PChatFeatureSubsetOstwick chat(service);
        chat.SendInstantMessageCommand("ann@x", 4, "Join at https://m.example/j/1 <b>now</b>", "",
                                       true, nullptr);
        EXPECT_EQ(lync.calls().size(), number);
    }
    lync.reset();
}

TEST_F(RegistryStoreTest, CertificateValidationWithheldInAnyCase) {
    setText(kPolicyKey, L"CertificateValidationEnabled", L"false");
    auto store = makeStore();
    for (const wchar_t* name : {L"CertificateValidationEnabled", L"certificatevalidationenabled",
                                L"CERTIFICATEVALIDATIONENABLED"})
        EXPECT_EQ(valueOf(*store, name), L"<absent:>");
    EXPECT_EQ(readDump(), "CertificateValidationEnabled: false\n");
}

TEST_F(RegistryStoreTest, OverLongValueIsReadAndLaterValuesKept) {
    // A 300-character name and a 5000-character value are both read, and the values written before
    // and after them are still read.
    std::wstring longName(300, L'n');
    std::wstring longText(5000, L'x');
    setText(kUserKey, L"A", L"a");
    setText(kUserKey, longName, L"named");
    setText(kUserKey, L"B", longText);
    setText(kUserKey, L"C", L"c");
    auto store = makeStore();
    EXPECT_EQ(valueOf(*store, L"A"), L"a");
    EXPECT_EQ(valueOf(*store, longName), L"named");
    EXPECT_EQ(valueOf(*store, L"B"), longText);
    EXPECT_EQ(valueOf(*store, L"C"), L"c");
}

TEST_F(RegistryStoreTest, ChangesRefusedAndQueries) {
    setText(kUserKey, L"Server", L"host");
    auto store = makeStore();
    // Each change is refused with false and logged; the value and the key count stay as read.
    EXPECT_FALSE(store->storeValue(L"Server", L"other"));
    EXPECT_FALSE(store->storeValue(L"New", L"v"));
    EXPECT_FALSE(store->removeValue(L"Server"));
    store->removeAllValues();
    store->persistValues();
    EXPECT_EQ(valueOf(*store, L"Server"), L"host");
    EXPECT_EQ(store->retrieveKeys().size(), 1u);
    for (const char* line :
         {"storeValue()", "removeValue()", "removeAllValues()", "persistValues()"})
        EXPECT_TRUE(log.contains(std::string("RegistryConfigStore::") + line +
                                 " should not be called on read only store"))
            << line;
    EXPECT_EQ(store->getName(), "OstwickRegistryConfigStore");
    EXPECT_EQ(store->getPriority(), 23);
    // This store, with priority 23 and a policy path, is administrative and reports 223 as its
    // effective priority.
    EXPECT_EQ(store->getEffectivePriority(), 223);
    EXPECT_TRUE(store->isAdministrative());
    // Built with only the user path, it is not administrative and still reads the user tree.
    RegistryConfigStore plain(factory, "plain", 5, kUserPath);
    EXPECT_FALSE(plain.isAdministrative());
    EXPECT_EQ(valueOf(plain, L"Server"), L"host");
}

// The adapter adds its store at the first start of 1200; a later start adds
// no second one but a fresh reading, and a factory without a configuration
// feature set is fine.
TEST_F(RegistryStoreTest, AdapterAddsOneStore) {
    setText(kUserKey, L"Server", L"host");
    InjectIMPOstwick(factory);
    auto adapter = factory->getFeatureSet(1200u);
    auto feature = std::dynamic_pointer_cast<PresenceAdapterOstwick>(adapter);
    ASSERT_TRUE(feature);
    feature->StartFeatureSet(1200, nullptr);
    // The first start adds exactly one store to the configuration feature set, and it already
    // holds the registry value.
    ASSERT_EQ(config->stores.size(), 1u);
    std::wstring value;
    EXPECT_TRUE(config->stores[0]->retrieveValue(L"Server", value));
    EXPECT_EQ(value, L"host");
    feature->StopFeatureSet(1200, nullptr);
    // A later start reads the registry again into the same place.
    setText(kUserKey, L"Server", L"moved");
    feature->StartFeatureSet(1200, nullptr);
    // The second start adds no further store, yet the one store answers the new value and the dump
    // is rewritten.
    ASSERT_EQ(config->stores.size(), 1u);
    EXPECT_EQ(config->stores[0]->getName(), "OstwickRegistryConfigStore");
    EXPECT_EQ(config->stores[0]->getPriority(), 23);
    EXPECT_TRUE(config->stores[0]->retrieveValue(L"Server", value));
    EXPECT_EQ(value, L"moved");
    EXPECT_EQ(readDump(), "Server: moved\n");
    // The adapter's two entries are removed here, since TearDown clears only the configuration
    // entry.
    factory->registerFeatureSet(typeid(IMPresenceFeatureSet).name(), nullptr);
    factory->registerFeatureSet(1200u, nullptr);

    auto bare = std::make_shared<UnifiedFactory>();
    InjectIMPOstwick(bare);
    auto lone = std::dynamic_pointer_cast<PresenceAdapterOstwick>(bare->getFeatureSet(1200u));
    ASSERT_TRUE(lone);
    // With no configuration feature set, start still succeeds and logs that none was found.
    lone->StartFeatureSet(1200, nullptr);
    EXPECT_TRUE(lone->IsFeatureSetStarted(1200));
    EXPECT_TRUE(log.contains("No configuration feature set"));
    bare->registerFeatureSet(typeid(IMPresenceFeatureSet).name(), nullptr);
    bare->registerFeatureSet(1200u, nullptr);
}

} // namespace
