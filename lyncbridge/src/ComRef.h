// ComRef: one owned COM reference, released when the holder goes.
#pragma once

#include <comdef.h>
#include <windows.h>

#include <string>
#include <utility>

namespace LyncBridge {

template <class T> class ComRef {
public:
    ComRef() = default;
    // Takes over `p` (no AddRef); AddRef first with `addRef`.
    explicit ComRef(T* p, bool addRef = false) : m_p(p) {
        if (m_p && addRef)
            m_p->AddRef();
    }
    ComRef(const ComRef& other) : ComRef(other.m_p, true) {}
    ComRef(ComRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~ComRef() { reset(); }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Releases what is held and hands out the slot for an out argument.
    T** out() {
        reset();
        return &m_p;
    }
    void reset() {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }
    // The reference held, queried for another interface; empty on failure.
    template <class Q> ComRef<Q> query() const {
        Q* q = nullptr;
        if (!m_p || FAILED(m_p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(&q))) || !q)
            return ComRef<Q>();
        return ComRef<Q>(q);
    }

private:
    T* m_p = nullptr;
};

// A BSTR owned by its holder. An allocation failure throws
// _com_error(E_OUTOFMEMORY).
class OwnedBstr {
public:
    OwnedBstr() = default;
    explicit OwnedBstr(const std::wstring& text)
        : m_b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!m_b)
            _com_issue_error(E_OUTOFMEMORY);
    }
    ~OwnedBstr() { SysFreeString(m_b); }
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    BSTR get() const { return m_b; }
    BSTR* out() {
        SysFreeString(std::exchange(m_b, nullptr));
        return &m_b;
    }
    BSTR release() { return std::exchange(m_b, nullptr); }
    std::wstring text() const {
        return m_b ? std::wstring(m_b, SysStringLen(m_b)) : std::wstring();
    }

private:
    BSTR m_b = nullptr;
};

// A VARIANT cleared when its holder goes.
class OwnedVariant {
public:
    OwnedVariant() { VariantInit(&m_v); }
    ~OwnedVariant() { VariantClear(&m_v); }
    OwnedVariant(const OwnedVariant&) = delete;
    OwnedVariant& operator=(const OwnedVariant&) = delete;
    VARIANT* get() { return &m_v; }
    VARIANT* operator->() { return &m_v; }
    void clear() { VariantClear(&m_v); }

private:
    VARIANT m_v;
};

// A SAFEARRAY destroyed when its holder goes.
class OwnedSafeArray {
public:
    // A one-dimensional array of `count` elements of `type`, lower bound 0.
    // An allocation failure throws _com_error(E_OUTOFMEMORY).
    OwnedSafeArray(VARTYPE type, ULONG count) : m_a(SafeArrayCreateVector(type, 0, count)) {
        if (!m_a)
            _com_issue_error(E_OUTOFMEMORY);
    }
    ~OwnedSafeArray() { SafeArrayDestroy(m_a); }
    OwnedSafeArray(const OwnedSafeArray&) = delete;
    OwnedSafeArray& operator=(const OwnedSafeArray&) = delete;
    SAFEARRAY* get() const { return m_a; }
    // Stores a copy of the element (a LONG for VT_I4, a VARIANT for
    // VT_VARIANT).
    void put(LONG index, void* element) {
        if (FAILED(SafeArrayPutElement(m_a, &index, element)))
            _com_issue_error(E_OUTOFMEMORY);
    }

private:
    SAFEARRAY* m_a;
};

} // namespace LyncBridge
