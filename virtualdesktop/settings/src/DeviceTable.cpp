// DeviceTable.cpp - the device picker's decisions.
#include "DeviceTable.h"

#include "AgentText.h"

#include <climits>
#include <cstring>
#include <initializer_list>
#include <iterator>

using dovrelsettings::ansiToWide;
using namespace DeviceManagerVC;

namespace {

// String identifiers of the balloons' titles.
constexpr int kTitleNewDevice = 150;
// Also used as the title when a device takes over after a removal, not only for the removal
// itself.
constexpr int kTitleDeviceDisconnected = 153;

// The plug-in's record that chooses a camera by its position.
constexpr uint64_t kSelectCameraRecord = 1;

// The first four filters test the device type and the next three the bucket type, so one device
// can match a type group and a bucket group at once.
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

// Pairs a group's filter with the section whose check position a selected device of that group
// sets.
struct GroupRule {
    bool (*filter)(const Device&);
    DeviceTable::Section section;
};

// The three combined-audio groups share one section. Cameras, and any value not handled above,
// fall to the listed-camera rule.
GroupRule ruleOf(DeviceTable::Group group) {
    switch (group) {
    case DeviceTable::Group::Speakers:
        return {isSpeaker, DeviceTable::SpeakerSection};
    case DeviceTable::Group::Microphones:
        return {isMicrophone, DeviceTable::MicrophoneSection};
    case DeviceTable::Group::Ringers:
        return {isRinger, DeviceTable::RingerSection};
    case DeviceTable::Group::Handsets:
        return {isHandset, DeviceTable::CombinedAudioSection};
    case DeviceTable::Group::Headsets:
        return {isHeadset, DeviceTable::CombinedAudioSection};
    case DeviceTable::Group::HandsFree:
        return {isHandsFree, DeviceTable::CombinedAudioSection};
    case DeviceTable::Group::Cameras:
        break;
    }
    return {isListedCamera, DeviceTable::CameraSection};
}

DeviceAction note(DeviceAction::Kind kind, const char* text) {
    DeviceAction action;
    action.kind = kind;
    action.note = text;
    return action;
}

DeviceAction act(DeviceAction::Kind kind) {
    DeviceAction action;
    action.kind = kind;
    return action;
}

// With form None the name is left empty, whatever is passed.
DeviceAction balloon(DeviceBalloon::Name form, const std::string& name, int titleId,
                     bool selectedChanged, bool clickToChange) {
    DeviceAction action;
    action.kind = DeviceAction::Kind::Balloon;
    action.balloon.form = form;
    action.balloon.name = form == DeviceBalloon::Name::None ? std::string() : name;
    action.balloon.titleId = titleId;
    action.balloon.selectedChanged = selectedChanged;
    action.balloon.clickToChange = clickToChange;
    return action;
}

} // namespace

// A ringer's hwId gets a suffix, so it and another device with the same id and hwId stay apart. Id
// "5" with hwId "ABC" as a ringer gives the key {"5", "ABC_ringer"}.
DeviceKey deviceKeyOf(const Device& device) {
    DeviceKey key{device.id(), device.hwid()};
    if (device.type() == eRinger)
        key.hwId += "_ringer";
    return key;
}

// These four types carry their device in devices(0). receive reads that entry without a size
// check, relying on this and readDeviceBlock to drop ones with no device.
bool isDeviceMessage(DeviceMessageType type) {
    return type == eAddDevice || type == eChangeDevice || type == eRemoveDevice ||
           type == eDeviceSelected;
}

DeviceBlock readDeviceBlock(const void* data, unsigned length) {
    DeviceBlock block;
    // A length above INT_MAX cannot pass to the int-sized parse, and a null pointer with bytes
    // cannot be read. Both come back as the block was constructed.
    if (length > static_cast<unsigned>(INT_MAX) || (length > 0 && !data))
        return block;
    // Parsed without the runtime's own complaint: the caller logs one line.
    if (!block.message.ParsePartialFromArray(data, static_cast<int>(length)) ||
        !block.message.IsInitialized()) {
        // The message is cleared, so a half-parsed message is not passed on with the block.
        block.message.Clear();
        return block;
    }
    const DeviceMessageType type = block.message.type();
    // Peak values are classified first, whatever devices they carry.
    if (type == ePeakValue) {
        block.kind = DeviceBlock::Kind::PeakValue;
    } else if (isDeviceMessage(type) && block.message.devices_size() == 0) {
        block.kind = DeviceBlock::Kind::NoDevice;
    } else {
        block.kind = DeviceBlock::Kind::Message;
    }
    return block;
}

DeviceTable::DeviceTable() {
    // No position is checked until a listing finds a selected device.
    for (int& position : checkPositions_)
        position = kNoPosition;
}

// --- Received messages ---------------------------------------------------------------

std::vector<DeviceAction> DeviceTable::receive(const DeviceManagerMessage& message) {
    std::vector<DeviceAction> actions;
    const DeviceMessageType type = message.type();
    // The guard is repeated here because receive can be called without readDeviceBlock.
    if (type == ePeakValue || (isDeviceMessage(type) && message.devices_size() == 0))
        return actions; // readDeviceBlock does not pass these on
    bool refresh = true;
    switch (type) {
    case eStartup:
        // The thin client has restarted, so the list is forgotten and no list counts as arrived.
        // StartListRequests then starts a thread unless one is marked active.
        listArrived_ = false;
        devices_.clear();
        actions.push_back(note(DeviceAction::Kind::Trace, "Startup Message Received:"));
        actions.push_back(act(DeviceAction::Kind::StartListRequests));
        break;
    case eList:
        receiveList(message, actions);
        break;
    case eAddDevice:
        receiveAdded(message.devices(0), actions);
        break;
    case eChangeDevice: {
        const Device& changed = message.devices(0);
        if (changed.type() == eAudio)
            combinedAudio_ = true;
        // Unlike an add, a change inserts or overwrites. It can turn combined audio on but never
        // off.
        devices_[deviceKeyOf(changed)] = changed;
        break;
    }
    case eRemoveDevice:
        refresh = receiveRemoved(message.devices(0), actions);
        break;
    case eDeviceSelected:
        receiveSelected(message.devices(0), actions);
        break;
    default:
        break;
    }
    // This runs for every type, including ones the switch ignores, unless receiveRemoved returned
    // false. The camera table is rebuilt and the selected position is sent after the other
    // actions.
    if (refresh) {
        list(Group::Cameras, Table::Cameras, 0);
        actions.push_back(act(DeviceAction::Kind::SendSelectedCamera));
    }
    return actions;
}

void DeviceTable::receiveList(const DeviceManagerMessage& message,
                              std::vector<DeviceAction>& actions) {
    // The flag is set only while a thread is marked active; the thread sees it at its next check
    // and ends. A list at other times updates the devices without touching thread state.
    if (listThreadActive_) {
        actions.push_back(note(DeviceAction::Kind::Debug,
                               "Received eList, eList thread is active -> setting ListStatus to "
                               "TRUE"));
        listArrived_ = true;
    }
    devices_.clear();
    // Combined audio is recomputed from this list alone: true when any listed device is eAudio.
    combinedAudio_ = false;
    for (const Device& device : message.devices()) {
        if (device.type() == eAudio)
            combinedAudio_ = true;
        devices_.emplace(deviceKeyOf(device), device); // the first of a key stays
    }
    // Added after every list, so the remembered device is selected again with each one.
    actions.push_back(act(DeviceAction::Kind::RestoreLastActive));
}

void DeviceTable::receiveAdded(const Device& device, std::vector<DeviceAction>& actions) {
    if (device.type() == eAudio)
        combinedAudio_ = true;
    // A device whose key is already listed is not replaced.
    devices_.emplace(deviceKeyOf(device), device);
    // In combined-audio mode the balloon waits for the device to become
    // active.
    if (combinedAudio_) {
        // Only the latest add is remembered by hwId. An earlier pending hwId is overwritten, and
        // its balloon never comes.
        pendingNewDevice_ = device.hwid();
    } else {
        pendingNewDevice_.clear();
        actions.push_back(note(DeviceAction::Kind::Debug,
                               "Displaying balloon for a newly added item becoming selected"));
        actions.push_back(balloon(DeviceBalloon::Name::Parenthesised, device.name(),
                                  kTitleNewDevice, false, false));
    }
    // The camera list goes to the plug-in after every add, of any device type.
    sendCameraList(actions);
}

bool DeviceTable::receiveRemoved(const Device& device, std::vector<DeviceAction>& actions) {
    // The device is erased before counting, so the counts below exclude it. With three eAudio
    // devices and a non-selected one removed, two remain and multiple is true.
    devices_.erase(deviceKeyOf(device));
    sendCameraList(actions);
    Device active;
    // Outside combined mode every removal gets a balloon. Within it, only eAudio and camera
    // removals do.
    if (!combinedAudio_) {
        actions.push_back(balloon(DeviceBalloon::Name::Parenthesised, device.name(),
                                  kTitleDeviceDisconnected, false, false));
    } else if (device.type() == eAudio) {
        const bool multiple = countAudioDevices() > 1;
        if (device.deviceselected()) {
            audioFallbackPending_ = true;
            actions.push_back(note(DeviceAction::Kind::Debug, "The active audio device was removed"));
            actions.push_back(balloon(DeviceBalloon::Name::None, std::string(),
                                      kTitleDeviceDisconnected, false, multiple));
        } else if (multiple) {
            // The active one is named; without one, the removed one.
            const bool found = findSelectedAudioDevice(active);
            actions.push_back(balloon(found ? DeviceBalloon::Name::ModelAdjusted
                                            : DeviceBalloon::Name::AsSent,
                                      found ? active.name() : device.name(),
                                      kTitleDeviceDisconnected, false, true));
        } else {
            actions.push_back(note(DeviceAction::Kind::Debug, "The last audio device was removed"));
            actions.push_back(balloon(DeviceBalloon::Name::None, std::string(),
                                      kTitleDeviceDisconnected, false, false));
        }
    } else if (isAnyCamera(device)) {
        const int cameras = countCameras();
        if (device.deviceselected()) {
            // A fallback is pending only when cameras remain. Its balloon waits for the
            // eDeviceSelected of the camera that takes over.
            cameraFallbackPending_ = cameras > 0;
            if (cameras == 0) {
                actions.push_back(act(DeviceAction::Kind::LastCameraBalloon));
                actions.push_back(act(DeviceAction::Kind::SendLastCameraRemoved));
                // False suppresses the camera-table refresh and SendSelectedCamera in receive;
                // SendLastCameraRemoved tells the plug-in instead.
                return false;
            }
        } else {
            const bool found = findSelectedCamera(active);
            actions.push_back(balloon(DeviceBalloon::Name::AsSent,
                                      found ? active.name() : device.name(),
                                      kTitleDeviceDisconnected, false, cameras > 1));
        }
    }
    return true;
}

void DeviceTable::receiveSelected(const Device& device, std::vector<DeviceAction>& actions) {
    const bool audio = device.type() == eAudio;
    const bool camera = isAnyCamera(device);
    // The device is stored even if it was not listed before.
    devices_[deviceKeyOf(device)] = device;
    if (audio) {
        DeviceAction remember = act(DeviceAction::Kind::RememberAudio);
        remember.device = device;
        actions.push_back(remember);
    }
    // Matching is by hwId alone. At most one of the three balloons is chosen, in this order: a
    // pending new device, then a camera fallback, then an audio fallback.
    if (!pendingNewDevice_.empty() && pendingNewDevice_ == device.hwid()) {
        // A device that is neither eAudio nor a camera counts as not multiple.
        const bool multiple = audio ? countAudioDevices() > 1 : camera && countCameras() > 1;
        pendingNewDevice_.clear();
        actions.push_back(note(DeviceAction::Kind::Debug,
                               "Displaying balloon for a newly added item becoming selected"));
        actions.push_back(balloon(DeviceBalloon::Name::ModelAdjusted, device.name(),
                                  kTitleNewDevice, true, multiple));
    } else if (camera && cameraFallbackPending_) {
        cameraFallbackPending_ = false;
        actions.push_back(note(DeviceAction::Kind::Debug,
                               "Displaying balloon for camera selected after fallback from one "
                               "removed"));
        actions.push_back(balloon(DeviceBalloon::Name::ModelAdjusted, device.name(),
                                  kTitleDeviceDisconnected, true, countCameras() > 1));
    } else if (audio && audioFallbackPending_) {
        audioFallbackPending_ = false;
        actions.push_back(note(DeviceAction::Kind::Debug,
                               "Displaying balloon for audio selected after fallback from active "
                               "one removed"));
        actions.push_back(balloon(DeviceBalloon::Name::ModelAdjusted, device.name(),
                                  kTitleDeviceDisconnected, true, countAudioDevices() > 1));
    }
}

void DeviceTable::sendCameraList(std::vector<DeviceAction>& actions) {
    // The camera table as the plug-in gets it (the picker lists it again
    // when it sends, from the same list).
    list(Group::Cameras, Table::Cameras, 0);
    actions.push_back(act(DeviceAction::Kind::SendCameraList));
}

// Only the devices are cleared. Combined audio, the slots, the camera table, the check positions
// and the pending states stay.
void DeviceTable::streamDown() {
    devices_.clear();
}

// --- List requests -------------------------------------------------------------------

bool DeviceTable::listRequestsWanted() {
    if (listThreadActive_) {
        // A list that arrived before the streams came up again says nothing
        // of the thin client now connected: this round asks again.
        listArrived_ = false;
        return false;
    }
    // Marked active here, under the lock. The caller must then make the thread, or call
    // listThreadFailed.
    listThreadActive_ = true;
    listArrived_ = false;
    return true;
}

void DeviceTable::listThreadFailed() {
    listThreadActive_ = false;
}

bool DeviceTable::keepRequesting(bool stopping) {
    // Both flags are cleared together, so the next listRequestsWanted starts a new thread.
    if (listArrived_ || stopping) {
        listArrived_ = false;
        listThreadActive_ = false;
        return false;
    }
    return true;
}

// --- Choices -------------------------------------------------------------------------

DeviceChoice DeviceTable::chooseMenuSlot(int n) const {
    // Out-of-range and empty slots give a default choice, which sends nothing.
    if (n < 0 || n >= kSlots || menuSlots_[n].empty())
        return {};
    return choose(menuSlots_[n]);
}

DeviceChoice DeviceTable::chooseCamera(int position) const {
    // Positions are bounded by cameraCount_ from the last camera listing.
    if (position < 0 || position >= cameraCount_ || cameraTable_[position].empty())
        return {};
    return choose(cameraTable_[position]);
}

DeviceChoice DeviceTable::choose(const DeviceKey& key) const {
    DeviceChoice choice;
    // A key with an empty part is reported separately from a key that simply isn't listed; the
    // latter gives a default choice.
    if (key.id.empty() || key.hwId.empty()) {
        choice.kind = DeviceChoice::Kind::EmptyKey;
        return choice;
    }
    const auto found = devices_.find(key);
    if (found == devices_.end())
        return choice;
    choice.kind = DeviceChoice::Kind::SetDevice;
    choice.message.set_type(eSetDevice);
    *choice.message.add_devices() = found->second;
    return choice;
}

DeviceChoice DeviceTable::chooseFromPluginRecord(uint64_t identifier, const void* data,
                                                 size_t size) const {
    int32_t position;
    // Only the select-camera record with at least four bytes is read, and only while a camera is
    // counted. memcpy reads the int32 even when data is unaligned. Negative positions are rejected
    // by chooseCamera.
    if (identifier != kSelectCameraRecord || size < sizeof position || !data ||
        countCameras() == 0)
        return {};
    std::memcpy(&position, data, sizeof position);
    return chooseCamera(position);
}

// lines are the file's name, hwId and id. The first listed device with the same name and hwId
// wins, with the key built from the file's id and hwId. Example: {"Headset", "H1", "7"} gives
// {"7", "H1"}.
DeviceTable::Restored DeviceTable::restoredDevice(const std::vector<std::string>& lines) const {
    Restored restored;
    DeviceKey fallback;
    for (const auto& [key, device] : devices_) {
        // Devices without a name or hwId are skipped entirely, even as the fallback.
        if (device.name().empty() || device.hwid().empty())
            continue;
        if (lines.size() == 3 && lines[0] == device.name()) {
            const DeviceKey remembered{lines[2], lines[1]};
            if (lines[1] == device.hwid()) {
                restored.key = remembered;
                restored.note = "Setting: " + device.name() + "," + device.hwid();
                return restored;
            }
            const auto listed = devices_.find(remembered);
            if (listed == devices_.end()) {
                // The remembered device came back under another hwId: this
                // device of the same name is taken.
                restored.key = key;
                restored.note = "Setting: " + device.name();
                return restored;
            }
            if (listed->second.name() == lines[0])
                continue; // the remembered one comes later in the walk
        }
        // The fallback is the last selected eAudio device met in the walk.
        if (device.type() == eAudio && device.deviceselected())
            fallback = key;
    }
    // With no match and no fallback, restored.key stays as constructed.
    if (!fallback.id.empty() && !fallback.hwId.empty())
        restored.key = fallback;
    return restored;
}

// --- Listing and counting ------------------------------------------------------------

void DeviceTable::clearMenuSlots() {
    for (DeviceKey& slot : menuSlots_)
        slot = DeviceKey();
    for (int& position : checkPositions_)
        position = kNoPosition;
}

std::vector<std::wstring> DeviceTable::list(Group group, Table table, int start) {
    const GroupRule rule = ruleOf(group);
    // The whole slot range is used; only menu() passes a smaller end.
    return listInto(table, start, kSlots, rule.section, rule.filter);
}

std::vector<std::wstring> DeviceTable::listInto(Table table, int start, int end, Section section,
                                                DeviceFilter filter) {
    const bool cameraTable = table == Table::Cameras;
    DeviceKey* const destination = cameraTable ? cameraTable_ : menuSlots_;
    // The selected camera position resets to 0 on each camera listing, so it reads 0 when no
    // camera is selected.
    if (cameraTable)
        selectedCameraPosition_ = 0;
    std::vector<std::wstring> names;
    int k = 0;
    for (const auto& [key, device] : devices_) {
        if (!filter(device))
            continue;
        std::wstring name = ansiToWide(device.name());
        // A name that converts to empty text is skipped without taking a position; countListable
        // applies the same test.
        if (name.empty())
            continue;
        const int position = start + k;
        // For example, start 3 and end 6 with five matching devices fill positions 3, 4 and 5,
        // then stop with k at 3.
        if (position < 0 || position >= end || position >= kSlots)
            break; // the table is full
        destination[position] = key;
        names.push_back(std::move(name));
        // For the camera table the selected position is k, counted from start. For the menu it is
        // the absolute slot stored for the section.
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

std::vector<DeviceTable::MenuItem> DeviceTable::menu() {
    // Starting from cleared slots means slots and check positions left from an earlier menu can't
    // be chosen or checked.
    clearMenuSlots();
    std::vector<MenuItem> items;
    auto header = [&](unsigned text) {
        MenuItem item;
        item.text = text;
        items.push_back(item);
    };
    auto separator = [&] {
        MenuItem item;
        item.kind = MenuItem::Kind::Separator;
        items.push_back(item);
    };
    int next = 0;
    // Lists a section's groups into the slots it may use, leaving one for
    // each later section with a device; false when it listed nothing.
    auto devices = [&](std::initializer_list<DeviceFilter> filters, Section section,
                       int laterSections, bool handsFree) {
        // One slot is kept back for each later section that has a listable device. With three such
        // sections, the last three slots stay free for them.
        const int end = kSlots - laterSections;
        const int first = static_cast<int>(items.size());
        bool any = false;
        for (DeviceFilter filter : filters) {
            const std::vector<std::wstring> names =
                listInto(Table::MenuSlots, next, end, section, filter);
            for (const std::wstring& name : names) {
                MenuItem item;
                item.kind = MenuItem::Kind::Device;
                item.name = name;
                // Only items listed through the hands-free filter, in the combined section, are
                // marked.
                item.handsFree = handsFree && filter == isHandsFree;
                item.slot = next++;
                items.push_back(item);
                any = true;
            }
        }
        // Checks are applied after every filter of the section has run, since any of them may set
        // its check position.
        for (size_t k = static_cast<size_t>(first); k < items.size(); ++k)
            items[k].checked = items[k].slot == checkPositions_[section];
        return any;
    };
    // Set to 1 when a camera will be listed, so every earlier section keeps one slot for the
    // camera section.
    const int cameras = countListable(isListedCamera) > 0 ? 1 : 0;
    if (combinedAudio_) {
        const bool any = devices({isHandset, isHeadset, isHandsFree}, CombinedAudioSection,
                                 cameras, true);
        if (!any)
            header(IDS_NO_AUDIO_DEVICE);
    } else {
        struct Group {
            unsigned header;
            unsigned none;
            DeviceFilter filter;
            Section section;
        };
        static const Group groups[] = {
            {IDS_SPEAKER_HEADER, IDS_NO_SPEAKERS, isSpeaker, SpeakerSection},
            {IDS_MICROPHONE_HEADER, IDS_NO_MICROPHONES, isMicrophone, MicrophoneSection},
            {IDS_RINGER_HEADER, IDS_NO_RINGERS, isRinger, RingerSection},
        };
        for (const Group& group : groups) {
            // A separator goes between groups, not before the first.
            if (&group != groups)
                separator();
            header(group.header);
            separator();
            int later = cameras;
            for (const Group* after = &group + 1; after != std::end(groups); ++after)
                later += countListable(after->filter) > 0 ? 1 : 0;
            // The "none" line comes first, as the section's only line.
            if (countListable(group.filter) == 0)
                header(group.none);
            devices({group.filter}, group.section, later, false);
        }
        separator();
        header(IDS_CAMERA_HEADER);
    }
    separator();
    if (cameras == 0)
        header(IDS_NO_CAMERA);
    // Cameras come last and keep back no slots.
    devices({isListedCamera}, CameraSection, 0, false);
    return items;
}

int DeviceTable::countDevices(DeviceFilter filter) const {
    int count = 0;
    for (const auto& entry : devices_)
        count += filter(entry.second) ? 1 : 0;
    return count;
}

// This mirrors listInto's skip of empty names, so kept-back slots match what will actually be
// listed.
int DeviceTable::countListable(DeviceFilter filter) const {
    int count = 0;
    for (const auto& entry : devices_)
        count += filter(entry.second) && !ansiToWide(entry.second.name()).empty() ? 1 : 0;
    return count;
}

// The first selected match in the walk is returned, and device is left untouched when there is
// none.
bool DeviceTable::findSelected(DeviceFilter filter, Device& device) const {
    for (const auto& entry : devices_) {
        if (filter(entry.second) && entry.second.deviceselected()) {
            device = entry.second;
            return true;
        }
    }
    return false;
}

int DeviceTable::countAudioDevices() const {
    return countDevices(isAudioDevice);
}
int DeviceTable::countCameras() const {
    return countDevices(isAnyCamera);
}
bool DeviceTable::findSelectedAudioDevice(Device& device) const {
    return findSelected(isAudioDevice, device);
}
bool DeviceTable::findSelectedCamera(Device& device) const {
    return findSelected(isAnyCamera, device);
}

int DeviceTable::checkPosition(Section section) const {
    // A section outside the range reads as no position rather than indexing out of bounds.
    return section >= 0 && section < SectionCount ? checkPositions_[section] : kNoPosition;
}
