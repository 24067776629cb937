// DovrelSettingsDispatcher.cpp - the dispatcher thread and its messages.
#include "DovrelSettingsDispatcher.h"

#include <DovrelSettings.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <log4cxx/logger.h>

#include <mutex>
#include <sstream>

// What the thread and the object share; freed when both have let go.
struct DovrelSettingsDispatcher::Shared {
    HANDLE queueReady = nullptr; // this thread's queue exists (manual reset)
    HANDLE msgQEvent = nullptr;  // "MsgQEvent", set as well for whoever else opens it
    std::mutex mutex;            // orders posts against the quit and the thread's end
    bool queueExists = false;
    bool accepting = true;     // false once WM_QUIT_DISPATCHER is posted or the thread ends
    bool quitUnposted = false; // stopped, but WM_QUIT_DISPATCHER found no room in the queue

    ~Shared() {
        if (queueReady)
            CloseHandle(queueReady);
        if (msgQEvent)
            CloseHandle(msgQEvent);
    }
};

namespace {

log4cxx::LoggerPtr dispatcherLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DovrelCIntegration");
    return logger;
}

using Shared = DovrelSettingsDispatcher::Shared;

// An HRESULT as the log lines show it: lower-case hexadecimal, no prefix.
std::string hexResult(HRESULT hr) {
    std::ostringstream text;
    text << std::hex << static_cast<unsigned int>(hr);
    return text.str();
}

// A BSTR of 8-bit text in the ANSI code page; null when out of memory.
BSTR ansiToBstr(const std::string& text) {
    if (text.empty())
        return SysAllocString(L"");
    const int length =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return SysAllocString(L"");
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (out)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out, length);
    return out;
}

// True when the thread is to end without a WM_QUIT_DISPATCHER of its own.
bool quitUnposted(Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.quitUnposted;
}

// The thread's work once its queue exists: the agent's interface, then the
// message loop. The thread's exit code.
DWORD serveMessages(Shared& shared) {
    if (CoInitialize(nullptr) != S_OK) {
        LOG4CXX_ERROR(dispatcherLogger(), "The COM library initialization error");
        return 1;
    }
    IDovrelSettings* settings = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_DovrelSettings, nullptr, CLSCTX_ALL, IID_IDovrelSettings,
                                  reinterpret_cast<void**>(&settings));
    if (hr != S_OK) {
        LOG4CXX_ERROR(
            dispatcherLogger(),
            "Could not obtain a reference to Dovrel Settings interface. Error: " << hexResult(hr));
        if (settings)
            settings->Release();
        CoUninitialize();
        return 1;
    }
    LOG4CXX_INFO(dispatcherLogger(), "DispatcherThread ready to process messages");
    MSG msg;
    while (!quitUnposted(shared) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_LOCALE) {
            hr = settings->ChangeLocale(static_cast<USHORT>(msg.wParam));
            if (hr != S_OK)
                LOG4CXX_ERROR(dispatcherLogger(),
                              "Error while calling ChangeLocale: " << hexResult(hr));
            else
                LOG4CXX_INFO(dispatcherLogger(), "DispatcherThread received WM_LOCALE: "
                                                     << static_cast<unsigned>(msg.wParam));
        } else if (msg.message == WM_AUTHENTICATION_STATUS) {
            std::unique_ptr<AuthenticationStatus> status(
                reinterpret_cast<AuthenticationStatus*>(msg.lParam));
            if (!status)
                continue; // nothing to pass on
            BSTR device = ansiToBstr(status->deviceName);
            BSTR tftp = ansiToBstr(status->tftpAddress);
            settings->onUserAuthenticationStatusChanged(device, tftp); // the result is not used
            SysFreeString(device);
            SysFreeString(tftp);
        } else if (msg.message == WM_SHOW_DEVICE_LIST) {
            hr = settings->TriggerDovrelSettingsLeftContextMenu(static_cast<ULONG>(msg.wParam));
            if (hr != S_OK)
                LOG4CXX_ERROR(
                    dispatcherLogger(),
                    "Error while calling OpenDovrelSettingsLeftContextMenu: " << hexResult(hr));
            else
                LOG4CXX_INFO(dispatcherLogger(), "DispatcherThread received WM_SHOW_DEVICE_LIST");
        } else if (msg.message == WM_QUIT_DISPATCHER) {
            settings->Release();
            CoUninitialize();
            LOG4CXX_INFO(dispatcherLogger(), "DispatcherThread is terminating");
            return 0;
        } else if (msg.hwnd) {
            DispatchMessageW(&msg); // a window of the apartment's own
        }
    }
    settings->Release();
    CoUninitialize();
    return 0;
}

// Refuses further posts, then frees what is left in the queue.
void drainQueue(Shared& shared) {
    {
        std::lock_guard lock(shared.mutex);
        shared.accepting = false;
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_AUTHENTICATION_STATUS)
            delete reinterpret_cast<AuthenticationStatus*>(msg.lParam);
    }
}

DWORD WINAPI DispatcherThread(LPVOID parameter) {
    std::shared_ptr<Shared> shared;
    {
        std::unique_ptr<std::shared_ptr<Shared>> handed(
            static_cast<std::shared_ptr<Shared>*>(parameter));
        shared = std::move(*handed);
    }
    LOG4CXX_INFO(dispatcherLogger(), "DispatcherThread created");
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // makes the queue
    bool wanted;
    {
        std::lock_guard lock(shared->mutex);
        shared->queueExists = true;
        wanted = shared->accepting; // false: stopped before the queue existed
    }
    SetEvent(shared->msgQEvent);
    SetEvent(shared->queueReady);
    if (!wanted)
        return 0;
    LOG4CXX_INFO(dispatcherLogger(), "DispatcherThread ready to receive messages");
    const DWORD code = serveMessages(*shared);
    drainQueue(*shared);
    return code;
}

// Keeps this library loaded for the rest of the process: the thread may run
// after its object is gone. True once pinned.
bool pinLibrary() {
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                      GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&DispatcherThread), &self) != FALSE;
    }();
    return pinned;
}

} // namespace

DovrelSettingsDispatcher::DovrelSettingsDispatcher() : DovrelSettingsDispatcher(Waits{}) {}

DovrelSettingsDispatcher::DovrelSettingsDispatcher(const Waits& waits)
    : shared_(std::make_shared<Shared>()), waits_(waits) {
    LOG4CXX_INFO(dispatcherLogger(), "Creating DovrelSettingsDispatcher object");
    shared_->msgQEvent = CreateEventW(nullptr, TRUE, FALSE, L"MsgQEvent");
    shared_->queueReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!shared_->msgQEvent || !shared_->queueReady || !pinLibrary())
        return;
    auto* handed = new std::shared_ptr<Shared>(shared_);
    thread_ = CreateThread(nullptr, 0, &DispatcherThread, handed, 0, &threadId_);
    if (!thread_) {
        delete handed;
        threadId_ = 0;
    }
}

DovrelSettingsDispatcher::~DovrelSettingsDispatcher() {
    stop();
    if (thread_)
        CloseHandle(thread_);
}

bool DovrelSettingsDispatcher::SendMsgToDispatcher(UINT message, WPARAM wParam, void* lParam) {
    DWORD code = 0;
    if (!thread_ || !GetExitCodeThread(thread_, &code) || code != STILL_ACTIVE)
        return false;
    if (WaitForSingleObject(shared_->queueReady, waits_.queueReady) != WAIT_OBJECT_0) {
        LOG4CXX_ERROR(dispatcherLogger(), "Waiting for the message queue timed-out. Sending "
                                              << message << " discarted");
        return false;
    }
    std::lock_guard lock(shared_->mutex);
    if (!shared_->accepting)
        return false; // the thread has ended, or is ending
    if (!PostThreadMessageW(threadId_, message, wParam, reinterpret_cast<LPARAM>(lParam))) {
        LOG4CXX_ERROR(dispatcherLogger(),
                      "Error when sending " << message << " to DispatcherThread");
        return false;
    }
    return true;
}

bool DovrelSettingsDispatcher::onUserAuthenticationStatusChanged(std::string deviceName,
                                                                 std::string tftpAddress) {
    std::unique_ptr<AuthenticationStatus> status;
    try {
        status.reset(new AuthenticationStatus{std::move(deviceName), std::move(tftpAddress)});
    } catch (const std::bad_alloc&) {
        LOG4CXX_ERROR(dispatcherLogger(), " Failed to create list with device authenticate info");
        return false;
    }
    if (!SendMsgToDispatcher(WM_AUTHENTICATION_STATUS, 0, status.get()))
        return false;
    status.release(); // the thread's now
    return true;
}

void DovrelSettingsDispatcher::stop() {
    if (!thread_ || stopped_)
        return;
    stopped_ = true;
    WaitForSingleObject(shared_->queueReady, waits_.queueReady);
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->accepting)
            return; // the thread ended on its own
        shared_->accepting = false;
        if (!shared_->queueExists) {
            // The thread ends as soon as it starts.
            LOG4CXX_ERROR(
                dispatcherLogger(),
                "Waiting for the message queue timed-out. Sending WM_QUIT_DISPATCHER discarted");
            return;
        }
        if (!PostThreadMessageW(threadId_, WM_QUIT_DISPATCHER, 0, 0)) {
            // A full queue: the thread ends before its next message.
            shared_->quitUnposted = true;
            LOG4CXX_ERROR(dispatcherLogger(),
                          "Error when sending WM_QUIT_DISPATCHER to DispatcherThread");
        }
    }
    if (WaitForSingleObject(thread_, waits_.threadExit) != WAIT_OBJECT_0)
        LOG4CXX_ERROR(dispatcherLogger(), "Waiting for the DispatcherThread to exit timed-out.");
}
