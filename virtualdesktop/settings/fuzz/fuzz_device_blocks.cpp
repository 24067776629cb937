// Blocks from the thin client on "DeviceManagerPull", one after another,
// as the device picker reads and decides them: each block read from its
// bytes, a message applied to one DeviceTable, then the menu laid out and
// every menu item and camera position chosen. The input is a sequence of
// blocks, each a 16-bit little-endian length and that many bytes (the
// rest, when it is shorter, is the last block).
//
// Whatever the bytes, nothing may fault, and the decisions hold: a block
// passed on is a typed message (a device message with its device), the
// tables keep their thirty keys, the menu's items take slots 0, 1, 2...,
// and every item and camera position chooses a device of the list (but the
// one device a list may hold without id and hwId, wherever it is listed).
#include "DeviceTable.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace DeviceManagerVC;

namespace {

void checkBlock(const DeviceBlock& block) {
    const DeviceMessageType type = block.message.type();
    const bool deviceMessage = type == eAddDevice || type == eChangeDevice ||
                               type == eRemoveDevice || type == eDeviceSelected;
    switch (block.kind) {
    case DeviceBlock::Kind::Unreadable:
        check(block.message.ByteSizeLong() == 0);
        break;
    case DeviceBlock::Kind::PeakValue:
        check(type == ePeakValue);
        break;
    case DeviceBlock::Kind::NoDevice:
        check(deviceMessage && block.message.devices_size() == 0);
        break;
    case DeviceBlock::Kind::Message:
        check(block.message.IsInitialized() && type != ePeakValue);
        check(!deviceMessage || block.message.devices_size() > 0);
        break;
    }
}

void checkActions(const std::vector<DeviceAction>& actions) {
    bool lastCamera = false;
    bool refreshed = false;
    for (const DeviceAction& action : actions) {
        switch (action.kind) {
        case DeviceAction::Kind::Trace:
        case DeviceAction::Kind::Debug:
            check(action.note != nullptr);
            break;
        case DeviceAction::Kind::Balloon:
            check(action.balloon.titleId == 150 || action.balloon.titleId == 153);
            check(action.balloon.form != DeviceBalloon::Name::None ||
                  action.balloon.name.empty());
            break;
        case DeviceAction::Kind::RememberAudio:
            check(action.device.type() == eAudio);
            break;
        case DeviceAction::Kind::SendLastCameraRemoved:
            lastCamera = true;
            break;
        case DeviceAction::Kind::SendSelectedCamera:
            refreshed = true;
            break;
        default:
            break;
        }
    }
    // The last camera's removal is the one message without the refresh.
    check(lastCamera != refreshed);
}

// A choice sends a device the list holds; only the one device keyed
// {"", ""} (a device without id and hwId) is listed yet chooses nothing.
void checkChoice(const DeviceTable& table, const DeviceChoice& choice, int& nothing) {
    if (choice.kind == DeviceChoice::Kind::Nothing)
        ++nothing;
    if (choice.kind != DeviceChoice::Kind::SetDevice)
        return;
    check(choice.message.type() == eSetDevice && choice.message.devices_size() == 1);
    check(table.devices().count(deviceKeyOf(choice.message.devices(0))) == 1);
}

void checkTable(DeviceTable& table) {
    const int unkeyed = table.devices().count(DeviceKey{}) > 0 ? 1 : 0;
    check(table.cameraCount() >= 0 && table.cameraCount() <= DeviceTable::kSlots);
    check(table.selectedCameraPosition() >= 0 &&
          (table.cameraCount() == 0 || table.selectedCameraPosition() < table.cameraCount()));
    int nothing = 0;
    for (int position = 0; position < table.cameraCount(); ++position)
        checkChoice(table, table.chooseCamera(position), nothing);
    check(nothing <= unkeyed);
    check(table.chooseCamera(table.cameraCount()).kind == DeviceChoice::Kind::Nothing);
    if (table.size() == 0)
        return; // the tray shows "Loading devices..." instead of a menu
    int next = 0;
    nothing = 0;
    for (const DeviceTable::MenuItem& item : table.menu()) {
        if (item.kind != DeviceTable::MenuItem::Kind::Device)
            continue;
        check(item.slot == next++ && item.slot < DeviceTable::kSlots && !item.name.empty());
        checkChoice(table, table.chooseMenuSlot(item.slot), nothing);
    }
    // The menu may list a device twice: with combined audio, once in its
    // bucket's section and once more among the cameras by its type.
    check(nothing <= 2 * unkeyed);
    check(table.chooseMenuSlot(next).kind == DeviceChoice::Kind::Nothing);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DeviceTable table;
    size_t at = 0;
    while (at < size) {
        size_t length = size - at;
        if (length >= 2) {
            const size_t said = data[at] | size_t(data[at + 1]) << 8;
            at += 2;
            length = said < size - at ? said : size - at;
        }
        // The block in a buffer of its own size, so a read past it faults.
        const std::vector<uint8_t> bytes(data + at, data + at + length);
        at += length;
        const DeviceBlock block =
            readDeviceBlock(bytes.empty() ? nullptr : bytes.data(), static_cast<unsigned>(bytes.size()));
        checkBlock(block);
        if (block.kind == DeviceBlock::Kind::Message)
            checkActions(table.receive(block.message));
        checkTable(table);
    }
    return 0;
}
