// LastActiveAudioPath.cpp - the last active combined-audio device, kept in
// "last_active_audio_path.txt" of the roaming settings folder and selected
// again when the thin client sends a new list.
#include "DevicePicker.h"

#include "AgentLog.h"
#include "ConfigStore.h"

#include <stdio.h>

#include <cerrno>

using dovrelsettings::agentLogger;

namespace {

const char kLastActiveFileName[] = "last_active_audio_path.txt";

// The file's path; empty when the roaming settings folder is not known.
std::string lastActiveAudioPathFile() {
    const std::string folder = GetRoamingConfigPath();
    return folder.empty() ? std::string() : folder + kLastActiveFileName;
}

} // namespace

void DevicePicker::writeLastActiveAudioPath(std::string name, std::string hwId, std::string id) {
    const std::string path = lastActiveAudioPathFile();
    FILE* file = nullptr;
    // Text mode: each line feed is a CR LF in the file.
    if (path.empty() || fopen_s(&file, path.c_str(), "wt") != 0 || !file) {
        LOG4CXX_ERROR(agentLogger(), "Badbit or Failbit was set on the stream, logical or read / "
                                     "write error on the I/O operation.");
        return;
    }
    LOG4CXX_DEBUG(agentLogger(), "Writing: " << name << " , " << id);
    const std::string content = name + "\n" + hwId + "\n" + id;
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

std::vector<std::string> DevicePicker::readLastActiveAudioPath() {
    const std::string path = lastActiveAudioPathFile();
    FILE* file = nullptr;
    const errno_t opened = path.empty() ? ENOENT : fopen_s(&file, path.c_str(), "rt");
    if (opened != 0 || !file) {
        LOG4CXX_ERROR(agentLogger(), "Could not open the file for reading user's last active "
                                     "audio path. Error #"
                                         << opened);
        return {};
    }
    // Every line feed ends a line; what follows the last one (possibly
    // nothing) is a line too.
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        const int c = fgetc(file);
        if (c != EOF && c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        LOG4CXX_DEBUG(agentLogger(), "Reading: " << line);
        lines.push_back(line);
        line.clear();
        if (c == EOF)
            break;
    }
    fclose(file);
    return lines;
}

void DevicePicker::setLastActiveAudioPath() {
    const std::vector<std::string> lines = readLastActiveAudioPath();
    DeviceTable::Restored restored;
    {
        StateGuard guard(*this);
        restored = table_.restoredDevice(lines);
    }
    if (!restored.note.empty())
        LOG4CXX_DEBUG(agentLogger(), restored.note);
    if (!restored.key.empty())
        deviceSelected(restored.key);
}
