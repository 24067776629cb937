// The user's profile folders on the simulated machine: one place that says
// where the signed-in user's profile and its application-data folders lie
// under the machine root (native paths, no trailing separator).
#pragma once

#include <win32/control.h>

#include <string>

namespace compat::win32 {

// "<machine root>/Users/user"
inline std::string userProfileFolder() {
    return std::string(CompatWin32_MachineRoot()) + "/Users/user";
}
// The roaming application-data folder (%APPDATA%).
inline std::string userRoamingFolder() {
    return userProfileFolder() + "/AppData/Roaming";
}
// The local application-data folder (%LOCALAPPDATA%).
inline std::string userLocalFolder() {
    return userProfileFolder() + "/AppData/Local";
}

} // namespace compat::win32
