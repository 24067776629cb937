// DevicePickerShortcut.h - the Start-menu shortcut to DevicePicker, the
// device selector of the thin client's maker (a program outside this
// system), in the product's program folder: "\Ostwick", else the earlier
// client's "\Drovik 8", whichever exists below the all-users Programs
// folder. The shortcut is written for all users when that is allowed, else
// for the current user, and only when neither has it yet.
//
// Runs on the thread that makes the integration object, before its streams
// are opened. COM is initialised for the time of the write and left as the
// thread had it.
#ifndef DEVICE_PICKER_SHORTCUT_H
#define DEVICE_PICKER_SHORTCUT_H

#include <windows.h>

#include <string>

namespace dovrel {

// 0 when the shortcut was written or there was nothing to do (no product
// folder, a shortcut already there); otherwise a Windows error number of the
// last write tried: 2 no DevicePicker.exe found (nothing is written), 5 the
// save was refused, 6 no shell link object, 29 the object offers no file
// interface, 87 the target or description was refused, or the save's own
// error.
int createDevicePickerShortcut();

// The shortcut's name: string 103 of the localised library
// "l10n\DevicePicker_<locale>.dll" (else "..._<language>.dll") in the
// program's folder for the system's default locale, else "Device Selector".
// The library is read as a data file: none of its code runs.
std::wstring getShortcutName();

// DevicePicker.exe in the current directory, else in the "InstallDir"
// folder of the client (HKLM "...\Quessel"), else of the earlier client
// ("...\Drovik"); each only when the file exists. Empty when none does.
std::wstring findDevicePickerPath();

// The text value `valueName` of root\keyPath, up to its terminator or the
// end of the bytes read; values of 64 KiB or more are not read. The
// Windows error number of the open or the read (0 when `out` was set).
LONG readRegistryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                        std::wstring& out);

// Writes a shortcut to `target` with `description` at `linkPath`: 0, 6 no
// shell link object, 87 the target or description was refused (nothing is
// saved when the target was), 29 no file interface, 5 the save was refused
// with access denied, or the save's own Windows error number.
int writeShellLink(const std::wstring& target, const std::wstring& description,
                   const std::wstring& linkPath);

} // namespace dovrel

#endif // DEVICE_PICKER_SHORTCUT_H
