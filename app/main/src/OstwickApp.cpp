// The application object: start-up of the bridge, OLE and the plugin
// runtime, the user-interface message loop and the orderly shutdown.
#include "OstwickApp.h"

#include "AppLog.h"

#include <LyncBridge/ILyncModelHandler.h>
#include <comdef.h>
#include <pellumutils/EnvironmentUtils.h>
#include <qwil/Qwil.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <exception>

namespace ostwick {

namespace {

FennicLogger* const s_logger = FennicLogger_getLogger("ostwick-app");
const char* const kSource = "src\\OstwickApp";
const char* const kStart = "OstwickApp::start";
const char* const kDashes = "\n--------------------------------------------------";

// The plugin runtime's start: the two configuration names and the id of
// the thread whose message loop the plugins live on.
using StartAddinHost = BOOL (*)(const std::wstring* pluginConfig, const std::wstring* uiConfig,
                                DWORD userInterfaceThreadId);

CAppModule s_module;

} // namespace

FennicLogger* appLogger() {
    return s_logger;
}

int OstwickApp::start(const std::wstring& pluginConfig, const std::wstring& uiConfig) {
    TorviCoreUtils::WindowsMessageQueueHelper::initialize();
    APP_LOG(FennicLogLevel_Info, kSource, kStart,
            kDashes << "\nStarting new instance of Ostwick" << kDashes);

    // Without the bridge there is no client: the failure is logged and the
    // program ends with kBridgeFailed, from which the watcher starts it again
    // as after any other end while the client should run.
    try {
        GetLyncModelHandler()->Init();
    } catch (const std::exception& error) {
        APP_LOG(FennicLogLevel_Error, kSource, kStart,
                "Failed to start the Lync client bridge: " << error.what());
        return kBridgeFailed;
    } catch (...) {
        APP_LOG(FennicLogLevel_Error, kSource, kStart, "Failed to start the Lync client bridge.");
        return kBridgeFailed;
    }
    OleInitialize(nullptr);

    s_module.Init(nullptr, GetModuleHandleW(nullptr));
    auto* loop = new CMessageLoop;
    s_module.AddMessageLoop(loop);

    auto* filter = new CFilterWrapper(&AT::CQwilApp::PreTranslateMessage);
    try {
        loop->AddMessageFilter(filter);
    } catch (const _com_error& error) {
        APP_LOG(FennicLogLevel_Error, kSource, kStart,
                "Failed to add message filter! Error-code: " << error.Error());
    }

    CMessageLoop* current = s_module.GetMessageLoop();

    // The runtime is loaded from the program's own folder by its full path,
    // never found by a search that could reach another folder.
    std::wstring runtimePath =
        pellumutils::EnvironmentUtils::getLocationOfExecutable() + L"\\AddinHost.dll";
    if (HMODULE runtime = LoadLibraryW(runtimePath.c_str())) {
        auto startRuntime = reinterpret_cast<StartAddinHost>(
            reinterpret_cast<void*>(GetProcAddress(runtime, "initializeAndStartAddinHost")));
        if (startRuntime) {
            startRuntime(&pluginConfig, &uiConfig, GetCurrentThreadId());
            current->Run();
        } else {
            const DWORD lastError = GetLastError();
            APP_LOG(FennicLogLevel_Error, kSource, kStart,
                    "Failed to find getAddinHostInstance within the runtime DLL, last error: "
                        << lastError);
        }
        FreeLibrary(runtime);
    } else {
        const DWORD lastError = GetLastError();
        APP_LOG(FennicLogLevel_Error, kSource, kStart,
                "Failed to load the Plugin Runtime, last error: " << lastError);
    }

    APP_LOG(FennicLogLevel_Info, kSource, kStart,
            kDashes << "\nOstwick is shutting down" << kDashes);

    s_module.RemoveMessageLoop();
    s_module.Term();
    OleUninitialize();
    delete filter;
    delete loop;
    return 0;
}

} // namespace ostwick
