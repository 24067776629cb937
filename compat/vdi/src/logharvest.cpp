// The log-collection component: records each request and answers through
// the callback with the status a test chose (2, level set, unless told).
#include <LogHarvest.h>

#include <vdi/control.h>

#include <atomic>

namespace {

std::atomic<int> g_answer{2};
std::atomic<int> g_requests{0};
std::atomic<int> g_lastLevel{0};
std::atomic<int> g_lastTimeout{0};

} // namespace

int SetLogLevelEx(int level, SetLogLevelCallback callback, int timeoutMs) {
    g_lastLevel.store(level);
    g_lastTimeout.store(timeoutMs);
    g_requests.fetch_add(1);
    if (callback)
        callback(g_answer.load());
    return 0;
}

void CompatVdi_SetLogLevelAnswer(int status) {
    g_answer.store(status);
}

int CompatVdi_LogLevelRequests(int* lastLevel, int* lastTimeoutMs) {
    if (lastLevel)
        *lastLevel = g_lastLevel.load();
    if (lastTimeoutMs)
        *lastTimeoutMs = g_lastTimeout.load();
    return g_requests.load();
}
