// DevicePicker.cpp - the device list, the thin client's messages, the
// user's choice, the listings and the balloons.
#include "DevicePicker.h"

#include "AgentLog.h"
#include "AgentText.h"
#include "HealthPollCounter.h"
#include "LocalizedStrings.h"

#include <algorithm>
#include <climits>
#include <cstring>

using dovrelsettings::agentLogger;
using dovrelsettings::ansiToWide;
using dovrelsettings::wideToUtf8;
using namespace DeviceManagerVC;

namespace {

std::atomic<DevicePicker*> g_devicePicker{nullptr};

// Asks for the list this often until one arrives.
constexpr DWORD kListRequestPauseMs = 1000;
// The list thread ends at once when told; only a send that the stream
// component bounds itself can hold it up.
constexpr DWORD kListThreadStopWaitMs = 60000;

// Balloon title and text limits of the tray icon data, in characters.
constexpr size_t kBalloonTitleLength = 63;
constexpr size_t kBalloonTextLength = 255;

// String identifiers of the balloons.
constexpr UINT kStringNowActive = 151;
constexpr UINT kStringClickToChange = 152;
constexpr UINT kStringDeviceDisconnected = 153;
constexpr UINT kStringClickForOptions = 154;
constexpr UINT kStringNoCameraConnected = 155;
constexpr UINT kStringConnectMicrophone = 157;
constexpr UINT kStringIsActive = 158;
constexpr int kTitleNewDevice = 150;

const wchar_t kModelName[] = L"Dovrel M41";

bool isSpeaker(const Device& d) { return d.type() == eSpeaker; }
bool isMicrophone(const Device& d) { return d.type() == eMic; }
bool isRinger(const Device& d) { return d.type() == eRinger; }
bool isAudioDevice(const Device& d) { return d.type() == eAudio; }
bool isHandset(const Device& d) { return d.buckettype() == eHandSets; }
bool isHeadset(const Device& d) { return d.buckettype() == eHeadSets; }
bool isHandsFree(const Device& d) { return d.buckettype() == eHandsFree; }
// The cameras of the menu and the camera table.
bool isListedCamera(const Device& d) { return d.type() == eCamera || d.type() == eCameraMic; }
// The cameras when counting and when looking for the active one.
bool isAnyCamera(const Device& d) { return isListedCamera(d) || d.type() == eCameraSpeaker; }

const char* flag(bool value) { return value ? "1" : "0"; }

void replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with) {
    for (size_t at = text.find(what); at != std::wstring::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// `text` into a fixed field of `capacity` characters, cut to fit, terminated.
void copyBalloonField(WCHAR* field, size_t capacity, const std::wstring& text, size_t limit) {
    const size_t n = std::min(std::min(text.size(), limit), capacity - 1);
    std::memcpy(field, text.data(), n * sizeof(WCHAR));
    field[n] = 0;
}

} // namespace

DeviceKey deviceKeyOf(const Device& device) {
    DeviceKey key{device.id(), device.hwid()};
    if (device.type() == eRinger)
        key.hwId += "_ringer";
    return key;
}

// --- Life ----------------------------------------------------------------------

DevicePicker::DevicePicker() {
    InitializeCriticalSection(&stateLock_);
    for (int& position : checkPositions_)
        position = kNoPosition;
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_devicePicker.store(this);

    const int received = CreateStream(&receiveStream_, "DeviceManagerPull", 1, 0, 1);
    if (received == 0 && receiveStream_) {
        receiveStream_->subscribe(this);
    } else {
        receiveStream_ = nullptr;
        LOG4CXX_ERROR(agentLogger(), "Failed to create receiving stream: " << received);
    }
    if (CreateStream(&sendStream_, "DeviceManagerPush", 0, 0, 1) == 0 && sendStream_) {
        sendStream_->subscribe(this);
    } else {
        sendStream_ = nullptr;
        LOG4CXX_ERROR(agentLogger(), "Failed to create sending stream.");
    }
    CreateMessageWindow();
    // Streams that came up before the subscriptions reported nothing.
    StartReceiveListThread();
}

DevicePicker::~DevicePicker() {
    // No stream call runs or comes once both are unsubscribed, so no list
    // thread starts any more.
    for (DovrelCommunication::IStream* stream : {receiveStream_, sendStream_})
        if (stream)
            stream->unsubscribe(this);
    listThreadKeepRunning_.store(false);
    if (stopEvent_)
        SetEvent(stopEvent_);
    HANDLE thread;
    {
        StateGuard guard(*this);
        thread = listThread_;
        listThread_ = nullptr;
    }
    if (thread) {
        if (WaitForSingleObject(thread, kListThreadStopWaitMs) != WAIT_OBJECT_0)
            LOG4CXX_ERROR(agentLogger(), "The device list thread did not end in time");
        CloseHandle(thread);
    }
    for (DovrelCommunication::IStream* stream : {receiveStream_, sendStream_})
        if (stream)
            ReleaseStream(stream);
    if (stopEvent_)
        CloseHandle(stopEvent_);
    DestroyMessageWindow();
    DevicePicker* self = this;
    g_devicePicker.compare_exchange_strong(self, nullptr);
    DeleteCriticalSection(&stateLock_);
}

DevicePicker* DevicePicker::instance() {
    return g_devicePicker.load();
}

// --- Streams -------------------------------------------------------------------

void DevicePicker::OnStreamStateChange(DovrelCommunication::IStream*, bool available) {
    StateGuard guard(*this);
    LOG4CXX_TRACE(agentLogger(), "entering DevicePicker::OnStreamStateChange()");
    LOG4CXX_TRACE(agentLogger(), "OnStreamStateChange(" << flag(available) << ")");
    LOG4CXX_DEBUG(agentLogger(), "Receiver's State:"
                                     << flag(receiveStream_ && receiveStream_->isAvailable()));
    LOG4CXX_DEBUG(agentLogger(),
                  "Sender's State:" << flag(sendStream_ && sendStream_->isAvailable()));
    startListThreadLocked();
    if (!available)
        devices_.clear();
}

void DevicePicker::OnStreamData(DovrelCommunication::IStream*, const void* data,
                                unsigned length) {
    dovrelsettings::healthPollCounter().store(0);
    onReceiverStreamMessageReceived(data, length);
}

void DevicePicker::StartReceiveListThread() {
    StateGuard guard(*this);
    startListThreadLocked();
}

void DevicePicker::startListThreadLocked() {
    if (!receiveStream_ || !sendStream_ || listThreadActive_ || !listThreadKeepRunning_.load())
        return;
    if (!receiveStream_->isAvailable() || !sendStream_->isAvailable())
        return;
    LOG4CXX_TRACE(agentLogger(), "Launching thread");
    if (listThread_) {
        // An ended thread's handle (it may still be on its way out).
        CloseHandle(listThread_);
        listThread_ = nullptr;
    }
    listThreadActive_ = true;
    listThread_ = CreateThread(nullptr, 0, CheckForReceivedListThread, this, 0, nullptr);
    if (!listThread_) {
        listThreadActive_ = false;
        const DWORD error = GetLastError();
        LOG4CXX_ERROR(agentLogger(), "Create Thread for getting the List failed: " << error);
    }
}

DWORD WINAPI DevicePicker::CheckForReceivedListThread(LPVOID parameter) {
    auto* self = static_cast<DevicePicker*>(parameter);
    LOG4CXX_DEBUG(agentLogger(), "Thread for getting the eList, started.");
    DeviceManagerMessage request;
    request.set_type(eRequestList);
    for (;;) {
        {
            // Deciding to end and ending are one step: a start asked for
            // meanwhile finds this thread still requesting.
            StateGuard guard(*self);
            if (self->listArrived_ || !self->listThreadKeepRunning_.load()) {
                self->listArrived_ = false;
                self->listThreadRunning_ = false;
                self->listThreadActive_ = false;
                break;
            }
            self->listThreadRunning_ = true;
        }
        LOG4CXX_TRACE(agentLogger(), "Requesting the list of devices.");
        self->sendData(request);
        WaitForSingleObject(self->stopEvent_, kListRequestPauseMs);
    }
    LOG4CXX_DEBUG(agentLogger(), "Thread for getting the eList, ended.");
    return 0;
}

void DevicePicker::sendData(const DeviceManagerMessage& message) {
    std::string block;
    message.SerializePartialToString(&block);
    if (!sendStream_)
        return;
    LOG4CXX_TRACE(agentLogger(), "Message Sent:" << message.DebugString());
    const int result = sendStream_->send(block.data(), static_cast<unsigned>(block.size()));
    if (result == 0)
        dovrelsettings::healthPollCounter().store(0);
    else
        LOG4CXX_ERROR(agentLogger(), "Message Sending not okay: " << result);
}

// --- Received messages ---------------------------------------------------------------

void DevicePicker::onReceiverStreamMessageReceived(const void* data, unsigned length) {
    DeviceManagerMessage message;
    // Parsed without the runtime's own complaint, so that a bad block
    // costs one line.
    if (length > static_cast<unsigned>(INT_MAX) || (length > 0 && !data) ||
        !message.ParsePartialFromArray(data, static_cast<int>(length)) ||
        !message.IsInitialized()) {
        LOG4CXX_ERROR(agentLogger(), "Dropped a device message that does not parse ("
                                         << length << " bytes)");
        return;
    }
    if (message.type() == ePeakValue)
        return;
    LOG4CXX_DEBUG(agentLogger(), "Message Received:" << message.DebugString());

    const DeviceMessageType type = message.type();
    if ((type == eAddDevice || type == eChangeDevice || type == eRemoveDevice ||
         type == eDeviceSelected) &&
        message.devices_size() == 0) {
        LOG4CXX_ERROR(agentLogger(), "Dropped a " << DeviceMessageType_Name(type)
                                                  << " message without a device");
        return;
    }
    bool refresh = true;
    switch (type) {
    case eStartup:
        handleStartup();
        break;
    case eList:
        handleList(message);
        break;
    case eAddDevice:
        handleAddDevice(message.devices(0));
        break;
    case eChangeDevice:
        handleChangeDevice(message.devices(0));
        break;
    case eRemoveDevice:
        refresh = handleRemoveDevice(message.devices(0));
        break;
    case eDeviceSelected:
        handleDeviceSelected(message.devices(0));
        break;
    default:
        break;
    }
    if (refresh) {
        listCameras(Table::Cameras, 0);
        SendSelectedCameraPosition();
    }
}

void DevicePicker::handleStartup() {
    StateGuard guard(*this);
    listArrived_ = false;
    devices_.clear();
    LOG4CXX_TRACE(agentLogger(), "Startup Message Received:");
    startListThreadLocked();
}

void DevicePicker::handleList(const DeviceManagerMessage& message) {
    {
        StateGuard guard(*this);
        if (listThreadActive_) {
            LOG4CXX_DEBUG(agentLogger(),
                          "Received eList, eList thread is active -> setting ListStatus to TRUE");
            listArrived_ = true;
        }
        devices_.clear();
        combinedAudio_ = false;
        for (const Device& device : message.devices()) {
            if (device.type() == eAudio)
                combinedAudio_ = true;
            devices_.emplace(deviceKeyOf(device), device); // the first of a key stays
        }
    }
    setLastActiveAudioPath();
}

void DevicePicker::handleAddDevice(const Device& device) {
    bool combined;
    {
        StateGuard guard(*this);
        if (device.type() == eAudio)
            combinedAudio_ = true;
        devices_.emplace(deviceKeyOf(device), device);
        combined = combinedAudio_;
        // In combined-audio mode the balloon waits for the device to become
        // active.
        if (combined)
            pendingNewDevice_ = device.hwid();
        else
            pendingNewDevice_.clear();
    }
    if (!combined) {
        LOG4CXX_DEBUG(agentLogger(), "Displaying balloon for a newly added item becoming selected");
        DeviceChangedBalloon(parenthesisedName(device.name()), kTitleNewDevice, false, false);
    }
    SendCameraList();
}

void DevicePicker::handleChangeDevice(const Device& device) {
    StateGuard guard(*this);
    if (device.type() == eAudio)
        combinedAudio_ = true;
    devices_[deviceKeyOf(device)] = device;
}

bool DevicePicker::handleRemoveDevice(const Device& device) {
    enum class Balloon { None, Separate, ActiveAudioGone, AudioGone, LastCameraGone, CameraGone };
    Balloon balloon = Balloon::None;
    std::wstring balloonName = ansiToWide(device.name());
    bool multiple = false;
    {
        StateGuard guard(*this);
        devices_.erase(deviceKeyOf(device));
        Device active;
        if (!combinedAudio_) {
            balloon = Balloon::Separate;
        } else if (device.type() == eAudio) {
            multiple = countAudioDevices() > 1;
            if (device.deviceselected()) {
                audioFallbackPending_ = true;
                balloon = Balloon::ActiveAudioGone;
            } else {
                if (findSelectedAudioDevice(active)) {
                    balloonName = ansiToWide(active.name());
                    adjustModelName(balloonName);
                }
                balloon = Balloon::AudioGone;
            }
        } else if (isAnyCamera(device)) {
            const int cameras = countCameras();
            if (device.deviceselected()) {
                cameraFallbackPending_ = cameras > 0;
                if (cameras == 0)
                    balloon = Balloon::LastCameraGone;
            } else {
                if (findSelectedCamera(active))
                    balloonName = ansiToWide(active.name());
                multiple = cameras > 1;
                balloon = Balloon::CameraGone;
            }
        }
    }
    SendCameraList();

    switch (balloon) {
    case Balloon::None:
        break;
    case Balloon::Separate:
        DeviceChangedBalloon(parenthesisedName(device.name()), kStringDeviceDisconnected, false,
                             false);
        break;
    case Balloon::ActiveAudioGone:
        LOG4CXX_DEBUG(agentLogger(), "The active audio device was removed");
        DeviceChangedBalloon(std::wstring(), kStringDeviceDisconnected, false, multiple);
        break;
    case Balloon::AudioGone:
        if (multiple) {
            DeviceChangedBalloon(balloonName, kStringDeviceDisconnected, false, true);
        } else {
            LOG4CXX_DEBUG(agentLogger(), "The last audio device was removed");
            DeviceChangedBalloon(std::wstring(), kStringDeviceDisconnected, false, false);
        }
        break;
    case Balloon::LastCameraGone:
        LastCameraDeviceRemovedBalloon();
        SendLastCameraRemoved();
        return false;
    case Balloon::CameraGone:
        DeviceChangedBalloon(balloonName, kStringDeviceDisconnected, false, multiple);
        break;
    }
    return true;
}

void DevicePicker::handleDeviceSelected(const Device& device) {
    enum class Balloon { None, NewDevice, CameraFallback, AudioFallback };
    Balloon balloon = Balloon::None;
    bool multiple = false;
    std::wstring balloonName = ansiToWide(device.name());
    adjustModelName(balloonName);
    const bool audio = device.type() == eAudio;
    const bool camera = isAnyCamera(device);
    {
        StateGuard guard(*this);
        devices_[deviceKeyOf(device)] = device;
        if (!pendingNewDevice_.empty() && pendingNewDevice_ == device.hwid()) {
            balloon = Balloon::NewDevice;
            multiple = audio ? countAudioDevices() > 1 : camera ? countCameras() > 1 : false;
            pendingNewDevice_.clear();
        } else if (camera && cameraFallbackPending_) {
            balloon = Balloon::CameraFallback;
            multiple = countCameras() > 1;
            cameraFallbackPending_ = false;
        } else if (audio && audioFallbackPending_) {
            balloon = Balloon::AudioFallback;
            multiple = countAudioDevices() > 1;
            audioFallbackPending_ = false;
        }
    }
    if (audio)
        writeLastActiveAudioPath(device.name(), device.hwid(), device.id());

    switch (balloon) {
    case Balloon::None:
        break;
    case Balloon::NewDevice:
        LOG4CXX_DEBUG(agentLogger(), "Displaying balloon for a newly added item becoming selected");
        DeviceChangedBalloon(balloonName, kTitleNewDevice, true, multiple);
        break;
    case Balloon::CameraFallback:
        LOG4CXX_DEBUG(agentLogger(),
                      "Displaying balloon for camera selected after fallback from one removed");
        DeviceChangedBalloon(balloonName, kStringDeviceDisconnected, true, multiple);
        break;
    case Balloon::AudioFallback:
        LOG4CXX_DEBUG(agentLogger(), "Displaying balloon for audio selected after fallback from "
                                     "active one removed");
        DeviceChangedBalloon(balloonName, kStringDeviceDisconnected, true, multiple);
        break;
    }
}

// --- Choosing a device ---------------------------------------------------------------

void DevicePicker::selectMenuSlot(int n) {
    DeviceKey key;
    {
        StateGuard guard(*this);
        if (n < 0 || n >= kSlots)
            return;
        key = menuSlots_[n];
    }
    if (!key.empty())
        deviceSelected(key);
}

void DevicePicker::selectCamera(int position) {
    DeviceKey key;
    {
        StateGuard guard(*this);
        if (position < 0 || position >= cameraCount_)
            return;
        key = cameraTable_[position];
    }
    if (!key.empty())
        deviceSelected(key);
}

void DevicePicker::deviceSelected(DeviceKey key) {
    if (key.id.empty() || key.hwId.empty()) {
        LOG4CXX_ERROR(agentLogger(), "Failed to set device, hwId was empty.");
        return;
    }
    DeviceManagerMessage message;
    {
        StateGuard guard(*this);
        const auto found = devices_.find(key);
        if (found == devices_.end())
            return;
        *message.add_devices() = found->second;
    }
    message.set_type(eSetDevice);
    sendData(message);
}

// --- Listing and counting ------------------------------------------------------------

void DevicePicker::clearMenuSlots() {
    StateGuard guard(*this);
    for (DeviceKey& slot : menuSlots_)
        slot = DeviceKey();
    for (int& position : checkPositions_)
        position = kNoPosition;
}

std::vector<std::wstring> DevicePicker::listDevices(Table table, int start, Section section,
                                                    DeviceFilter filter) {
    StateGuard guard(*this);
    const bool cameraTable = table == Table::Cameras;
    DeviceKey* const destination = cameraTable ? cameraTable_ : menuSlots_;
    if (cameraTable)
        selectedCameraPosition_ = 0;
    std::vector<std::wstring> names;
    int k = 0;
    for (const auto& [key, device] : devices_) {
        if (!filter(device))
            continue;
        std::wstring name = ansiToWide(device.name());
        if (name.empty())
            continue;
        const int position = start + k;
        if (position < 0 || position >= kSlots)
            break; // the table is full
        destination[position] = key;
        names.push_back(std::move(name));
        if (device.deviceselected()) {
            if (cameraTable)
                selectedCameraPosition_ = k;
            else
                checkPositions_[section] = position;
        }
        ++k;
    }
    if (cameraTable)
        cameraCount_ = start + k;
    return names;
}

std::vector<std::wstring> DevicePicker::listSpeakers(Table table, int start) {
    return listDevices(table, start, SpeakerSection, isSpeaker);
}
std::vector<std::wstring> DevicePicker::listMicrophones(Table table, int start) {
    return listDevices(table, start, MicrophoneSection, isMicrophone);
}
std::vector<std::wstring> DevicePicker::listRingers(Table table, int start) {
    return listDevices(table, start, RingerSection, isRinger);
}
std::vector<std::wstring> DevicePicker::listHandsets(Table table, int start) {
    return listDevices(table, start, CombinedAudioSection, isHandset);
}
std::vector<std::wstring> DevicePicker::listHeadsets(Table table, int start) {
    return listDevices(table, start, CombinedAudioSection, isHeadset);
}
std::vector<std::wstring> DevicePicker::listHandsFree(Table table, int start) {
    return listDevices(table, start, CombinedAudioSection, isHandsFree);
}
std::vector<std::wstring> DevicePicker::listCameras(Table table, int start) {
    return listDevices(table, start, CameraSection, isListedCamera);
}

int DevicePicker::countDevices(DeviceFilter filter) {
    StateGuard guard(*this);
    int count = 0;
    for (const auto& entry : devices_)
        count += filter(entry.second) ? 1 : 0;
    return count;
}

bool DevicePicker::findSelected(DeviceFilter filter, Device& device) {
    StateGuard guard(*this);
    for (const auto& entry : devices_) {
        if (filter(entry.second) && entry.second.deviceselected()) {
            device = entry.second;
            return true;
        }
    }
    return false;
}

int DevicePicker::countAudioDevices() {
    return countDevices(isAudioDevice);
}
int DevicePicker::countCameras() {
    return countDevices(isAnyCamera);
}
bool DevicePicker::findSelectedAudioDevice(Device& device) {
    return findSelected(isAudioDevice, device);
}
bool DevicePicker::findSelectedCamera(Device& device) {
    return findSelected(isAnyCamera, device);
}

size_t DevicePicker::deviceCount() {
    StateGuard guard(*this);
    return devices_.size();
}

bool DevicePicker::isCombinedAudio() {
    StateGuard guard(*this);
    return combinedAudio_;
}

int DevicePicker::checkPosition(Section section) {
    StateGuard guard(*this);
    return section >= 0 && section < SectionCount ? checkPositions_[section] : kNoPosition;
}

int DevicePicker::selectedCameraPosition() {
    StateGuard guard(*this);
    return selectedCameraPosition_;
}

// --- Names and balloons --------------------------------------------------------------

void DevicePicker::adjustModelName(std::wstring& name) {
    const size_t at = name.find(kModelName);
    if (at == std::wstring::npos)
        return;
    const size_t keep = at + (sizeof kModelName / sizeof kModelName[0] - 1) + 1;
    if (keep < name.size())
        name.resize(keep);
    name += loadLocalizedString(kStringConnectMicrophone);
}

std::wstring DevicePicker::parenthesisedName(const std::string& name) {
    const size_t open = name.find('(');
    const size_t begin = open == std::string::npos ? 0 : open + 1;
    const size_t close = name.find(')');
    const size_t end = close == std::string::npos || close < begin ? name.size() : close;
    return ansiToWide(name.substr(begin, end - begin));
}

void DevicePicker::setTrayIconData(NOTIFYICONDATAW* data, CRITICAL_SECTION* lock) {
    StateGuard guard(*this);
    trayIconData_ = data;
    trayIconLock_ = lock;
}

void DevicePicker::DeviceChangedBalloon(const std::wstring& name, int titleId,
                                        bool selectedChanged, bool clickToChange) {
    std::wstring title = loadLocalizedString(static_cast<UINT>(titleId));
    if (title.size() > kBalloonTitleLength)
        title.resize(kBalloonTitleLength);
    LOG4CXX_DEBUG(agentLogger(), "Displaying \"" << wideToUtf8(title) << "\" balloon for "
                                                 << wideToUtf8(name) << ". selectedChanged: "
                                                 << flag(selectedChanged)
                                                 << ", clickToChange: " << flag(clickToChange));
    std::wstring text;
    if (name.empty()) {
        text = loadLocalizedString(kStringClickToChange);
    } else if (isCombinedAudio()) {
        text = loadLocalizedString(selectedChanged ? kStringNowActive : kStringIsActive);
        replaceAll(text, L"%s", name);
        if (clickToChange)
            text += L"\n" + loadLocalizedString(kStringClickToChange);
    } else {
        text = name + L"\n" + loadLocalizedString(kStringClickToChange);
    }
    showBalloon(title, text);
}

void DevicePicker::LastCameraDeviceRemovedBalloon() {
    LOG4CXX_DEBUG(agentLogger(), "Displaying balloon for last camera removed");
    showBalloon(loadLocalizedString(kStringDeviceDisconnected),
                loadLocalizedString(kStringNoCameraConnected) + L"\n" +
                    loadLocalizedString(kStringClickForOptions));
}

void DevicePicker::showBalloon(const std::wstring& title, const std::wstring& text) {
    NOTIFYICONDATAW* data;
    CRITICAL_SECTION* lock;
    {
        StateGuard guard(*this);
        data = trayIconData_;
        lock = trayIconLock_;
    }
    if (!data)
        return;
    if (lock)
        EnterCriticalSection(lock);
    data->uFlags = NIF_INFO | NIF_GUID;
    data->dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    copyBalloonField(data->szInfoTitle, sizeof data->szInfoTitle / sizeof data->szInfoTitle[0],
                     title, kBalloonTitleLength);
    copyBalloonField(data->szInfo, sizeof data->szInfo / sizeof data->szInfo[0], text,
                     kBalloonTextLength);
    Shell_NotifyIconW(NIM_MODIFY, data);
    if (lock)
        LeaveCriticalSection(lock);
}
