// The file "last_active_audio_path.txt" as the device picker reads it after
// a list: any bytes on disk, read in text mode as lines, and the device the
// lines restore from a list of the thin client. The first byte chooses which
// devices of a small set (those of the picker's tests) the list holds; the
// rest is the file.
//
// Whatever the bytes, nothing may fault, and: the lines are the file's
// text split at its line feeds (a carriage return before a line feed being
// part of the line end); a file of other than three lines restores the
// list's active audio device and nothing else; three lines restore nothing,
// the device they name, a device of their name, or the active audio device;
// and a listed device written to the file is restored from it, unless a
// field of it holds a line feed.
#include "DeviceTable.h"
#include "FuzzCheck.h"
#include "TextMode.h"
#include "LastActiveAudioPath.h"

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace DeviceManagerVC;

namespace {

struct Spec {
    const char* name;
    const char* id;
    DeviceType type;
    const char* hwId;
    bool selected;
};

const Spec kDevices[] = {
    {"Headset", "id1", eAudio, "hw1", false},
    {"Handset", "id2", eAudio, "hw2", true},
    {"Headset", "id0", eAudio, "hw0", false},
    {"Camera", "id3", eCamera, "hw3", true},
    {"Speaker\r", "id4", eAudio, "hw4", true},
    {"", "id5", eAudio, "hw5", true},
    {"Headset", "", eAudio, "hw6", true},
    {"Ringer", "id7", eRinger, "", false},
};

void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* file = nullptr;
    check(fopen_s(&file, path.c_str(), "wb") == 0 && file);
    check(fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    check(fclose(file) == 0);
}

std::vector<std::string> readLines() {
    std::vector<std::string> lines;
    int error = 0;
    check(readLastActiveAudioFile(lines, error) && error == 0);
    return lines;
}

bool eligible(const Device& device) {
    return !device.name().empty() && !device.hwid().empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = lastActiveAudioPathFile();
    check(!path.empty());
    if (size < 1)
        return 0;

    DeviceManagerMessage list;
    list.set_type(eList);
    for (size_t k = 0; k < sizeof kDevices / sizeof kDevices[0]; ++k) {
        if (!(data[0] >> k & 1))
            continue;
        const Spec& spec = kDevices[k];
        Device* device = list.add_devices();
        device->set_name(spec.name);
        device->set_id(spec.id);
        device->set_type(spec.type);
        device->set_hwid(spec.hwId);
        device->set_deviceselected(spec.selected);
    }
    DeviceTable table;
    table.receive(list);
    const auto& devices = table.devices();

    // The file's lines.
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    writeBytes(path, bytes);
    const std::vector<std::string> lines = readLines();
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        check(lines[i].find('\n') == std::string::npos);
        joined += (i ? "\n" : "") + lines[i];
    }
    check(joined == textModeText(bytes));

    // What they restore.
    DeviceKey active;
    for (const auto& [key, device] : devices) {
        if (eligible(device) && device.type() == eAudio && device.deviceselected())
            active = key;
    }
    if (active.id.empty() || active.hwId.empty())
        active = DeviceKey();
    const DeviceKey restored = table.restoredDevice(lines).key;
    if (lines.size() != 3) {
        check(restored == active);
    } else if (!restored.empty()) {
        bool named = false;
        bool audio = false;
        for (const auto& [key, device] : devices) {
            if (!eligible(device))
                continue;
            if (device.name() == lines[0] &&
                ((device.hwid() == lines[1] && restored == DeviceKey{lines[2], lines[1]}) ||
                 restored == key))
                named = true;
            if (device.type() == eAudio && device.deviceselected() && restored == key)
                audio = !key.id.empty() && !key.hwId.empty();
        }
        check(named || audio);
    }

    // A listed device (one per input, by the file's length), written as the
    // picker writes it, comes back.
    std::vector<const Device*> writable;
    for (const auto& [key, device] : devices) {
        if (eligible(device) && (device.name() + device.hwid() + device.id()).find('\n') ==
                                    std::string::npos)
            writable.push_back(&device);
    }
    if (!writable.empty()) {
        const Device& device = *writable[bytes.size() % writable.size()];
        check(writeLastActiveAudioFile(device.name(), device.hwid(), device.id()));
        const std::vector<std::string> back = readLines();
        check(back == (std::vector<std::string>{device.name(), device.hwid(), device.id()}));
        check(table.restoredDevice(back).key == deviceKeyOf(device));
    }
    return 0;
}
