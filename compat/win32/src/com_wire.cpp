// The encoding of call arguments between processes (BSTR, VARIANT with
// SAFEARRAY, scalars, interface references) and the frame header checks.
#include "com_rpc.h"

#include "com_internal.h"

#include <limits>

namespace win32::rpc {

namespace {

// The length word for a null BSTR, kept apart from 0, which is an empty string; being odd, it can
// never be a real byte count, which the reader requires to be even.
constexpr uint32_t kNullBstr = 0xFFFFFFFFu;
// The byte written before an array says whether one follows.
constexpr uint8_t kNoArray = 0, kArray = 1;

// Values of a fixed size, carried as their bytes.
bool isFixed(VARTYPE vt) {
    // Only types with a size whose bytes mean the same in another process qualify: numbers, bools,
    // dates, errors and currency, but no pointers.
    return win32::com_internal::elementSize(vt) != 0 && vt != VT_BSTR && vt != VT_VARIANT &&
           vt != VT_UNKNOWN && vt != VT_DISPATCH;
}

bool isArrayElement(VARTYPE vt) {
    return isFixed(vt) || vt == VT_BSTR || vt == VT_VARIANT || vt == VT_UNKNOWN ||
           vt == VT_DISPATCH;
}

const IID& interfaceOf(VARTYPE vt) {
    return vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
}

} // namespace

// Takes exactly sizeof(FrameHeader) bytes and copies them out with memcpy, so the buffer need not
// be aligned; a wrong magic, a kind outside Hello..Refused, a body over kMaxFrameBody or a
// non-zero reserved word all fail, and out is written only on success.
bool decodeFrameHeader(const void* bytes, size_t size, FrameHeader* out) {
    if (!bytes || size != sizeof(FrameHeader))
        return false;
    FrameHeader h;
    std::memcpy(&h, bytes, sizeof h);
    if (h.magic != kFrameMagic || h.kind < static_cast<uint32_t>(FrameKind::Hello) ||
        h.kind > static_cast<uint32_t>(FrameKind::Refused) || h.length > kMaxFrameBody ||
        h.reserved != 0)
        return false;
    *out = h;
    return true;
}

// --- Writer -------------------------------------------------------------------

void Writer::raw(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
}

// A BSTR goes as its 32-bit byte length, then its UTF-16 bytes with no terminator; "ab" is 4
// followed by 4 bytes.
void Writer::bstr(BSTR text) {
    if (!text) {
        scalar<uint32_t>(kNullBstr);
        return;
    }
    const uint32_t bytes = SysStringByteLen(text);
    scalar<uint32_t>(bytes);
    raw(text, bytes);
}

// A null reference is a single tag byte; any other reference is written whole by the context, tag
// included, which is why the reader rewinds over the tag.
void Writer::iface(IUnknown* object, REFIID iid) {
    if (!object) {
        scalar<uint8_t>(static_cast<uint8_t>(RefTag::Null));
        return;
    }
    if (!context_) {
        fail(E_NOINTERFACE);
        return;
    }
    context_->marshal(*this, object, iid);
}

void Writer::variant(const VARIANT& v) {
    value(v, 0);
}

// The vt goes first, then its payload; a fixed value sends elementSize bytes from the start of the
// union, so VT_I2 sends 2.
void Writer::value(const VARIANT& v, int depth) {
    scalar<uint16_t>(v.vt);
    if (v.vt & VT_ARRAY) {
        const VARTYPE base = v.vt & VT_TYPEMASK;
        // Besides VT_ARRAY only a base type may be set, so by-reference arrays are refused.
        if ((v.vt & ~(VT_ARRAY | VT_TYPEMASK)) || !isArrayElement(base)) {
            fail(DISP_E_BADVARTYPE);
            return;
        }
        array(v.parray, base, depth);
        return;
    }
    if (isFixed(v.vt)) {
        raw(&v.llVal, win32::com_internal::elementSize(v.vt));
        return;
    }
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return;
    case VT_BSTR:
        bstr(v.bstrVal);
        return;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        iface(v.punkVal, interfaceOf(v.vt));
        return;
    default:
        fail(DISP_E_BADVARTYPE); // by-reference values and the rest stay home
    }
}

// An array is a presence byte, the number of dimensions, a count and lower bound for each
// dimension, then the elements in storage order.
void Writer::array(const SAFEARRAY* psa, VARTYPE vt, int depth) {
    if (!psa) {
        scalar<uint8_t>(kNoArray);
        return;
    }
    VARTYPE actual = 0;
    // The depth limit bounds recursion through arrays of VARIANT, and the array's own element type
    // must match the vt it was sent under.
    if (depth >= kMaxNesting || psa->cDims == 0 || psa->cDims > kMaxArrayDimensions ||
        FAILED(SafeArrayGetVartype(const_cast<SAFEARRAY*>(psa), &actual)) || actual != vt) {
        fail(DISP_E_BADVARTYPE);
        return;
    }
    scalar<uint8_t>(kArray);
    scalar<uint16_t>(psa->cDims);
    size_t count = 1;
    // Dimensions go left to right, as SafeArrayCreate takes them.
    for (int d = psa->cDims - 1; d >= 0; --d) {
        scalar<uint32_t>(psa->rgsabound[d].cElements);
        scalar<int32_t>(psa->rgsabound[d].lLbound);
        // Count is the product of all extents, e.g. 2 by 3 gives 6; any zero extent gives 0 and no
        // data is needed.
        count *= psa->rgsabound[d].cElements;
    }
    const char* data = static_cast<const char*>(psa->pvData);
    if (count && !data) {
        fail(E_INVALIDARG);
        return;
    }
    if (isFixed(vt)) {
        // Fixed elements lie contiguously, so the whole block goes in one write.
        raw(data, count * psa->cbElements);
        return;
    }
    // The loop ends at the first element the writer could not encode.
    for (size_t i = 0; i < count && status_ == S_OK; ++i) {
        const char* element = data + i * psa->cbElements;
        if (vt == VT_BSTR)
            bstr(*reinterpret_cast<const BSTR*>(element));
        else if (vt == VT_VARIANT)
            value(*reinterpret_cast<const VARIANT*>(element), depth + 1);
        else
            iface(*reinterpret_cast<IUnknown* const*>(element), interfaceOf(vt));
    }
}

// --- Reader -------------------------------------------------------------------

bool Reader::take(void* out, size_t size) {
    // Comparing against size_ - pos_ avoids overflowing pos_ + size; once a take fails, every
    // later take fails too, so callers may check ok_ once at the end.
    if (!ok_ || size > size_ - pos_) {
        ok_ = false;
        return false;
    }
    if (size)
        std::memcpy(out, data_ + pos_, size);
    pos_ += size;
    return true;
}

void Reader::bstr(BSTR* out) {
    *out = nullptr;
    uint32_t bytes = 0;
    if (!take(&bytes, sizeof bytes) || bytes == kNullBstr)
        return;
    // The length must be whole OLECHARs and fit in what is left before anything is allocated; 5
    // bytes is refused.
    if ((bytes % sizeof(OLECHAR)) != 0 || bytes > left()) {
        ok_ = false;
        return;
    }
    // Allocates an uninitialised string of that many characters, which the take below fills.
    BSTR text = SysAllocStringLen(nullptr, bytes / sizeof(OLECHAR));
    if (!text) {
        ok_ = false;
        return;
    }
    take(text, bytes);
    *out = text;
}

void Reader::iface(REFIID iid, void** out) {
    *out = nullptr;
    uint8_t tag = 0;
    if (!take(&tag, 1))
        return;
    if (tag == static_cast<uint8_t>(RefTag::Null))
        return;
    // Gives the tag byte back so the context's unmarshal reads the reference from its start.
    --pos_; // the context reads the whole reference
    if (!context_ || !context_->unmarshal(*this, iid, out)) {
        *out = nullptr;
        ok_ = false;
    }
}

// On failure whatever was built is released and out ends VT_EMPTY, with the reader marked failed.
void Reader::variant(VARIANT* out) {
    VariantInit(out);
    if (!value(out, 0)) {
        VariantClear(out);
        VariantInit(out);
        ok_ = false;
    }
}

bool Reader::value(VARIANT* out, int depth) {
    uint16_t vt = 0;
    if (!take(&vt, sizeof vt))
        return false;
    if (vt & VT_ARRAY) {
        const VARTYPE base = vt & VT_TYPEMASK;
        if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) || !isArrayElement(base))
            return false;
        SAFEARRAY* psa = nullptr;
        if (!array(&psa, base, depth))
            return false;
        // The vt is set only once the array is complete, so a failed read leaves out as it was.
        out->vt = vt;
        out->parray = psa;
        return true;
    }
    if (isFixed(vt)) {
        if (!take(&out->llVal, win32::com_internal::elementSize(vt)))
            return false;
        out->vt = vt;
        return true;
    }
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        out->vt = vt;
        return true;
    case VT_BSTR: {
        BSTR text = nullptr;
        bstr(&text);
        if (!ok_)
            return false;
        out->vt = VT_BSTR;
        out->bstrVal = text;
        return true;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        void* p = nullptr;
        iface(interfaceOf(vt), &p);
        if (!ok_)
            return false;
        out->vt = vt;
        out->punkVal = static_cast<IUnknown*>(p);
        return true;
    }
    default:
        return false;
    }
}

bool Reader::array(SAFEARRAY** out, VARTYPE vt, int depth) {
    *out = nullptr;
    uint8_t present = 0;
    if (!take(&present, 1) || present > kArray)
        return false;
    if (present == kNoArray)
        return true;
    uint16_t dims = 0;
    if (depth >= kMaxNesting || !take(&dims, sizeof dims) || dims == 0 ||
        dims > kMaxArrayDimensions)
        return false;
    // Bounds are kept in the order they arrive, which is the order the writer sent them.
    SAFEARRAYBOUND bounds[kMaxArrayDimensions];
    size_t count = 1;
    for (uint16_t d = 0; d < dims; ++d) {
        uint32_t n = 0;
        int32_t lower = 0;
        if (!take(&n, sizeof n) || !take(&lower, sizeof lower))
            return false;
        bounds[d] = SAFEARRAYBOUND{n, lower};
        // Every element takes at least one byte of what is left.
        if (n && count > left() / n)
            return false;
        // With 100 bytes left, extents 50 and then 3 stop here: 50 > 100 / 3; the same check keeps
        // count from overflowing.
        count *= n;
    }
    // The least each element takes on the wire bounds what is allocated.
    const ULONG size = win32::com_internal::elementSize(vt);
    // A BSTR takes at least its 4-byte length, a VARIANT its 2-byte vt and an interface its 1 tag
    // byte; 1000 BSTRs therefore need 4000 bytes left.
    const size_t least = isFixed(vt) ? size : vt == VT_BSTR ? 4 : vt == VT_VARIANT ? 2 : 1;
    if (count > left() / least)
        return false;
    SAFEARRAY* psa = SafeArrayCreate(vt, dims, bounds);
    if (!psa)
        return false;
    char* data = static_cast<char*>(psa->pvData);
    bool good = true;
    if (isFixed(vt)) {
        good = take(data, count * size);
    } else {
        for (size_t i = 0; i < count && good; ++i) {
            char* element = data + i * size;
            if (vt == VT_BSTR) {
                // The string is read straight into its slot; a failure shows only in ok_, which
                // the loop checks after each element.
                bstr(reinterpret_cast<BSTR*>(element));
            } else if (vt == VT_VARIANT) {
                good = value(reinterpret_cast<VARIANT*>(element), depth + 1);
            } else {
                iface(interfaceOf(vt), reinterpret_cast<void**>(element));
            }
            good = good && ok_;
        }
    }
    if (!good) {
        // Destroying the array also releases the elements read before the failure.
        SafeArrayDestroy(psa);
        return false;
    }
    *out = psa;
    return true;
}

} // namespace win32::rpc
