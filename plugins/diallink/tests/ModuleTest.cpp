// The click-to-call plugin library as the runtime loads it: its one class,
// the object count and the exports, and its unloading while a stop is
// still queued.
#include "DialLinkSupport.h"

#include <pellum/IPellumPlugin.h>
#include <torvicoreutils/ThreadUtils.h>

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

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

// The pool the plugin queues its stops on, held busy by this program's own
// jobs until released. The jobs share their state with the pool object, so
// one still on its way out of a wait when the object is gone reads nothing
// freed.
class BusyPool {
public:
    static constexpr int kThreads = 4; // the pool's most
    BusyPool() {
        for (int i = 0; i < kThreads; ++i)
            run([state = state_] {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->busy;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [this] { return state_->busy == kThreads; });
    }
    // Lets the pool go on, and returns once every job queued before has
    // ended: every thread of the pool meets in a job queued after them.
    void releaseAndDrain() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->released = true;
            state_->busy = 0;
        }
        state_->changed.notify_all();
        for (int i = 0; i < kThreads; ++i)
            run([state = state_] {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->met;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->met == kThreads; });
            });
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [this] { return state_->met == kThreads; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int busy = 0;
        int met = 0;
        bool released = false;
    };
    static void run(std::function<void()> job) {
        TorviCoreUtils::ThreadUtils::runInThreadPool(std::move(job), "Click2Call");
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The runtime lets go of the plugin and frees the library while the stop
// that sign-out queued still waits for a pool thread: the stop runs later
// from the library, which stayed loaded for it.
TEST(DialLinkModule, AStopQueuedBeforeTheLibraryIsFreedRunsFromALoadedLibrary) {
    diallink_test::RecordingHost host;
    diallink_test::TestServiceFactory factory;
    diallink_test::TestServiceProvider provider{&factory};
    BusyPool pool;
    HMODULE module = LoadLibraryW(L"DialLinkPlugin.dll");
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    IClassFactory* classFactory = nullptr;
    ASSERT_EQ(
        getClassObject(kDialLinkClass, IID_IClassFactory, reinterpret_cast<void**>(&classFactory)),
        S_OK);
    IPellumPlugin* plugin = nullptr;
    ASSERT_EQ(
        classFactory->CreateInstance(nullptr, IID_IPellumPlugin, reinterpret_cast<void**>(&plugin)),
        S_OK);
    classFactory->Release();
    ASSERT_EQ(plugin->initPlugin(&host, &provider), S_OK);
    EXPECT_EQ(plugin->loggedOut(), S_OK); // queued behind the busy pool
    EXPECT_EQ(plugin->destroy(0), S_OK);
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_TRUE(FreeLibrary(module));
    pool.releaseAndDrain();
    // Still loaded, and still answering.
    EXPECT_EQ(GetModuleHandleW(L"DialLinkPlugin.dll"), module);
}

} // namespace
