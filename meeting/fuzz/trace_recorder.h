// The trace lines of the fuzzed code, kept for the targets to check.
#pragma once

#include <string>
#include <vector>

namespace fuzztrace {

// The lines written since the last call, oldest first; the record is emptied.
std::vector<std::wstring> takeLines();

} // namespace fuzztrace
