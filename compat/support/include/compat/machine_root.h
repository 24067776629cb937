// Where the simulated machine keeps its state: the one rule every compat
// library follows.
#pragma once

#include <string>

namespace compat {

// $OSTWICK_MACHINE_ROOT, else $XDG_STATE_HOME/ostwick (when absolute), else
// <home>/.local/state/ostwick, with trailing separators dropped; the home is
// $HOME or the user's entry in the password database. Empty when there is
// no home. Read from the environment at each call; nothing is created.
std::string machineRootFromEnvironment();

// Why the folder `path` may not hold this user's private state, or null
// when it may. Made with mode 0700 when missing; refused when it is not a
// folder (a symbolic link, say), belongs to another user or others may
// write in it (what it holds cannot be trusted then); one that others may
// only read or enter is closed to them.
const char* privateFolderProblem(const std::string& path);

// The machine root when the environment names none:
// "<temporary>/ostwick-state-<uid>" (`temporary` is the system's folder of
// temporary files), made or checked as privateFolderProblem says. Empty,
// with a sentence saying why in *problem, when it may not be used: another
// user could have made it, and could change what it holds.
std::string fallbackMachineRoot(const std::string& temporary, std::string* problem);

} // namespace compat
