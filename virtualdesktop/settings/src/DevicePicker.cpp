// DevicePicker.cpp - the device list, the thin client's messages, the
// user's choice, the listings and the balloons.
#include "DevicePicker.h"

#include "AgentLog.h"
#include "AgentText.h"
#include "HealthPollCounter.h"
#include "LocalizedStrings.h"

#include <algorithm>
#include <cstring>

using dovrelsettings::agentLogger;
using dovrelsettings::ansiToWide;
using dovrelsettings::wideToUtf8;
using namespace DeviceManagerVC;

namespace {

// Holds the picker that instance() returns. The destructor clears it only while it still points at
// that picker, so a later picker's registration is not undone.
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

// adjustModelName looks for this anywhere in a device name. Its length without the terminator, 10
// characters, fixes where the name is cut.
const wchar_t kModelName[] = L"Dovrel M41";

const char* flag(bool value) { return value ? "1" : "0"; }

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not replaced again. For example, "%s is active" with "%s" replaced by "Headset" gives "Headset
// is active".
void replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with) {
    for (size_t at = text.find(what); at != std::wstring::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// `text` into a fixed field of `capacity` characters, cut to fit, terminated.
void copyBalloonField(WCHAR* field, size_t capacity, const std::wstring& text, size_t limit) {
    // n is the smallest of the text's length, the caller's limit and the field's capacity less one
    // for the terminator. A 300-character text with limit 255, copied into a 256-character field,
    // copies 255 characters and writes the terminator at index 255. Capacity must be at least 1.
    const size_t n = std::min(std::min(text.size(), limit), capacity - 1);
    std::memcpy(field, text.data(), n * sizeof(WCHAR));
    field[n] = 0;
}

} // namespace

// --- Life ----------------------------------------------------------------------

DevicePicker::DevicePicker() {
    // The lock must exist before anything that takes it: the stream observers, the list thread and
    // the listings.
    InitializeCriticalSection(&stateLock_);
    // Manual-reset and unsignalled. Once the destructor sets it, every later wait of the list
    // thread returns at once instead of pausing for a second.
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Registered before the streams and the message window are made, and cleared only by this
    // picker's own destructor.
    g_devicePicker.store(this);

    // Both streams are made before either is subscribed: a stream calls its
    // observer on its own thread as soon as a thin client connects, and the
    // calls read both members.
    const int received = CreateStream(&receiveStream_, "DeviceManagerPull", 1, 0, 1);
    // A nonzero result or a null stream counts as failure. The member is then left null, which
    // sendData and startListThreadLocked check, so without both streams no list request is ever
    // sent.
    if (received != 0 || !receiveStream_) {
        receiveStream_ = nullptr;
        LOG4CXX_ERROR(agentLogger(), "Failed to create receiving stream: " << received);
    }
    if (CreateStream(&sendStream_, "DeviceManagerPush", 0, 0, 1) != 0 || !sendStream_) {
        sendStream_ = nullptr;
        LOG4CXX_ERROR(agentLogger(), "Failed to create sending stream.");
    }
    // Only the streams that were created are subscribed. The picker observes both, and
    // OnStreamStateChange treats a change on either one alike.
    for (DovrelCommunication::IStream* stream : {receiveStream_, sendStream_})
        if (stream)
            stream->subscribe(this);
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
    // The flag is cleared before the event is set, so the thread, once woken, sees it at its next
    // check under the lock and ends.
    listThreadKeepRunning_.store(false);
    if (stopEvent_)
        SetEvent(stopEvent_);
    HANDLE thread;
    {
        // The handle is taken under the lock but waited on outside it. The list thread takes the
        // same lock each round, so waiting while holding it would keep the thread stuck until the
        // timeout.
        StateGuard guard(*this);
        thread = listThread_;
        listThread_ = nullptr;
    }
    if (thread) {
        // On timeout the handle is closed anyway, and the thread may still be running.
        if (WaitForSingleObject(thread, kListThreadStopWaitMs) != WAIT_OBJECT_0)
            LOG4CXX_ERROR(agentLogger(), "The device list thread did not end in time");
        CloseHandle(thread);
    }
    // The streams are given back only after the list thread has ended or timed out, because that
    // thread sends through sendStream_.
    for (DovrelCommunication::IStream* stream : {receiveStream_, sendStream_})
        if (stream)
            ReleaseStream(stream);
    if (stopEvent_)
        CloseHandle(stopEvent_);
    DestroyMessageWindow();
    DevicePicker* self = this;
    g_devicePicker.compare_exchange_strong(self, nullptr);
    // Deleted last, after every step above that could take the lock.
    DeleteCriticalSection(&stateLock_);
}

DevicePicker* DevicePicker::instance() {
    return g_devicePicker.load();
}

// --- Streams -------------------------------------------------------------------

void DevicePicker::OnStreamStateChange(DovrelCommunication::IStream*, bool available) {
    // Both isAvailable calls and the start run under the lock. This makes the decision to start,
    // and the handle it stores, one step against the list thread's decision to end.
    StateGuard guard(*this);
    LOG4CXX_TRACE(agentLogger(), "entering DevicePicker::OnStreamStateChange()");
    LOG4CXX_TRACE(agentLogger(), "OnStreamStateChange(" << flag(available) << ")");
    LOG4CXX_DEBUG(agentLogger(), "Receiver's State:"
                                     << flag(receiveStream_ && receiveStream_->isAvailable()));
    LOG4CXX_DEBUG(agentLogger(),
                  "Sender's State:" << flag(sendStream_ && sendStream_->isAvailable()));
    // Runs on every change, up or down. A thread starts only when both streams exist and are
    // available and the table marks no list thread as active.
    startListThreadLocked();
    // Only the device list is emptied. The menu slots and the camera table keep their keys, but
    // choices are resolved through the list, so they select nothing until a new list arrives.
    if (!available)
        table_.streamDown();
}

void DevicePicker::OnStreamData(DovrelCommunication::IStream*, const void* data,
                                unsigned length) {
    // Any block from the thin client restarts the health watch's count at zero, including peak
    // values and data that will not parse.
    dovrelsettings::healthPollCounter().store(0);
    onReceiverStreamMessageReceived(data, length);
}

void DevicePicker::StartReceiveListThread() {
    StateGuard guard(*this);
    startListThreadLocked();
}

void DevicePicker::startListThreadLocked() {
    // These checks come before listRequestsWanted, so the table is marked active only when a
    // thread is about to be made.
    if (!receiveStream_ || !sendStream_ || !listThreadKeepRunning_.load())
        return;
    if (!receiveStream_->isAvailable() || !sendStream_->isAvailable())
        return;
    if (!table_.listRequestsWanted())
        return; // the running thread asks again
    LOG4CXX_TRACE(agentLogger(), "Launching thread");
    // This is reached only when the table marked no thread active. Any stored handle therefore
    // belongs to a thread that has already decided to end, and it is closed without waiting.
    if (listThread_) {
        // An ended thread's handle (it may still be on its way out).
        CloseHandle(listThread_);
        listThread_ = nullptr;
    }
    listThread_ = CreateThread(nullptr, 0, CheckForReceivedListThread, this, 0, nullptr);
    if (!listThread_) {
        // The table's active flag is reset, so the next state change or eStartup can try again.
        table_.listThreadFailed();
        const DWORD error = GetLastError();
        LOG4CXX_ERROR(agentLogger(), "Create Thread for getting the List failed: " << error);
    }
}

DWORD WINAPI DevicePicker::CheckForReceivedListThread(LPVOID parameter) {
    auto* self = static_cast<DevicePicker*>(parameter);
    LOG4CXX_DEBUG(agentLogger(), "Thread for getting the eList, started.");
    // The request is built once and sent unchanged each round.
    DeviceManagerMessage request;
    request.set_type(eRequestList);
    for (;;) {
        {
            // Deciding to end and ending are one step: a start asked for
            // meanwhile finds this thread still requesting.
            StateGuard guard(*self);
            // Stopping is true once the destructor has cleared keepRunning. Either that or an
            // arrived list ends the loop, and the table resets both of its flags in the same
            // locked step.
            if (!self->table_.keepRequesting(!self->listThreadKeepRunning_.load()))
                break;
        }
        LOG4CXX_TRACE(agentLogger(), "Requesting the list of devices.");
        // The send runs outside the lock. A failure is only logged, and the request is sent again
        // after the pause.
        self->sendData(request);
        // The thread pauses one second between requests, or returns at once when the destructor
        // sets the stop event. The result is not checked, because the next round's locked check
        // decides whether to go on.
        WaitForSingleObject(self->stopEvent_, kListRequestPauseMs);
    }
    LOG4CXX_DEBUG(agentLogger(), "Thread for getting the eList, ended.");
    return 0;
}

void DevicePicker::sendData(const DeviceManagerMessage& message) {
    std::string block;
    // The message is serialized even when there is no sending stream; nothing is sent then.
    message.SerializePartialToString(&block);
    if (!sendStream_)
        return;
    LOG4CXX_TRACE(agentLogger(), "Message Sent:" << message.DebugString());
    const int result = sendStream_->send(block.data(), static_cast<unsigned>(block.size()));
    // A zero result is success and restarts the health watch's count, as a received block does.
    if (result == 0)
        dovrelsettings::healthPollCounter().store(0);
    else
        LOG4CXX_ERROR(agentLogger(), "Message Sending not okay: " << result);
}

// --- Received messages ---------------------------------------------------------------

void DevicePicker::onReceiverStreamMessageReceived(const void* data, unsigned length) {
    // Parsing and classifying run without the lock. Only the table's update is locked.
    const DeviceBlock block = readDeviceBlock(data, length);
    if (block.kind == DeviceBlock::Kind::Unreadable) {
        LOG4CXX_ERROR(agentLogger(), "Dropped a device message that does not parse ("
                                         << length << " bytes)");
        return;
    }
    // Peak values are dropped before the debug log, so they leave no log line at all.
    if (block.kind == DeviceBlock::Kind::PeakValue)
        return;
    LOG4CXX_DEBUG(agentLogger(), "Message Received:" << block.message.DebugString());
    if (block.kind == DeviceBlock::Kind::NoDevice) {
        LOG4CXX_ERROR(agentLogger(), "Dropped a " << DeviceMessageType_Name(block.message.type())
                                                  << " message without a device");
        return;
    }
    std::vector<DeviceAction> actions;
    {
        StateGuard guard(*this);
        // The table returns what to do rather than doing it, so the sends, file writes and
        // balloons below run without the state lock.
        actions = table_.receive(block.message);
    }
    perform(actions);
}

void DevicePicker::perform(const std::vector<DeviceAction>& actions) {
    // Actions run in the table's order. For an eRemoveDevice, for example, the camera-list send
    // comes before the removal balloon, and the selected-camera send comes last.
    for (const DeviceAction& action : actions) {
        switch (action.kind) {
        case DeviceAction::Kind::Trace:
            LOG4CXX_TRACE(agentLogger(), action.note);
            break;
        case DeviceAction::Kind::Debug:
            LOG4CXX_DEBUG(agentLogger(), action.note);
            break;
        case DeviceAction::Kind::StartListRequests:
            // This takes the state lock again itself; this thread no longer holds it here.
            StartReceiveListThread();
            break;
        case DeviceAction::Kind::RestoreLastActive:
            setLastActiveAudioPath();
            break;
        case DeviceAction::Kind::RememberAudio:
            // The device is carried in the action because the file is written only after the lock
            // is released.
            writeLastActiveAudioPath(action.device.name(), action.device.hwid(),
                                     action.device.id());
            break;
        case DeviceAction::Kind::Balloon: {
            const DeviceBalloon& balloon = action.balloon;
            std::wstring name;
            // The form picks how the sent name becomes the balloon's name. Examples: "Speaker
            // (USB)" gives "USB" with Parenthesised. With None the name stays empty, and the text
            // becomes only the click-to-change line.
            switch (balloon.form) {
            case DeviceBalloon::Name::None:
                break;
            case DeviceBalloon::Name::AsSent:
                name = ansiToWide(balloon.name);
                break;
            case DeviceBalloon::Name::Parenthesised:
                name = parenthesisedName(balloon.name);
                break;
            case DeviceBalloon::Name::ModelAdjusted:
                name = ansiToWide(balloon.name);
                adjustModelName(name);
                break;
            }
            DeviceChangedBalloon(name, balloon.titleId, balloon.selectedChanged,
                                 balloon.clickToChange);
            break;
        }
        case DeviceAction::Kind::LastCameraBalloon:
            LastCameraDeviceRemovedBalloon();
            break;
        case DeviceAction::Kind::SendCameraList:
            SendCameraList();
            break;
        case DeviceAction::Kind::SendLastCameraRemoved:
            SendLastCameraRemoved();
            break;
        case DeviceAction::Kind::SendSelectedCamera:
            SendSelectedCameraPosition();
            break;
        }
    }
}

void DevicePicker::perform(const DeviceChoice& choice) {
    // Any other kind, such as a slot, position or key that names no listed device, sends nothing
    // and logs nothing.
    if (choice.kind == DeviceChoice::Kind::EmptyKey)
        LOG4CXX_ERROR(agentLogger(), "Failed to set device, hwId was empty.");
    else if (choice.kind == DeviceChoice::Kind::SetDevice)
        sendData(choice.message);
}

// --- Choosing a device ---------------------------------------------------------------

void DevicePicker::selectMenuSlot(int n) {
    // As in the two methods below, the table chooses under the lock and the send runs outside it.
    DeviceChoice choice;
    {
        StateGuard guard(*this);
        choice = table_.chooseMenuSlot(n);
    }
    perform(choice);
}

void DevicePicker::selectCamera(int position) {
    DeviceChoice choice;
    {
        StateGuard guard(*this);
        choice = table_.chooseCamera(position);
    }
    perform(choice);
}

void DevicePicker::deviceSelected(DeviceKey key) {
    DeviceChoice choice;
    {
        StateGuard guard(*this);
        choice = table_.choose(key);
    }
    perform(choice);
}

// --- Listing and counting ------------------------------------------------------------

void DevicePicker::clearMenuSlots() {
    StateGuard guard(*this);
    table_.clearMenuSlots();
}

std::vector<std::wstring> DevicePicker::listGroup(DeviceTable::Group group, Table table,
                                                  int start) {
    // Listing writes keys into the menu slots or the camera table, so it runs under the lock even
    // though it only returns names.
    StateGuard guard(*this);
    return table_.list(group, table, start);
}

std::vector<std::wstring> DevicePicker::listSpeakers(Table table, int start) {
    return listGroup(DeviceTable::Group::Speakers, table, start);
}
std::vector<std::wstring> DevicePicker::listMicrophones(Table table, int start) {
    return listGroup(DeviceTable::Group::Microphones, table, start);
}
std::vector<std::wstring> DevicePicker::listRingers(Table table, int start) {
    return listGroup(DeviceTable::Group::Ringers, table, start);
}
std::vector<std::wstring> DevicePicker::listHandsets(Table table, int start) {
    return listGroup(DeviceTable::Group::Handsets, table, start);
}
std::vector<std::wstring> DevicePicker::listHeadsets(Table table, int start) {
    return listGroup(DeviceTable::Group::Headsets, table, start);
}
std::vector<std::wstring> DevicePicker::listHandsFree(Table table, int start) {
    return listGroup(DeviceTable::Group::HandsFree, table, start);
}
std::vector<std::wstring> DevicePicker::listCameras(Table table, int start) {
    return listGroup(DeviceTable::Group::Cameras, table, start);
}

std::vector<DeviceTable::MenuItem> DevicePicker::menu() {
    StateGuard guard(*this);
    return table_.menu();
}

int DevicePicker::countAudioDevices() {
    StateGuard guard(*this);
    return table_.countAudioDevices();
}
int DevicePicker::countCameras() {
    StateGuard guard(*this);
    return table_.countCameras();
}

size_t DevicePicker::deviceCount() {
    StateGuard guard(*this);
    return table_.size();
}

bool DevicePicker::isCombinedAudio() {
    StateGuard guard(*this);
    return table_.isCombinedAudio();
}

int DevicePicker::checkPosition(Section section) {
    StateGuard guard(*this);
    return table_.checkPosition(section);
}

int DevicePicker::selectedCameraPosition() {
    StateGuard guard(*this);
    return table_.selectedCameraPosition();
}

// --- Names and balloons --------------------------------------------------------------

void DevicePicker::adjustModelName(std::wstring& name) {
    const size_t at = name.find(kModelName);
    if (at == std::wstring::npos)
        return;
    // keep reaches one character past the model. For "Dovrel M41 Handset" the model is at 0, so
    // keep is 11, and the name becomes "Dovrel M41 " followed by string 157. A name ending right
    // after the model is not cut.
    const size_t keep = at + (sizeof kModelName / sizeof kModelName[0] - 1) + 1;
    if (keep < name.size())
        name.resize(keep);
    name += loadLocalizedString(kStringConnectMicrophone);
}

std::wstring DevicePicker::parenthesisedName(const std::string& name) {
    // Examples: "Speaker (USB Audio)" gives "USB Audio"; "Speaker" gives "Speaker"; "a)b(c" gives
    // "c", because a ")" before the "(" is ignored.
    const size_t open = name.find('(');
    const size_t begin = open == std::string::npos ? 0 : open + 1;
    const size_t close = name.find(')');
    const size_t end = close == std::string::npos || close < begin ? name.size() : close;
    return ansiToWide(name.substr(begin, end - begin));
}

void DevicePicker::setTrayIconData(NOTIFYICONDATAW* data, CRITICAL_SECTION* lock) {
    // Set under the state lock because showBalloon reads both pointers on the stream threads.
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
    // There are three texts. An empty name gives only the click-to-change line. Combined audio
    // fills the name into the active-device string, adding the click line when asked. Otherwise
    // the name is followed by the click line.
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
        // Both pointers are copied under the state lock, which is released before the tray's lock
        // is taken. The state lock is therefore never held while the icon changes.
        data = trayIconData_;
        lock = trayIconLock_;
    }
    if (!data)
        return;
    if (lock)
        EnterCriticalSection(lock);
    // uFlags is replaced every time, so NIM_MODIFY carries only the balloon fields plus the GUID
    // that identifies the icon.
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
