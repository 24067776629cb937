// LastActiveAudioPath.cpp - the last active combined-audio device, kept in
// "last_active_audio_path.txt" of the roaming settings folder and selected
// again when the thin client sends a new list.
#include "LastActiveAudioPath.h"

#include "AgentLog.h"
#include "ConfigStore.h"
#include "DevicePicker.h"

#include <stdio.h>

#include <cerrno>

using dovrelsettings::agentLogger;

namespace {

const char kLastActiveFileName[] = "last_active_audio_path.txt";

} // namespace

// The folder and the file name are joined as they are, with no separator added; an empty folder
// gives an empty path, which the reader and the writer both treat as no file.
std::string lastActiveAudioPathFile() {
    const std::string folder = GetRoamingConfigPath();
    return folder.empty() ? std::string() : folder + kLastActiveFileName;
}

// Three lines in the order restoredDevice reads them (name, hwId, id), joined by line feeds with
// none after the last.
std::string lastActiveAudioText(const std::string& name, const std::string& hwId,
                                const std::string& id) {
    return name + "\n" + hwId + "\n" + id;
}

// Splits on line feeds and always returns at least one line: "a\nb" gives {"a", "b"}, "a\n" gives
// {"a", ""} and "" gives {""}.
std::vector<std::string> lastActiveAudioLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        // On the last piece, end is npos, and substr with npos takes the rest of the text.
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

bool writeLastActiveAudioFile(const std::string& name, const std::string& hwId,
                              const std::string& id) {
    const std::string path = lastActiveAudioPathFile();
    FILE* file = nullptr;
    // Text mode: each line feed is a CR LF in the file.
    if (path.empty() || fopen_s(&file, path.c_str(), "wt") != 0 || !file)
        return false;
    const std::string content = lastActiveAudioText(name, hwId, id);
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
    return true;
}

bool readLastActiveAudioFile(std::vector<std::string>& lines, int& error) {
    const std::string path = lastActiveAudioPathFile();
    FILE* file = nullptr;
    // An empty path is reported as ENOENT without trying to open anything; otherwise the error is
    // what fopen_s returns. Text mode turns the file's CR LF back into line feeds before
    // splitting.
    error = path.empty() ? ENOENT : fopen_s(&file, path.c_str(), "rt");
    if (error != 0 || !file) {
        lines.clear();
        return false;
    }
    std::string text;
    char chunk[512];
    size_t got;
    // Reads the whole file in 512-byte chunks and stops when fread returns 0.
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    lines = lastActiveAudioLines(text);
    return true;
}

void DevicePicker::writeLastActiveAudioPath(std::string name, std::string hwId, std::string id) {
    if (!writeLastActiveAudioFile(name, hwId, id)) {
        LOG4CXX_ERROR(agentLogger(), "Badbit or Failbit was set on the stream, logical or read / "
                                     "write error on the I/O operation.");
        return;
    }
    LOG4CXX_DEBUG(agentLogger(), "Writing: " << name << " , " << id);
}

std::vector<std::string> DevicePicker::readLastActiveAudioPath() {
    std::vector<std::string> lines;
    int error = 0;
    if (!readLastActiveAudioFile(lines, error)) {
        LOG4CXX_ERROR(agentLogger(), "Could not open the file for reading user's last active "
                                     "audio path. Error #"
                                         << error);
        // No lines, so restoredDevice falls back to the active eAudio device.
        return {};
    }
    for (const std::string& line : lines)
        LOG4CXX_DEBUG(agentLogger(), "Reading: " << line);
    return lines;
}

// The file is read before the state lock is taken, and the selection is made after it is released.
// Only the table's decision runs under the lock.
void DevicePicker::setLastActiveAudioPath() {
    const std::vector<std::string> lines = readLastActiveAudioPath();
    DeviceTable::Restored restored;
    {
        StateGuard guard(*this);
        restored = table_.restoredDevice(lines);
    }
    if (!restored.note.empty())
        LOG4CXX_DEBUG(agentLogger(), restored.note);
    // An empty key means there is no device to select.
    if (!restored.key.empty())
        deviceSelected(restored.key);
}
