// The user's profile folders on the simulated machine: one place that says
// where the signed-in user's profile, its application-data folders and the
// Start menu's program folders lie under the machine root (native paths, no
// trailing separator).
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
// The user's Start-menu programs (CSIDL_PROGRAMS).
inline std::string userProgramsFolder() {
    return userRoamingFolder() + "/Microsoft/Windows/Start Menu/Programs";
}
// The machine's folder of program data shared by every user.
inline std::string programDataFolder() {
    return std::string(CompatWin32_MachineRoot()) + "/ProgramData";
}
// The Start-menu programs of every user (CSIDL_COMMON_PROGRAMS).
inline std::string commonProgramsFolder() {
    return programDataFolder() + "/Microsoft/Windows/Start Menu/Programs";
}

} // namespace compat::win32
