// The process and registry reads under the Lync presence test, shared by the
// bridge and the watcher program.
#pragma once

#include <windows.h>

#include <string>

namespace LyncBridge {

// Whether a process with this image name runs (letter case ignored).
bool isProcessRunning(const std::string& imageName);
// Reads the DWORD "UpAndRunning" of an open key into *value; the status of
// the read (0 on success), -1 for a null destination. A failed read leaves
// *value unchanged.
long readUpAndRunningValue(HKEY key, DWORD* value);

} // namespace LyncBridge
