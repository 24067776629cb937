// A library that holds the settings dispatcher, for the test that unloads
// it while a dispatcher's thread still runs.
#include "DovrelSettingsDispatcher.h"

// Makes a dispatcher, posts WM_LOCALE 2052 and frees it with a short wait
// for its thread, which goes on waiting for the agent.
extern "C" __attribute__((visibility("default"))) void DovrelPinTestAbandonDispatcher() {
    DovrelSettingsDispatcher::Waits waits;
    waits.threadExit = 100;
    DovrelSettingsDispatcher dispatcher(waits);
    dispatcher.SendMsgToDispatcher(WM_LOCALE, 2052, nullptr);
}
