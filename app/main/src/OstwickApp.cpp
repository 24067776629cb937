// The application object: start-up of the bridge, OLE and the plugin
// runtime, the user-interface message loop and the orderly shutdown.
#include "OstwickApp.h"

#include <FennicLogger.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <comdef.h>
#include <pellumutils/EnvironmentUtils.h>
#include <qwil/Qwil.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <exception>
#include <sstream>

namespace ostwick {

namespace {

FennicLogger* const s_logger = FennicLogger_getLogger("ostwick-app");
const char* const kSource = "src\\OstwickApp";
const char* const kDashes = "\n--------------------------------------------------";

// The plugin runtime's start: the two configuration names and the id of
// the thread whose message loop the plugins live on.
using StartAddinHost = BOOL (*)(const std::wstring* pluginConfig, const std::wstring* uiConfig,
                                DWORD userInterfaceThreadId);

void log(FennicLogLevel level, const std::string& text) {
    FennicLog(s_logger, level, kSource, __LINE__, "OstwickApp::start", text);
}

CAppModule s_module;

} // namespace

int OstwickApp::start(const std::wstring& pluginConfig, const std::wstring& uiConfig) {
    TorviCoreUtils::WindowsMessageQueueHelper::initialize();
    log(FennicLogLevel_Info, std::string(kDashes) + "\nStarting new instance of Ostwick" + kDashes);

    // Without the bridge there is no client: the failure is logged and the
    // program ends with kBridgeFailed, from which the watcher starts it again
    // as after any other end while the client should run.
    try {
        GetLyncModelHandler()->Init();
    } catch (const std::exception& error) {
        log(FennicLogLevel_Error,
            std::string("Failed to start the Lync client bridge: ") + error.what());
        return kBridgeFailed;
    } catch (...) {
        log(FennicLogLevel_Error, "Failed to start the Lync client bridge.");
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
        std::ostringstream text;
        text << "Failed to add message filter! Error-code: " << error.Error();
        log(FennicLogLevel_Error, text.str());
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
            std::ostringstream text;
            text << "Failed to find getAddinHostInstance within the runtime DLL, last error: "
                 << GetLastError();
            log(FennicLogLevel_Error, text.str());
        }
        FreeLibrary(runtime);
    } else {
        std::ostringstream text;
        text << "Failed to load the Plugin Runtime, last error: " << GetLastError();
        log(FennicLogLevel_Error, text.str());
    }

    log(FennicLogLevel_Info, std::string(kDashes) + "\nOstwick is shutting down" + kDashes);

    s_module.RemoveMessageLoop();
    s_module.Term();
    OleUninitialize();
    delete filter;
    delete loop;
    return 0;
}

} // namespace ostwick
