// The host program: its single-instance start, the hand-off of a second
// start's command line, and the application object that runs the plugin
// runtime on the user-interface thread.
#pragma once

// Before <windows.h>, as libcurl's headers in this module include it.
#include <winsock2.h>
#include <windows.h>

#include <atlapp.h>

#include <string>

namespace ostwick {

// The message filter of the user-interface loop: the window toolkit's
// pre-translation, held as a plain function.
class CFilterWrapper : public WTL::CMessageFilter {
public:
    using Function = BOOL (*)(MSG*);
    explicit CFilterWrapper(Function function = nullptr) : m_function(function) {}
    virtual ~CFilterWrapper() = default;
    BOOL PreTranslateMessage(MSG* pMsg) override { return m_function ? m_function(pMsg) : FALSE; }

private:
    Function m_function;
};

class OstwickApp {
public:
    // Runs the program from start-up to shutdown on the calling thread,
    // which becomes the user-interface thread; 0.
    int start(const std::wstring& pluginConfig, const std::wstring& uiConfig);
};

// The hand-off record's dwData.
constexpr ULONG_PTR kCommandLineHandOff = 0x8001;

// Sends a non-empty line to the running instance's command-line window, when
// it has one; otherwise the line is dropped.
void forwardCommandLine(const std::wstring& commandLine);
void bringWindowToFront(HWND window);

// The main routine: the single-instance test, the hand-off and the first
// instance's run; 0.
int runMain(std::wstring commandLine);

} // namespace ostwick
