// The dispatcher's thread outlives its object and, here, its library: the
// library is freed while the thread still waits for the agent, and the
// thread goes on to make its call and end, because the library is pinned.
#include "RecorderSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace vdtest;

namespace {

TEST(DovrelSettingsDispatcher, ItsLibraryStaysLoadedWhileItsThreadRuns) {
    RecorderGate gate;
    registerRecorder("wait");
    LogCapture log("DovrelCIntegration");
    HMODULE module = LoadLibraryW(widen(DISPATCHER_PIN_MODULE_PATH).c_str());
    ASSERT_NE(module, nullptr);
    auto abandon =
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DovrelPinTestAbandonDispatcher"));
    ASSERT_NE(abandon, nullptr);
    abandon();
    EXPECT_TRUE(FreeLibrary(module));
    void* still = dlopen(DISPATCHER_PIN_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << "the library was unloaded under its running thread";
    if (still)
        dlclose(still);

    gate.open();
    ASSERT_TRUE(waitForCall("released"));
    EXPECT_EQ(recordedMethodCalls(), (std::vector<std::string>{"ChangeLocale 2052", "released"}));
    EXPECT_TRUE(eventually([] { return !msgQEventExists(); }));
    EXPECT_TRUE(hasLine(log, "DispatcherThread is terminating"));
}

} // namespace
