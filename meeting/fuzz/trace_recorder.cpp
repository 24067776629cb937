// Stands in for the trace shim: every level is on and lines are kept.
#include "trace_recorder.h"

#include "trace.h"

namespace {

std::vector<std::wstring>& lines() {
    static std::vector<std::wstring> kept;
    return kept;
}

} // namespace

namespace mtgxml {

bool IsTraceLevelEnabled(int) {
    return true;
}

logstream<wchar_t>::~logstream() {
    lines().push_back(stream_.str());
}

} // namespace mtgxml

namespace fuzztrace {

std::vector<std::wstring> takeLines() {
    std::vector<std::wstring> taken;
    taken.swap(lines());
    return taken;
}

} // namespace fuzztrace
