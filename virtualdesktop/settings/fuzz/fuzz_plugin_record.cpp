// The desktop plug-in's WM_COPYDATA record to the agent's message window,
// decided as the camera relay decides it. The first byte gives how many
// cameras the thin client listed (0 to 40, with an eCameraSpeaker among
// them, which is counted but not listed), the second the record's
// identifier, the rest its data. Only COPYDATA_SELECT_CAMERA (1) with at
// least four bytes may choose, and only a camera of the camera table, at
// the position its first four bytes give.
#include "DeviceTable.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace DeviceManagerVC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int cameras = data[0] % 41;
    const uint64_t identifier = data[1];
    const std::vector<uint8_t> record(data + 2, data + size);

    DeviceManagerMessage list;
    list.set_type(eList);
    for (int k = 0; k < cameras; ++k) {
        Device* device = list.add_devices();
        const std::string id = std::to_string(100 + k);
        device->set_name("Camera " + id);
        device->set_id(id);
        device->set_hwid("hw" + id);
        device->set_type(k == 3 ? eCameraSpeaker : k % 2 ? eCameraMic : eCamera);
    }
    DeviceTable table;
    table.receive(list); // the camera table as the plug-in last got it
    const std::vector<std::wstring> names = table.list(DeviceTable::Group::Cameras,
                                                       DeviceTable::Table::Cameras, 0);

    const DeviceChoice choice = table.chooseFromPluginRecord(
        identifier, record.empty() ? nullptr : record.data(), record.size());
    check(choice.kind != DeviceChoice::Kind::EmptyKey);
    if (choice.kind != DeviceChoice::Kind::SetDevice)
        return 0;
    check(identifier == 1 && record.size() >= 4);
    int32_t position;
    std::memcpy(&position, record.data(), sizeof position);
    check(position >= 0 && position < static_cast<int32_t>(names.size()));
    const Device& chosen = choice.message.devices(0);
    check(chosen.type() == eCamera || chosen.type() == eCameraMic);
    const std::wstring name(chosen.name().begin(), chosen.name().end());
    check(name == names[static_cast<size_t>(position)]);
    return 0;
}
