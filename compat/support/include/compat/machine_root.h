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

} // namespace compat
