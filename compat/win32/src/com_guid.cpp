// GUID text forms and the COM task allocator.
#include <win32/com.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

WIN32_API int StringFromGUID2(REFGUID g, LPOLESTR lpsz, int cchMax) {
    constexpr int kLength = 39; // braces, 36 characters and the terminator
    if (!lpsz || cchMax < kLength)
        return 0;
    std::swprintf(lpsz, cchMax, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return kLength;
}

namespace {

bool hexDigits(const OLECHAR* s, int n, uint32_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
        const OLECHAR c = s[i];
        int v = c >= L'0' && c <= L'9'   ? c - L'0'
                : c >= L'a' && c <= L'f' ? c - L'a' + 10
                : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                         : -1;
        if (v < 0)
            return false;
        out = (out << 4) | static_cast<uint32_t>(v);
    }
    return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" exactly.
bool parseBraced(LPCOLESTR s, GUID& g) {
    if (std::wcslen(s) != 38 || s[0] != L'{' || s[37] != L'}' || s[9] != L'-' || s[14] != L'-' ||
        s[19] != L'-' || s[24] != L'-')
        return false;
    uint32_t v;
    if (!hexDigits(s + 1, 8, v))
        return false;
    g.Data1 = v;
    if (!hexDigits(s + 10, 4, v))
        return false;
    g.Data2 = static_cast<WORD>(v);
    if (!hexDigits(s + 15, 4, v))
        return false;
    g.Data3 = static_cast<WORD>(v);
    const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hexDigits(s + offsets[i], 2, v))
            return false;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    return true;
}

} // namespace

WIN32_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid)
        return E_INVALIDARG;
    if (!lpsz) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    if (lpsz[0] == L'{') {
        if (parseBraced(lpsz, *pclsid))
            return S_OK;
        *pclsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    return CLSIDFromProgID(lpsz, pclsid);
}

WIN32_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid)
        return E_INVALIDARG;
    if (!lpsz) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    if (parseBraced(lpsz, *lpiid))
        return S_OK;
    *lpiid = GUID_NULL;
    return E_INVALIDARG;
}

WIN32_API LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb ? cb : 1);
}

WIN32_API void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}
