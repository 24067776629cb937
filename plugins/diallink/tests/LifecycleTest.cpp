// The click-to-call plugin's back end: the plugin and its lifecycle manager
// across sign-in and sign-out, with the real extension provider, a recording
// runtime host and stand-in framework services.
#include "DialLinkPlugin.h"
#include "DialLinkSupport.h"

#include <FennicLogControl.h>
#include <nemra/NemraExtensionProvider.h>
#include <pellumutils/FileUtils.h>

#include <atlcom.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace diallink_test;

bool semaphoreExists() {
    HANDLE handle = OpenSemaphoreW(SYNCHRONIZE, FALSE, kClickToCallSemaphore);
    if (!handle)
        return false;
    CloseHandle(handle);
    return true;
}

class DialLinkLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        fenniclogger::setLevel("DialLinkPlugin", FennicLogLevel_Debug);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\korvane");
        plugin = new DialLinkPlugin;
    }
    void TearDown() override {
        if (plugin) {
            std::weak_ptr<Click2CallLifecycleManager> manager = plugin->getLifecycleManager();
            plugin->destroy(0);
            plugin->Release();
            plugin = nullptr;
            // The queued stop holds the manager until it has run.
            EXPECT_TRUE(waitUntil([&] { return manager.expired(); }));
        }
        EXPECT_FALSE(nemra::isRunning());
        EXPECT_FALSE(semaphoreExists());
    }

    void init() { ASSERT_EQ(plugin->initPlugin(&host, &provider), S_OK); }
    Click2CallLifecycleManager& manager() { return *plugin->getLifecycleManager(); }
    // Waits until `count` queued stops have taken their decision and ended.
    void waitForStops(size_t count) {
        ASSERT_TRUE(waitUntil([&] {
            return log.find("Stopping Click2Call").size() +
                       log.find("Signed in again since the stop").size() >=
                   count;
        }));
        // The decision is taken under the manager's lock; taking it waits for
        // the job's end.
        manager().holdsSemaphore();
    }

    fenniclogger::FennicLogCapture log;
    RecordingHost host;
    TestServiceFactory factory;
    TestServiceProvider provider{&factory};
    DialLinkPlugin* plugin = nullptr;
};

TEST_F(DialLinkLifecycle, SignInStartsTheProviderAndSignOutStopsItOnThePool) {
    init();
    EXPECT_FALSE(semaphoreExists());
    ASSERT_EQ(plugin->loggedIn(), S_OK);
    EXPECT_TRUE(log.contains("Received notification that we are logged in from plugin runtime"));
    EXPECT_EQ(factory.system->starts, 1);
    EXPECT_TRUE(factory.system->lastIds.empty());
    EXPECT_TRUE(semaphoreExists());
    EXPECT_TRUE(manager().providerRunning());
    EXPECT_TRUE(manager().hasFacade());
    EXPECT_TRUE(log.contains("Starting NemraExtensionProvider"));

    // A call request reaches the runtime through the provider's thread.
    ASSERT_TRUE(nemra::requestCall("+49 89 1234"));
    nemra::drain();
    {
        std::lock_guard<std::mutex> held(host.mutex);
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0], std::vector<std::wstring>{L"+49 89 1234"});
    }

    ASSERT_EQ(plugin->loggedOut(), S_OK);
    EXPECT_TRUE(log.contains("About to start thread to stop Click2Call"));
    waitForStops(1);
    EXPECT_TRUE(log.contains("Stopping NemraExtensionProvider"));
    EXPECT_FALSE(nemra::isRunning());
    EXPECT_FALSE(manager().hasFacade());
    // Signed out: the click-to-call object must no longer take the client
    // for running.
    EXPECT_FALSE(semaphoreExists());
    EXPECT_FALSE(nemra::requestCall("1"));
    EXPECT_EQ(factory.system->stops, 0);
}

TEST_F(DialLinkLifecycle, LogFolderAndOperationsWithoutServices) {
    // Without a service provider: the log folder only, no manager.
    ASSERT_EQ(plugin->initPlugin(&host, nullptr), S_OK);
    EXPECT_EQ(host.logPrefix, L"DialLinkPluginLogs");
    // Under the user's roaming folder (ASCII on the test machine).
    const std::string roaming = pellumutils::FileUtils::getUserRoamingDir();
    EXPECT_EQ(host.logDirectory, std::wstring(roaming.begin(), roaming.end()) +
                                     L"Korvane/Unified Communications/Click to Call/Log");
    EXPECT_EQ(plugin->getLifecycleManager(), nullptr);
    EXPECT_EQ(plugin->loggedIn(), S_OK);
    EXPECT_EQ(plugin->loggedOut(), S_OK);
    EXPECT_FALSE(semaphoreExists());
    bool handled = true;
    EXPECT_EQ(plugin->onDefaultActionRequested(0, std::make_shared<PellumSelectionContextStruct>(),
                                               &handled),
              S_OK);
    EXPECT_FALSE(handled);
    EXPECT_EQ(readDword(kClickToCallKey, kClickToCallLoggingValue), -1);
}

TEST(DialLinkLogFolder, JoinsWithOneSeparator) {
    EXPECT_EQ(DialLinkPlugin::logDirectory("/r/"),
              "/r/Korvane/Unified Communications/Click to Call/Log");
    EXPECT_EQ(DialLinkPlugin::logDirectory("/r"),
              "/r/Korvane/Unified Communications/Click to Call/Log");
    EXPECT_EQ(DialLinkPlugin::logDirectory("C:\\r\\"),
              "C:\\r\\Korvane/Unified Communications/Click to Call/Log");
}

TEST_F(DialLinkLifecycle, LoggingSwitchFollowsTheFrameworkSetting) {
    struct Case {
        const wchar_t* value; // null: not set
        long long stored;
    };
    const Case cases[] = {{L"true", 1},  {L"TRUE", 1}, {L"1", 1},       {L"Yes", 1},
                          {L"false", 0}, {L"0", 0},    {L"garbage", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string(c.value, c.value + wcslen(c.value)) : "unset");
        TestServiceFactory services;
        if (c.value)
            services.config->setConfigValue(kClickToCallLoggingValue, c.value);
        TestServiceProvider servicesProvider(&services);
        DialLinkPlugin* other = nullptr;
        other = new DialLinkPlugin;
        log.clear();
        ASSERT_EQ(other->initPlugin(&host, &servicesProvider), S_OK);
        EXPECT_EQ(readDword(kClickToCallKey, kClickToCallLoggingValue), c.stored);
        EXPECT_TRUE(log.contains("Key for enabling C2CLogging successfully opened/created."));
        EXPECT_TRUE(log.contains(
            c.stored ? "Key for enabling C2CLogging is - 1 (logging C2C plugins)."
                     : "Key for enabling C2CLogging is - 0 (not logging C2C plugins)."));
        other->Release();
    }
    // Without a configuration service the switch reads as off.
    TestServiceFactory noConfig;
    noConfig.config.reset();
    TestServiceProvider noConfigProvider(&noConfig);
    DialLinkPlugin* other = nullptr;
    other = new DialLinkPlugin;
    RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\korvane");
    log.clear();
    ASSERT_EQ(other->initPlugin(&host, &noConfigProvider), S_OK);
    EXPECT_TRUE(log.contains("Key for enabling C2CLogging not existing - creating it."));
    EXPECT_EQ(readDword(kClickToCallKey, kClickToCallLoggingValue), 0);
    other->Release();
}

TEST_F(DialLinkLifecycle, QuickSignOutAndSignInKeepsTheNewStart) {
    init();
    ASSERT_EQ(plugin->loggedIn(), S_OK);
    ASSERT_EQ(plugin->loggedOut(), S_OK);
    ASSERT_EQ(plugin->loggedIn(), S_OK);
    // Whichever ran first, the stop queued at sign-out leaves the second
    // sign-in's provider running.
    waitForStops(1);
    EXPECT_TRUE(manager().providerRunning());
    EXPECT_TRUE(manager().hasFacade());
    EXPECT_TRUE(nemra::isRunning());
    EXPECT_TRUE(semaphoreExists());
}

TEST_F(DialLinkLifecycle, AnswerAfterSignOutStartsNothing) {
    factory.system->answerAtOnce = false;
    init();
    ASSERT_EQ(plugin->loggedIn(), S_OK);
    EXPECT_FALSE(manager().providerRunning());
    ASSERT_EQ(plugin->loggedOut(), S_OK);
    waitForStops(1);
    factory.system->answerPending();
    EXPECT_FALSE(manager().providerRunning());
    EXPECT_FALSE(manager().hasFacade());
    EXPECT_FALSE(nemra::isRunning());
}

TEST_F(DialLinkLifecycle, SecondSignInKeepsOneProviderAndOneFacade) {
    init();
    ASSERT_EQ(plugin->loggedIn(), S_OK);
    ASSERT_EQ(plugin->loggedIn(), S_OK);
    EXPECT_EQ(factory.system->starts, 2);
    EXPECT_EQ(log.find("Starting NemraExtensionProvider").size(), 1u);
    EXPECT_EQ(log.find("Setting registry settings").size(), 2u);
    EXPECT_TRUE(nemra::isRunning());
    ASSERT_EQ(plugin->loggedOut(), S_OK);
    waitForStops(1);
    EXPECT_FALSE(nemra::isRunning());
    EXPECT_FALSE(semaphoreExists());
}

TEST_F(DialLinkLifecycle, StopsWithNothingToStop) {
    init();
    // Sign-out before any sign-in, then destroy after sign-out: both jobs
    // run and find nothing.
    ASSERT_EQ(plugin->loggedOut(), S_OK);
    waitForStops(1);
    ASSERT_EQ(plugin->destroy(0), S_OK);
    waitForStops(2);
    EXPECT_FALSE(log.contains("Stopping NemraExtensionProvider"));
    EXPECT_FALSE(manager().hasFacade());
}

TEST_F(DialLinkLifecycle, DestroyWhileSignedInStopsAfterThePluginIsGone) {
    init();
    ASSERT_EQ(plugin->loggedIn(), S_OK);
    EXPECT_TRUE(nemra::isRunning());
    // TearDown destroys and releases the plugin; the queued stop still runs
    // on the manager it holds.
}

} // namespace
