// DevicePicker.h - the thin client's audio and video devices, the user's
// choice among them, and the camera relay to the desktop plug-in.
//
// One picker per process, made by the tray on the user-interface thread
// and kept for the process's life. It receives the thin client's device
// messages on "DeviceManagerPull" and sends its own on "DeviceManagerPush"
// (one DeviceManagerVC::DeviceManagerMessage per stream block): it asks for
// the device list every second until one arrives, keeps the list, tells the
// thin client which device the user chose (eSetDevice), shows balloons on
// the tray icon when devices come, go or become active, remembers the last
// active combined-audio device in "last_active_audio_path.txt" of the
// roaming settings folder and selects it again with every new list, and
// relays the cameras to the desktop plug-in's window ("Harnet IPC Window")
// through a message-only window of its own ("Dovrel IPC Window").
//
// Threads:
//   - the user-interface thread: construction and destruction, the tray's
//     listings and selectMenuSlot, the message window (IPCWindowProc, which
//     selects cameras and answers the plug-in);
//   - the stream component's delivery threads, one per stream: the state
//     changes and the received messages with their balloons, relay sends
//     and the last-active file;
//   - the list-request thread: the eRequestList sends.
// The picker is the plumbing (streams, threads, windows, files, the tray
// icon) around a DeviceTable, which decides: which list wins, which device
// is remembered, what a menu item or camera position selects, what a
// malformed block does. One lock (the state lock, a critical section)
// guards the table, the list thread's handle and the tray icon data
// pointer; the picker decides under it and acts outside it, in the order
// the table gave. It is never held while a stream sends, while a message
// goes to the plug-in's window, while the tray icon changes or while a
// file is read or written; it may be held across isAvailable. It is
// recursive: a caller holding it (StateGuard) may call the picker's
// listings, which take it again.
#pragma once

#include <DovrelCommunication.h>
#include <windows.h>
#include <shellapi.h>

#include "DeviceManagerMessages.pb.h"
#include "DeviceTable.h"
#include "QuintarInfo.h"

#include <atomic>
#include <string>
#include <vector>

// Window messages between the agent's message window and the plug-in's
// window (wParam and lParam 0 unless stated).
constexpr UINT WM_CAMERA_LIST = WM_APP + 0x0001;             // plug-in: send the cameras
constexpr UINT WM_CAMERA_LIST_BEGIN = WM_APP + 0x0003;       // agent, sent: names follow
constexpr UINT WM_NO_CAMERA = WM_APP + 0x0004;               // agent, posted
constexpr UINT WM_QUINTAR_VERSION_REQUEST = WM_APP + 0x0005; // plug-in
constexpr UINT WM_QUINTAR_VERSION_RESPONSE = WM_APP + 0x0006;// agent, posted
constexpr UINT WM_QUINTAR_INFO_RECEIVED = WM_APP + 0x000A;   // agent, posted
// WM_COPYDATA records (dwData): a camera name as UTF-16 units without a
// terminator; the position of the camera the plug-in chose (32-bit); the
// position of the active camera (32-bit).
constexpr ULONG_PTR COPYDATA_CAMERA_NAME = 0;
constexpr ULONG_PTR COPYDATA_SELECT_CAMERA = 1;
constexpr ULONG_PTR COPYDATA_SELECTED_CAMERA = 2;

class DevicePicker : public DovrelCommunication::IStreamObserver {
public:
    // The table's sizes, sections and listing destinations.
    static constexpr int kSlots = DeviceTable::kSlots;
    static constexpr int kNoPosition = DeviceTable::kNoPosition;
    using Section = DeviceTable::Section;
    static constexpr Section CameraSection = DeviceTable::CameraSection;
    using Table = DeviceTable::Table;

    // Creates the two streams, subscribes to them and makes the message
    // window on the calling (user-interface) thread; becomes instance().
    DevicePicker();
    // Unsubscribes, stops the list-request thread (waiting a bounded time),
    // gives the streams back and destroys the message window. Called on the
    // thread that constructed the picker.
    ~DevicePicker() override;
    DevicePicker(const DevicePicker&) = delete;
    DevicePicker& operator=(const DevicePicker&) = delete;

    // The process's picker, or null.
    static DevicePicker* instance();

    // Either stream up or down: a list-request thread starts when both are
    // up; a stream going down empties the list.
    void OnStreamStateChange(DovrelCommunication::IStream* stream, bool available) override;
    // A message from the thin client (the health watch's count restarts).
    void OnStreamData(DovrelCommunication::IStream* stream, const void* data,
                      unsigned length) override;
    // Handles one received message. Data that does not parse, or a device
    // message without a device, is dropped with one log line.
    void onReceiverStreamMessageReceived(const void* data, unsigned length);
    // Starts the list-request thread when both streams are up and none runs.
    void StartReceiveListThread();
    // Sends one message on "DeviceManagerPush"; a refusal is logged.
    void sendData(const DeviceManagerVC::DeviceManagerMessage& message);

    // The user chose menu item 210 + n; the plug-in chose camera `position`;
    // a key to make active. Each sends eSetDevice with the listed device
    // under the key, or nothing when the slot, position or key names none.
    void selectMenuSlot(int n);
    void selectCamera(int position);
    void deviceSelected(DeviceKey key);

    // Empties the menu slots and clears the check positions, before a menu
    // is built.
    void clearMenuSlots();
    // A group's names into `table` from `start` (DeviceTable::list).
    std::vector<std::wstring> listSpeakers(Table table, int start);
    std::vector<std::wstring> listMicrophones(Table table, int start);
    std::vector<std::wstring> listRingers(Table table, int start);
    std::vector<std::wstring> listHandsets(Table table, int start);
    std::vector<std::wstring> listHeadsets(Table table, int start);
    std::vector<std::wstring> listHandsFree(Table table, int start);
    std::vector<std::wstring> listCameras(Table table, int start);
    // The device menu of the current list, its slots filled anew
    // (DeviceTable::menu).
    std::vector<DeviceTable::MenuItem> menu();

    // eAudio devices; camera devices (eCamera, eCameraMic, eCameraSpeaker).
    int countAudioDevices();
    int countCameras();

    // A name holding the thin client's model "Dovrel M41" is cut after the
    // model and the character after it, and "(Connect Microphone)" (string
    // 157) follows.
    static void adjustModelName(std::wstring& name);
    // The text between the first "(" and the first ")" after it, as wide
    // text (the whole name without "(", the rest without ")").
    static std::wstring parenthesisedName(const std::string& name);

    // Balloons on the tray icon (nothing without tray icon data).
    void DeviceChangedBalloon(const std::wstring& name, int titleId, bool selectedChanged,
                              bool clickToChange);
    void LastCameraDeviceRemovedBalloon();

    // The tray's icon data, which the balloons change and show with
    // NIM_MODIFY, and the lock the tray guards it with (may be null), held
    // across each balloon.
    void setTrayIconData(NOTIFYICONDATAW* data, CRITICAL_SECTION* lock);

    size_t deviceCount();
    bool isCombinedAudio();
    int checkPosition(Section section);
    int selectedCameraPosition();
    const quintar::QuintarInfo& mediaEngineInfo() const { return quintar_; }
    HWND messageWindow() const { return messageWindow_; }

    // Holds the state lock: the tray's listings for one menu see one state.
    class StateGuard {
    public:
        explicit StateGuard(DevicePicker& picker) : lock_(&picker.stateLock_) {
            EnterCriticalSection(lock_);
        }
        ~StateGuard() { LeaveCriticalSection(lock_); }
        StateGuard(const StateGuard&) = delete;
        StateGuard& operator=(const StateGuard&) = delete;

    private:
        CRITICAL_SECTION* lock_;
    };

    // The last active combined-audio device: the file's three lines (name,
    // hwId, id) written in text mode; the file's lines; selecting the
    // remembered device, or the active eAudio device, after a new list.
    void writeLastActiveAudioPath(std::string name, std::string hwId, std::string id);
    std::vector<std::string> readLastActiveAudioPath();
    void setLastActiveAudioPath();

    // The message window and the relay to the plug-in's window.
    static LRESULT CALLBACK IPCWindowProc(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam);
    void SendCameraList();
    void SendSelectedCameraPosition();
    void SendLastCameraRemoved();
    void CreateMessageWindow();
    void DestroyMessageWindow();

private:
    static DWORD WINAPI CheckForReceivedListThread(LPVOID self);
    // The state lock is held.
    void startListThreadLocked();
    std::vector<std::wstring> listGroup(DeviceTable::Group group, Table table, int start);
    // The table's actions and choices, performed outside the state lock.
    void perform(const std::vector<DeviceAction>& actions);
    void perform(const DeviceChoice& choice);

    void showBalloon(const std::wstring& title, const std::wstring& text);
    // The plug-in's window, looked for anew and kept; null when there is none.
    HWND findPluginWindow();
    void answerVersionRequest();

    CRITICAL_SECTION stateLock_;
    // Guarded by stateLock_.
    DeviceTable table_;
    HANDLE listThread_ = nullptr;
    NOTIFYICONDATAW* trayIconData_ = nullptr;
    CRITICAL_SECTION* trayIconLock_ = nullptr;

    std::atomic<bool> listThreadKeepRunning_{true};
    HANDLE stopEvent_ = nullptr; // set when the picker goes: ends the list thread's pause
    std::atomic<HWND> pluginWindow_{nullptr};
    quintar::QuintarInfo quintar_;
    HWND messageWindow_ = nullptr;
    DovrelCommunication::IStream* receiveStream_ = nullptr;
    DovrelCommunication::IStream* sendStream_ = nullptr;
};
