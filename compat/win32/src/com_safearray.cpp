// SAFEARRAY: bounded arrays of Automation types that own their elements.
#include <win32/com_automation.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "com_internal.h"

using win32::com_internal::elementSize;

namespace {

// The element type is kept right before the descriptor, as on Windows.
constexpr size_t kHeader = 16;

VARTYPE& typeOf(SAFEARRAY* psa) {
    return *reinterpret_cast<VARTYPE*>(reinterpret_cast<char*>(psa) - sizeof(VARTYPE));
}

size_t descriptorSize(UINT cDims) {
    return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
}

size_t elementCount(const SAFEARRAY* psa) {
    size_t n = 1;
    for (USHORT d = 0; d < psa->cDims; ++d)
        n *= psa->rgsabound[d].cElements;
    return n;
}

USHORT featuresFor(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR:
        return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_UNKNOWN:
        return FADF_UNKNOWN | FADF_HAVEVARTYPE;
    case VT_DISPATCH:
        return FADF_DISPATCH | FADF_HAVEVARTYPE;
    case VT_VARIANT:
        return FADF_VARIANT | FADF_HAVEVARTYPE;
    default:
        return FADF_HAVEVARTYPE;
    }
}

// Address of the element at rgIndices (rgIndices[0] is the rightmost
// dimension, like rgsabound inside the descriptor); null when out of range.
char* elementAt(SAFEARRAY* psa, const LONG* rgIndices) {
    size_t offset = 0, stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[d];
        const long long i = static_cast<long long>(rgIndices[d]) - b.lLbound;
        if (i < 0 || i >= static_cast<long long>(b.cElements))
            return nullptr;
        offset += static_cast<size_t>(i) * stride;
        stride *= b.cElements;
    }
    return static_cast<char*>(psa->pvData) + offset * psa->cbElements;
}

// Frees what one element owns and leaves it empty (zero bits).
void clearElement(VARTYPE vt, char* e, ULONG size) {
    switch (vt) {
    case VT_BSTR:
        SysFreeString(*reinterpret_cast<BSTR*>(e));
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (IUnknown* u = *reinterpret_cast<IUnknown**>(e))
            u->Release();
        break;
    case VT_VARIANT:
        VariantClear(reinterpret_cast<VARIANT*>(e));
        break;
    default:
        break;
    }
    std::memset(e, 0, size);
}

void clearElements(SAFEARRAY* psa) {
    const size_t n = elementCount(psa);
    for (size_t i = 0; i < n; ++i)
        clearElement(typeOf(psa), static_cast<char*>(psa->pvData) + i * psa->cbElements,
                     psa->cbElements);
}

// Copies one element value into place (a fresh BSTR or VARIANT copy, or an
// added reference); `dst` holds nothing that needs freeing.
HRESULT copyElementInto(VARTYPE vt, char* dst, const void* src, ULONG size) {
    switch (vt) {
    case VT_BSTR: {
        BSTR s = static_cast<BSTR>(const_cast<void*>(src));
        BSTR copy = nullptr;
        if (s && !(copy = SysAllocStringLen(s, SysStringLen(s))))
            return E_OUTOFMEMORY;
        *reinterpret_cast<BSTR*>(dst) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* u = static_cast<IUnknown*>(const_cast<void*>(src));
        if (u)
            u->AddRef();
        *reinterpret_cast<IUnknown**>(dst) = u;
        return S_OK;
    }
    case VT_VARIANT:
        VariantInit(reinterpret_cast<VARIANT*>(dst));
        return VariantCopy(reinterpret_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
    default:
        std::memcpy(dst, src, size);
        return S_OK;
    }
}

} // namespace

WIN32_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    const ULONG size = elementSize(vt);
    if (size == 0 || cDims == 0 || cDims > 0xffff || !rgsabound)
        return nullptr;
    char* block = static_cast<char*>(std::calloc(1, kHeader + descriptorSize(cDims)));
    if (!block)
        return nullptr;
    SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(block + kHeader);
    typeOf(psa) = vt;
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = featuresFor(vt);
    psa->cbElements = size;
    // The caller lists dimensions left to right; they are kept right to left.
    for (UINT d = 0; d < cDims; ++d)
        psa->rgsabound[d] = rgsabound[cDims - 1 - d];
    const size_t n = elementCount(psa);
    if (n > 0) {
        if (n > SIZE_MAX / size || !(psa->pvData = std::calloc(n, size))) {
            std::free(block);
            return nullptr;
        }
    }
    return psa;
}

WIN32_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

WIN32_API HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa)
        return S_OK;
    if (__atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE) > 0)
        return DISP_E_ARRAYISLOCKED;
    if (psa->pvData) {
        clearElements(psa);
        std::free(psa->pvData);
    }
    std::free(reinterpret_cast<char*>(psa) - kHeader);
    return S_OK;
}

WIN32_API UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

WIN32_API UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

WIN32_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt)
        return E_INVALIDARG;
    *pvt = typeOf(psa);
    return S_OK;
}

WIN32_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound)
        return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

WIN32_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound)
        return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(b.lLbound + static_cast<long long>(b.cElements) - 1);
    return S_OK;
}

WIN32_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices)
        return E_INVALIDARG;
    char* e = elementAt(psa, rgIndices);
    if (!e)
        return DISP_E_BADINDEX;
    const VARTYPE vt = typeOf(psa);
    if (!pv && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH)
        return E_INVALIDARG;
    // Build the new value first so that a failed copy leaves the old one.
    alignas(VARIANT) char fresh[sizeof(VARIANT)];
    HRESULT hr = copyElementInto(vt, fresh, pv, psa->cbElements);
    if (FAILED(hr))
        return hr;
    clearElement(vt, e, psa->cbElements);
    std::memcpy(e, fresh, psa->cbElements);
    return S_OK;
}

WIN32_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv)
        return E_INVALIDARG;
    const char* e = elementAt(psa, rgIndices);
    if (!e)
        return DISP_E_BADINDEX;
    const VARTYPE vt = typeOf(psa);
    switch (vt) {
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return copyElementInto(vt, static_cast<char*>(pv), *reinterpret_cast<void* const*>(e),
                               psa->cbElements);
    default:
        return copyElementInto(vt, static_cast<char*>(pv), e, psa->cbElements);
    }
}

WIN32_API HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    __atomic_add_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
    return S_OK;
}

WIN32_API HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    ULONG locks = __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE);
    do {
        if (locks == 0)
            return E_UNEXPECTED;
    } while (!__atomic_compare_exchange_n(&psa->cLocks, &locks, locks - 1, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return S_OK;
}

WIN32_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData)
        return E_INVALIDARG;
    SafeArrayLock(psa);
    *ppvData = psa->pvData;
    return S_OK;
}

WIN32_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

WIN32_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa)
        return S_OK;
    const VARTYPE vt = typeOf(psa);
    SAFEARRAYBOUND bounds[64];
    if (psa->cDims > 64)
        return E_INVALIDARG;
    for (USHORT d = 0; d < psa->cDims; ++d)
        bounds[d] = psa->rgsabound[psa->cDims - 1 - d];
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, bounds);
    if (!copy)
        return E_OUTOFMEMORY;
    const size_t n = elementCount(psa);
    for (size_t i = 0; i < n; ++i) {
        const char* src = static_cast<const char*>(psa->pvData) + i * psa->cbElements;
        const void* value = (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH)
                                ? *reinterpret_cast<void* const*>(src)
                                : static_cast<const void*>(src);
        HRESULT hr = copyElementInto(vt, static_cast<char*>(copy->pvData) + i * copy->cbElements,
                                     value, psa->cbElements);
        if (FAILED(hr)) {
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}
