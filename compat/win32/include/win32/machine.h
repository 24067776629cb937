// The simulated machine this library stands for: where its state lives and
// how fast its clocks run. Not a Windows interface; installers, tools and
// tests use it.
//
// All durable state (registry hives, machine.conf) lives under the machine
// root: $OSTWICK_MACHINE_ROOT, else $XDG_STATE_HOME/ostwick, else
// ~/.local/state/ostwick. Named kernel objects live in a per-user runtime
// folder (mode 0700) that belongs to that root. machine.conf holds
// "key = value" lines:
//   hklm.writable = true       HKEY_LOCAL_MACHINE accepts writes
//   ansi.codepage = <name>     the ANSI code page (ICU name), windows-1252
//   user.langid = 0x0409       GetUserDefaultLangID, else taken from $LANG
#pragma once

#include <string>

#include <win32/types.h>

namespace ostwick::machine {

WIN32_CXX_API std::string root();
WIN32_CXX_API std::string runtimeDirectory();
// A machine.conf setting, or fallback when it is absent.
WIN32_CXX_API std::string setting(const std::string& key, const std::string& fallback);

// Simulated time runs `scale` times as fast as real time (1 by default, or
// $OSTWICK_TIME_SCALE, which child processes inherit).
WIN32_CXX_API void setTimeScale(double scale);
WIN32_CXX_API double timeScale();

} // namespace ostwick::machine
