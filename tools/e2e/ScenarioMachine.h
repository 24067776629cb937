// The simulated machine a scenario program runs on.
#pragma once

#include <string>

namespace e2e {

// The machine of $OSTWICK_MACHINE_ROOT, or a new temporary one named after
// `program` when it is unset (then exported, so every child runs on it).
// The folder exists on return; empty when no temporary folder could be made.
std::string openScenarioMachine(const char* program);

} // namespace e2e
