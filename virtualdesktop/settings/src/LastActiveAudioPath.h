// LastActiveAudioPath.h - the file "last_active_audio_path.txt" of the
// roaming settings folder, which keeps the last active combined-audio device
// as three lines: its name, hwId and id, each the field's bytes as received.
// The device picker writes it and reads it back after each list; these are
// its reading and writing without the picker.
#pragma once

#include <string>
#include <vector>

// The file's path; empty when the roaming settings folder is not known.
std::string lastActiveAudioPathFile();

// The file's text for a device: the three fields, each but the last ended
// by a line feed (which text mode writes as a carriage return and line feed).
std::string lastActiveAudioText(const std::string& name, const std::string& hwId,
                                const std::string& id);
// The lines of the file's text as text mode reads it: every line feed ends
// a line, and what follows the last one (possibly nothing) is a line too.
std::vector<std::string> lastActiveAudioLines(const std::string& text);

// Replaces the file with the device's text, in text mode; false when the
// file cannot be opened (write errors after that are not reported).
bool writeLastActiveAudioFile(const std::string& name, const std::string& hwId,
                              const std::string& id);
// The file's lines, read in text mode; false, with the C run time's error
// number in `error`, when it cannot be opened.
bool readLastActiveAudioFile(std::vector<std::string>& lines, int& error);
