// DeviceTable.h - the device picker's rules as a value: the thin client's
// devices as last reported, the keys behind the tray menu's items and the
// camera table, and what carries a balloon or a list request from one
// message to a later one; and what a block from the thin client, a stream
// change or the user's choice makes of them.
//
// A decision in, the new table and the actions to perform out: no lock, no
// logging, no stream, window or file. DevicePicker holds one table under
// its state lock, decides there and performs the actions outside it, in
// their order.
//
// Rules in one place:
//   - a block is one DeviceManagerMessage with its type; a device message
//     (added, changed, removed, selected) names its device first;
//   - a device is keyed {id, hwId}, a ringer's hwId followed by "_ringer";
//     a list keeps the first device of a key, a change or selection
//     replaces it;
//   - list requests run in rounds: a round opens when both streams come up
//     (also again while a request thread runs: a reconnection asks anew
//     whatever the thread saw before) and closes when a list arrives while
//     the thread runs;
//   - the menu's and the camera table's 30 keys: menu item 210 + n selects
//     slot n, a camera position selects the camera table's key; a key the
//     list no longer holds selects nothing.
#pragma once

#include "DeviceManagerMessages.pb.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A device of the list: {id, hwId}, with "_ringer" after the hwId of a
// ringer, so that a device that is also a ringer is listed twice. Ordered
// byte-wise by id, then hwId.
struct DeviceKey {
    std::string id;
    std::string hwId;

    bool operator<(const DeviceKey& other) const {
        return id != other.id ? id < other.id : hwId < other.hwId;
    }
    bool operator==(const DeviceKey& other) const {
        return id == other.id && hwId == other.hwId;
    }
    bool empty() const { return id.empty() && hwId.empty(); }
};

DeviceKey deviceKeyOf(const DeviceManagerVC::Device& device);

// Texts of the device menu (string identifiers of the program's tables).
constexpr unsigned IDS_NO_CAMERA = 111;
constexpr unsigned IDS_NO_AUDIO_DEVICE = 112;
constexpr unsigned IDS_NO_MICROPHONES = 120;
constexpr unsigned IDS_NO_SPEAKERS = 121;
constexpr unsigned IDS_NO_RINGERS = 122;
constexpr unsigned IDS_SPEAKER_HEADER = 123;
constexpr unsigned IDS_MICROPHONE_HEADER = 124;
constexpr unsigned IDS_RINGER_HEADER = 125;
constexpr unsigned IDS_CAMERA_HEADER = 126;

// The messages about one device (eAddDevice, eChangeDevice, eRemoveDevice,
// eDeviceSelected), which are nothing without it.
bool isDeviceMessage(DeviceManagerVC::DeviceMessageType type);

// A block received on "DeviceManagerPull", read from its bytes alone.
struct DeviceBlock {
    enum class Kind {
        Unreadable, // not a DeviceManagerMessage with its type (or null, or too long)
        PeakValue,  // ePeakValue: nothing to do and nothing to log
        NoDevice,   // a device message without its device: dropped
        Message,    // for DeviceTable::receive
    };
    Kind kind = Kind::Unreadable;
    DeviceManagerVC::DeviceManagerMessage message; // all but Unreadable
};
DeviceBlock readDeviceBlock(const void* data, unsigned length);

// A balloon on the tray icon: its title, the device name it shows (empty
// for none) and its two flags (DevicePicker::DeviceChangedBalloon).
struct DeviceBalloon {
    enum class Name {
        None,          // no name
        AsSent,        // the device's name
        Parenthesised, // the part of the name in parentheses
        ModelAdjusted, // the name through adjustModelName
    };
    Name form = Name::None;
    std::string name; // the name's bytes as the thin client sent them
    int titleId = 0;
    bool selectedChanged = false;
    bool clickToChange = false;
};

// One thing the picker does after a decision.
struct DeviceAction {
    enum class Kind {
        Trace,                 // a trace line: `note`
        Debug,                 // a debug line: `note`
        StartListRequests,     // a list-request thread, if both streams are up and none runs
        RestoreLastActive,     // a new list: the remembered audio device selected again
        RememberAudio,         // `device` is the last active audio device (its file)
        Balloon,               // `balloon`
        LastCameraBalloon,     // the "No camera connected" balloon
        SendCameraList,        // the camera table, listed again, to the plug-in
        SendLastCameraRemoved, // the plug-in hears that no camera is left
        SendSelectedCamera,    // the active camera's position to the plug-in
    };
    Kind kind = Kind::Trace;
    const char* note = nullptr;
    DeviceBalloon balloon;
    DeviceManagerVC::Device device;
};

// What a choice of the user or the plug-in sends.
struct DeviceChoice {
    enum class Kind {
        Nothing,   // no device there, or no longer listed
        EmptyKey,  // a key with an empty half: refused with an error line
        SetDevice, // `message`: eSetDevice with a copy of the listed device
    };
    Kind kind = Kind::Nothing;
    DeviceManagerVC::DeviceManagerMessage message;
};

class DeviceTable {
public:
    // The tray menu's device items and the camera table hold this many.
    static constexpr int kSlots = 30;
    static constexpr int kNoPosition = -1;
    // The menu's sections, each with its check position.
    enum Section { CameraSection, SpeakerSection, MicrophoneSection, RingerSection,
                   CombinedAudioSection, SectionCount };
    // Where a listing writes its keys: the tray menu's slots (and the
    // section's check position), or the camera table sent to the plug-in
    // (and the selected camera position).
    enum class Table { MenuSlots, Cameras };
    // Speakers, microphones, ringers (by type); handsets, headsets,
    // hands-free (by bucket, any type); cameras (eCamera and eCameraMic).
    enum class Group { Speakers, Microphones, Ringers, Handsets, Headsets, HandsFree, Cameras };

    DeviceTable();

    // A message of readDeviceBlock (kind Message): the list changed as the
    // message says, the camera table refreshed, and what to do, in order.
    std::vector<DeviceAction> receive(const DeviceManagerVC::DeviceManagerMessage& message);
    // A stream went down: the list is emptied.
    void streamDown();

    // List requests. Both streams are up: true when a request thread must
    // start (none runs); a running thread opens a new round instead, so a
    // list that arrived before a reconnection does not end it.
    bool listRequestsWanted();
    // The thread could not be started.
    void listThreadFailed();
    // The thread asks before each request: false, and the thread counts as
    // ended, once a list arrived in its round or when it is `stopping`.
    bool keepRequesting(bool stopping);
    bool listRequestsRunning() const { return listThreadActive_; }

    // Menu item 210 + n; a camera position; a key.
    DeviceChoice chooseMenuSlot(int n) const;
    DeviceChoice chooseCamera(int position) const;
    DeviceChoice choose(const DeviceKey& key) const;
    // The plug-in's WM_COPYDATA record: COPYDATA_SELECT_CAMERA (1) with at
    // least four bytes (a 32-bit position) chooses that camera while any
    // camera is listed; anything else chooses nothing.
    DeviceChoice chooseFromPluginRecord(uint64_t identifier, const void* data,
                                        size_t size) const;

    // The device to select again after a new list, from the last-active
    // file's lines (name, hwId, id): the remembered device, one of its name
    // when its key is gone, else the active eAudio device; empty when there
    // is none. `note` tells which, for the log (empty for the active one).
    struct Restored {
        DeviceKey key;
        std::string note;
    };
    Restored restoredDevice(const std::vector<std::string>& lines) const;

    // Empties the menu slots and clears the check positions.
    void clearMenuSlots();
    // The names (non-empty once converted, in list order) of a group's
    // devices; the k-th device's key goes to position start + k of `table`,
    // up to the table's end (the listing stops there). Into the menu
    // slots, the section's check position becomes that of the last listed
    // device that is selected; into the camera table, the selected camera
    // position too (0 when no listed camera is selected).
    std::vector<std::wstring> list(Group group, Table table, int start);

    // The device menu of a list that is not empty, its slots filled anew.
    // With more devices than items, each section leaves one item for every
    // later section that has a device, so no section with devices says it
    // has none; a section's "none" line only when its group is empty.
    struct MenuItem {
        enum class Kind { Header, Separator, Device };
        Kind kind = Kind::Header;
        unsigned text = 0;      // Header: the string's identifier
        std::wstring name;      // Device
        bool handsFree = false; // Device: the name goes through adjustModelName
        int slot = 0;           // Device: item 210 + slot
        bool checked = false;   // Device: the section's selected device
    };
    std::vector<MenuItem> menu();

    // eAudio devices; camera devices (eCamera, eCameraMic, eCameraSpeaker).
    int countAudioDevices() const;
    int countCameras() const;

    size_t size() const { return devices_.size(); }
    bool isCombinedAudio() const { return combinedAudio_; }
    int checkPosition(Section section) const;
    int selectedCameraPosition() const { return selectedCameraPosition_; }
    int cameraCount() const { return cameraCount_; }
    const std::map<DeviceKey, DeviceManagerVC::Device>& devices() const { return devices_; }

private:
    using DeviceFilter = bool (*)(const DeviceManagerVC::Device&);

    std::vector<std::wstring> listInto(Table table, int start, int end, Section section,
                                       DeviceFilter filter);
    int countDevices(DeviceFilter filter) const;
    int countListable(DeviceFilter filter) const;
    bool findSelected(DeviceFilter filter, DeviceManagerVC::Device& device) const;
    // The first (in list order) selected eAudio device or camera device.
    bool findSelectedAudioDevice(DeviceManagerVC::Device& device) const;
    bool findSelectedCamera(DeviceManagerVC::Device& device) const;

    void receiveList(const DeviceManagerVC::DeviceManagerMessage& message,
                     std::vector<DeviceAction>& actions);
    void receiveAdded(const DeviceManagerVC::Device& device, std::vector<DeviceAction>& actions);
    // False when the camera refresh must not follow (the last camera went).
    bool receiveRemoved(const DeviceManagerVC::Device& device, std::vector<DeviceAction>& actions);
    void receiveSelected(const DeviceManagerVC::Device& device,
                         std::vector<DeviceAction>& actions);
    // The camera table listed again and its sending to the plug-in.
    void sendCameraList(std::vector<DeviceAction>& actions);

    std::map<DeviceKey, DeviceManagerVC::Device> devices_;
    DeviceKey menuSlots_[kSlots];
    DeviceKey cameraTable_[kSlots];
    int cameraCount_ = 0;
    int selectedCameraPosition_ = 0;
    int checkPositions_[SectionCount];
    bool combinedAudio_ = false;
    std::string pendingNewDevice_;
    bool cameraFallbackPending_ = false;
    bool audioFallbackPending_ = false;
    bool listArrived_ = false;
    bool listThreadActive_ = false; // from its start until it decides to end
};
