// BSTR: length-prefixed wide text, with a hook that makes allocations fail.
#include <win32/com_automation.h>
#include <win32/control.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "com_internal.h"

namespace {

// The length in bytes sits right before the text, as on Windows.
constexpr size_t kPrefix = sizeof(UINT);
static_assert(kPrefix % alignof(OLECHAR) == 0);

std::atomic<ULONG> g_failingAllocations{0};

UINT* prefixOf(BSTR s) {
    return reinterpret_cast<UINT*>(reinterpret_cast<char*>(s) - kPrefix);
}

} // namespace

namespace win32::com_internal {

bool bstrAllocationShouldFail() {
    ULONG left = g_failingAllocations.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_failingAllocations.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

} // namespace win32::com_internal

void WINAPI CompatWin32_FailNextBstrAllocations(ULONG count) {
    g_failingAllocations.store(count);
}

WIN32_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (win32::com_internal::bstrAllocationShouldFail())
        return nullptr;
    if (ui > (UINT_MAX - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR))
        return nullptr;
    const size_t bytes = size_t(ui) * sizeof(OLECHAR);
    char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    const UINT byteLength = static_cast<UINT>(bytes);
    std::memcpy(block, &byteLength, kPrefix);
    BSTR s = reinterpret_cast<BSTR>(block + kPrefix);
    if (strIn)
        std::memcpy(s, strIn, bytes);
    else
        std::memset(s, 0, bytes);
    s[ui] = L'\0';
    return s;
}

WIN32_API BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(std::wcslen(psz)));
}

WIN32_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr)
        return FALSE;
    BSTR fresh = SysAllocString(psz);
    if (psz && !fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

WIN32_API void SysFreeString(BSTR bstrString) {
    if (bstrString)
        std::free(prefixOf(bstrString));
}

WIN32_API UINT SysStringByteLen(BSTR bstr) {
    return bstr ? *prefixOf(bstr) : 0;
}

WIN32_API UINT SysStringLen(BSTR pbstr) {
    return SysStringByteLen(pbstr) / sizeof(OLECHAR);
}
