// A host program whose folder holds no trace component: the library runs
// without trace output. Its exit code tells the test what it saw.
#include <cstdio>

#include <mtgtrace/MtgTrace.h>

#include "trace.h"

int main() {
    using namespace mtgxml;
    if (CurrentTraceModule().module || CurrentTraceModule().traceRaw) {
        std::fprintf(stderr, "a trace component was loaded\n");
        return 1;
    }
    logstream<wchar_t>(kTraceFailure) << L"CMeetingApi::GetMPInfo" << L" " << L"failure";
    logstream<wchar_t>(kTraceProgress) << L"CMeetingApi::Stop" << L" " << L"progress";
    // The component is linked into this program only to look: nothing
    // reached it.
    if (!mtgtrace::takeRecords().empty()) {
        std::fprintf(stderr, "lines reached the trace component\n");
        return 2;
    }
    return 0;
}
