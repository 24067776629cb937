// The user's profile folders on the simulated machine: one place that says
// where the signed-in user's profile, its application-data folders and the
// Start menu's program folders lie under the machine root (native paths, no
// trailing separator). Every process makes the shell's folders (below) at
// its first use of the machine root, as a Windows profile always has them.
#pragma once

#include <win32/control.h>

#include <string>

namespace compat::win32 {

// The folders below the machine root.
inline constexpr const char kUserProfileBelowRoot[] = "/Users/user";
inline constexpr const char kUserRoamingBelowRoot[] = "/Users/user/AppData/Roaming";
inline constexpr const char kUserLocalBelowRoot[] = "/Users/user/AppData/Local";
inline constexpr const char kUserProgramsBelowRoot[] =
    "/Users/user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
inline constexpr const char kProgramDataBelowRoot[] = "/ProgramData";
inline constexpr const char kCommonProgramsBelowRoot[] =
    "/ProgramData/Microsoft/Windows/Start Menu/Programs";
// The shell's folders, which exist on every machine.
inline constexpr const char* kShellFoldersBelowRoot[] = {
    kUserRoamingBelowRoot, kUserLocalBelowRoot, kUserProgramsBelowRoot, kCommonProgramsBelowRoot};

// "<machine root>/Users/user"
inline std::string userProfileFolder() {
    return std::string(CompatWin32_MachineRoot()) + kUserProfileBelowRoot;
}
// The roaming application-data folder (%APPDATA%).
inline std::string userRoamingFolder() {
    return std::string(CompatWin32_MachineRoot()) + kUserRoamingBelowRoot;
}
// The local application-data folder (%LOCALAPPDATA%).
inline std::string userLocalFolder() {
    return std::string(CompatWin32_MachineRoot()) + kUserLocalBelowRoot;
}
// The user's Start-menu programs (CSIDL_PROGRAMS).
inline std::string userProgramsFolder() {
    return std::string(CompatWin32_MachineRoot()) + kUserProgramsBelowRoot;
}
// The machine's folder of program data shared by every user.
inline std::string programDataFolder() {
    return std::string(CompatWin32_MachineRoot()) + kProgramDataBelowRoot;
}
// The Start-menu programs of every user (CSIDL_COMMON_PROGRAMS).
inline std::string commonProgramsFolder() {
    return std::string(CompatWin32_MachineRoot()) + kCommonProgramsBelowRoot;
}

} // namespace compat::win32
