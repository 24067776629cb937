// File names the Windows way on a Linux file system.
#pragma once

#include <string>
#include <vector>

namespace win32 {

// The program's own path and folder.
std::string programPath();
std::string programFolder();
// The path with backslashes as slashes.
std::string slashed(std::string path);
// The first of `candidates` that exists in `folder`, matching letter case
// exactly first, then without regard to case; empty when none.
std::string findInFolder(const std::string& folder, const std::vector<std::string>& candidates);
// The file name of a path.
std::string baseName(const std::string& path);
// Whether text ends with suffix, compared as names are.
bool endsWithIgnoringCase(const std::string& text, const std::string& suffix);

} // namespace win32
