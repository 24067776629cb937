// CameraRelay.cpp - the message window "Dovrel IPC Window" and the camera
// relay to the desktop plug-in's window "Harnet IPC Window".
//
// Every message to the plug-in goes to its window as found just before;
// without one nothing is sent. A sent message waits for the plug-in at most
// kPluginSendTimeoutMs, and not at all once the plug-in's thread counts as
// hung, so a plug-in that stops answering never holds a stream thread; the
// rest of a camera list is not sent after a send that failed.
#include "DevicePicker.h"

#include "AgentLog.h"
#include "AgentText.h"

#include <cstdint>

using dovrelsettings::agentLogger;

namespace {

const wchar_t kMessageWindowClass[] = L"Dovrel IPC Window";
const wchar_t kMessageWindowTitle[] = L"IPC Dovrel Settings";
// The plug-in's window is found by class alone, with no title, each time a message is to go out.
const wchar_t kPluginWindowClass[] = L"Harnet IPC Window";

// This is the upper bound, in milliseconds, of each synchronous send to the plug-in.
constexpr UINT kPluginSendTimeoutMs = 2000;

// True when the plug-in's window procedure took the message in time.
bool sendToPlugin(HWND plugin, UINT message, LPARAM lParam) {
    // SMTO_ABORTIFHUNG makes the call fail at once when the plug-in's thread already counts as
    // hung. The value written to result is not used.
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(plugin, message, 0, lParam, SMTO_ABORTIFHUNG, kPluginSendTimeoutMs,
                               &result) != 0;
}

// The record can live on this stack frame because WM_COPYDATA is sent, not posted: the call
// returns only after the receiver is done or the wait ends. The const_cast only meets the
// non-const lpData field.
bool sendRecordToPlugin(HWND plugin, ULONG_PTR identifier, const void* data, size_t size) {
    COPYDATASTRUCT record;
    record.dwData = identifier;
    record.cbData = static_cast<DWORD>(size);
    record.lpData = const_cast<void*>(data);
    return sendToPlugin(plugin, WM_COPYDATA, reinterpret_cast<LPARAM>(&record));
}

} // namespace

void DevicePicker::CreateMessageWindow() {
    LOG4CXX_DEBUG(agentLogger(),
                  "Creating message window for inter-process communication with Harnet Plugin");
    // The class is registered, then a window of it is made under HWND_MESSAGE. Such a window has
    // no surface and only receives messages. If creation fails, messageWindow_ stays null, and the
    // destroy path accepts that.
    HINSTANCE program = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = IPCWindowProc;
    windowClass.hInstance = program;
    windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kMessageWindowClass;
    RegisterClassExW(&windowClass);
    messageWindow_ = CreateWindowExW(0, kMessageWindowClass, kMessageWindowTitle, 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, program, nullptr);
    if (messageWindow_)
        LOG4CXX_DEBUG(agentLogger(), "Window has been created.");
    else
        LOG4CXX_ERROR(agentLogger(), "Window creation failed.");
}

void DevicePicker::DestroyMessageWindow() {
    LOG4CXX_DEBUG(agentLogger(), "Destroying message window for interprocess communication with "
                                 "Harnet Plugin");
    // The window goes before its class, because a class cannot be unregistered while a window of
    // it exists.
    if (messageWindow_)
        DestroyWindow(messageWindow_);
    messageWindow_ = nullptr;
    UnregisterClassW(kMessageWindowClass, GetModuleHandleW(nullptr));
}

LRESULT CALLBACK DevicePicker::IPCWindowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    // The procedure is static, so it reaches the picker through instance(). With no picker,
    // messages are still answered, but nothing is sent.
    DevicePicker* picker = instance();
    switch (message) {
    case WM_CAMERA_LIST:
        LOG4CXX_DEBUG(agentLogger(), "Received WM_CAMERA_LIST from Harnet Plugin");
        if (picker) {
            picker->SendCameraList();
            // A list request is answered with the names first, then the selected position.
            picker->SendSelectedCameraPosition();
        }
        return 0;
    case WM_COPYDATA: {
        LOG4CXX_DEBUG(agentLogger(), "Received WM_COPYDATA from Harnet Plugin");
        const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (picker && record) {
            DeviceChoice choice;
            {
                // Only the table lookup runs inside the guard's scope. perform runs after the
                // guard has ended, with the chosen action.
                StateGuard guard(*picker);
                choice = picker->table_.chooseFromPluginRecord(record->dwData, record->lpData,
                                                               record->cbData);
            }
            picker->perform(choice);
        }
        return 0;
    }
    case WM_QUINTAR_VERSION_REQUEST:
        LOG4CXX_DEBUG(agentLogger(), "Received WM_QUINTAR_VERSION_REQUEST from Harnet Plugin");
        if (picker)
            picker->answerVersionRequest();
        // Unlike the other two cases, this one goes on to DefWindowProcW after answering.
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND DevicePicker::findPluginWindow() {
    // The window is looked up again on every send. The result, null included, is stored in
    // pluginWindow_, so it reflects the last search.
    HWND plugin = FindWindowExW(nullptr, nullptr, kPluginWindowClass, nullptr);
    pluginWindow_.store(plugin);
    return plugin;
}

void DevicePicker::answerVersionRequest() {
    HWND plugin = findPluginWindow();
    if (!plugin)
        return;
    // These are posted, not sent, so the answer never waits for the plug-in. The second message
    // follows only once quintar_ reports its info as received.
    PostMessageW(plugin, WM_QUINTAR_VERSION_RESPONSE, 0, 0);
    if (quintar_.isInfoReceived())
        PostMessageW(plugin, WM_QUINTAR_INFO_RECEIVED, 0, 0);
}

void DevicePicker::SendCameraList() {
    LOG4CXX_DEBUG(agentLogger(), "Sending Camera List to Harnet Plugin");
    const std::vector<std::wstring> names = listCameras(Table::Cameras, 0);
    HWND plugin = findPluginWindow();
    if (!plugin)
        return;
    // The begin marker is sent before the empty check, so an empty list still tries it, and
    // WM_NO_CAMERA is then posted whatever the outcome. When there are names, a failed begin stops
    // everything.
    const bool begun = sendToPlugin(plugin, WM_CAMERA_LIST_BEGIN, 0);
    if (names.empty()) {
        PostMessageW(plugin, WM_NO_CAMERA, 0, 0);
        return;
    }
    if (!begun)
        return;
    for (const std::wstring& name : names) {
        // UTF-16 units without a terminator, whatever the size of WCHAR.
        const std::u16string units = dovrelsettings::wideToUtf16(name);
        // Each name goes as one record of bytes, two per unit; a 5-unit name is 10 bytes. The
        // first failed send ends the list.
        if (!sendRecordToPlugin(plugin, COPYDATA_CAMERA_NAME, units.data(),
                                units.size() * sizeof(char16_t)))
            return;
    }
}

void DevicePicker::SendSelectedCameraPosition() {
    LOG4CXX_DEBUG(agentLogger(), "Sending ID of selected camera to Harnet Plugin");
    // The position goes as 4 raw bytes, and the result of the send is ignored.
    const int32_t position = selectedCameraPosition();
    HWND plugin = findPluginWindow();
    if (plugin)
        sendRecordToPlugin(plugin, COPYDATA_SELECTED_CAMERA, &position, sizeof position);
}

void DevicePicker::SendLastCameraRemoved() {
    LOG4CXX_DEBUG(agentLogger(), "Notifing Harnet Plugin that last camera has been removed");
    HWND plugin = findPluginWindow();
    // The message is posted, so this does not wait for the plug-in.
    if (plugin)
        PostMessageW(plugin, WM_NO_CAMERA, 0, 0);
}
