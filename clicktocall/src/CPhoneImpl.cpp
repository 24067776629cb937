// PhoneImpl: the alive check, the message box and the calls through the
// extension provider's local server.
#include "CPhoneImpl.h"

#include "ClickToCallSupport.h"
#include "NumberNormaliser.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <new>
#include <mutex>
#include <utility>

namespace clicktocall {

namespace {

// The source name given to every log line of this file.
constexpr const char* kSource = "PhoneImpl";

// Live objects plus outstanding LockServer locks. The constructor, destructor and LockServer all
// change it, and LiveObjects reads it.
std::atomic<LONG> g_liveObjects{0};

// The provider's IPhone, shared by the module's objects and renewed by
// every call that finds the client running.
std::mutex g_phoneLock;
// Owns one reference while non-null. It is read and written only under g_phoneLock.
IPhone* g_phone = nullptr;

// Takes over the reference held by fresh. The old pointer is released after the lock is dropped,
// so a Release that crosses into the provider's process never runs while other threads wait on the
// lock.
void replacePhone(IPhone* fresh) {
    IPhone* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_phoneLock);
        old = std::exchange(g_phone, fresh);
    }
    if (old)
        old->Release();
}

// A counted reference to the current IPhone, for the length of one call.
IPhone* heldPhone() {
    // AddRef happens under the lock, so a replacePhone on another thread cannot release the last
    // reference between the read and the AddRef. The caller must Release a non-null result.
    std::lock_guard<std::mutex> lock(g_phoneLock);
    if (g_phone)
        g_phone->AddRef();
    return g_phone;
}

// COM for the length of one call, never taking away the caller's own.
class ComForCall {
public:
    // S_OK and S_FALSE (already initialised in the same model) both count as success and need a
    // matching CoUninitialize. RPC_E_CHANGED_MODE, on a thread already multithreaded, fails, and
    // the destructor then leaves that apartment alone.
    ComForCall() : hr_(CoInitialize(nullptr)) {}
    ~ComForCall() {
        if (SUCCEEDED(hr_))
            CoUninitialize();
    }

private:
    HRESULT hr_;
};

// The type information of IPhone: from the provider's registered type
// library, else from the copy this module carries (resource 2), so that
// scripts can call the object where the provider is not registered here.
ITypeInfo* phoneTypeInfo() {
    ITypeLib* lib = nullptr;
    // Asks for version 1.0, neutral locale. The fallback path names the module file followed by a
    // resource number, which LoadTypeLibEx reads as the embedded type library with that number.
    if (FAILED(LoadRegTypeLib(LIBID_NemraExtensionProviderLib, 1, 0, 0, &lib)) &&
        FAILED(LoadTypeLibEx((ModulePath() + L"\\2").c_str(), REGKIND_NONE, &lib)))
        return nullptr;
    ITypeInfo* info = nullptr;
    // The library is loaded again on each call. The caller owns the returned type information and
    // releases it; the result is null when either step fails.
    if (FAILED(lib->GetTypeInfoOfGuid(IID_IPhone, &info)))
        info = nullptr;
    lib->Release();
    return info;
}

std::u16string toUtf16(BSTR text) {
    std::u16string out;
    // A null BSTR gives an empty string, and copying stops at the first embedded NUL even when
    // SysStringLen is larger.
    for (UINT i = 0, n = text ? SysStringLen(text) : 0; i < n && text[i]; ++i) {
        auto c = static_cast<char32_t>(text[i]);
        // Units above 0xFFFF are split into surrogates. For example, 0x1F600 becomes 0xF600 after
        // the subtraction, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (c > 0xFFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// Each entry pairs an interface id with the byte offset of the base that answers it inside
// CPhoneImpl. IDispatch is answered through the IPhone base, and the null entry ends the lookup.
const ATL::_ATL_INTMAP_ENTRY kPhoneImplInterfaces[] = {
    // clang-format off
    {&IID_IPhone, offsetofclass(IPhone, CPhoneImpl)},
    {&IID_IDispatch, offsetofclass(IPhone, CPhoneImpl)},
    {&IID_IPhoneImpl, offsetofclass(IPhoneImpl, CPhoneImpl)},
    {nullptr, 0},
    // clang-format on
};

// Makes objects, aggregated or not, for as long as the module is loaded.
class PhoneImplFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The factory is a function-local static in GetClassObject that lives until the module
    // unloads, so its counts are constants and Release never deletes it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return CPhoneImpl::CreateInstance(outer, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Locks count in g_liveObjects alongside the objects, so LiveObjects stays non-zero while
        // a lock is held.
        if (lock)
            ++g_liveObjects;
        else
            --g_liveObjects;
        return S_OK;
    }
};

} // namespace

HRESULT STDMETHODCALLTYPE CPhoneImpl::InnerUnknown::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    for (const ATL::_ATL_INTMAP_ENTRY* e = kPhoneImplInterfaces; e->piid; ++e) {
        if (*e->piid == riid) {
            // AddRef through the found interface goes to outer_, so an aggregated object's count
            // lands on the outer object.
            auto* unknown = reinterpret_cast<IUnknown*>(reinterpret_cast<char*>(self) + e->dw);
            unknown->AddRef();
            *ppv = unknown;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CPhoneImpl::InnerUnknown::AddRef() {
    return ++refs;
}

ULONG STDMETHODCALLTYPE CPhoneImpl::InnerUnknown::Release() {
    ULONG left = --refs;
    // The last reference deletes the whole object through the virtual destructor.
    if (left == 0)
        delete self;
    return left;
}

HRESULT CPhoneImpl::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // An aggregating object takes the inner unknown, and only that.
    if (outer && riid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;
    // The new object starts with one inner reference.
    auto* object = new (std::nothrow) CPhoneImpl(outer);
    if (!object)
        return E_OUTOFMEMORY;
    // The query adds its own reference. Releasing the initial one then leaves the caller with the
    // only reference, or deletes the object when the query failed.
    HRESULT hr = object->inner_.QueryInterface(riid, ppv);
    object->inner_.Release();
    return hr;
}

HRESULT CPhoneImpl::GetClassObject(REFIID riid, void** ppv) {
    // Built once on first use (thread-safe static initialisation) and handed out without counting.
    static PhoneImplFactory factory;
    return factory.QueryInterface(riid, ppv);
}

// Without an outer object, the interfaces' IUnknown methods land on inner_. self is set before
// anything can reach inner_.
CPhoneImpl::CPhoneImpl(IUnknown* outer) : outer_(outer ? outer : &inner_) {
    inner_.self = this;
    ++g_liveObjects;
}

CPhoneImpl::~CPhoneImpl() {
    ClickToCallLog(4, kSource, 57, "CPhoneImpl::~CPhoneImpl", "Releasing the object.");
    // Drops the module-wide IPhone that all objects share. The next call renews it in Initialise.
    replacePhone(nullptr);
    --g_liveObjects;
}

LONG CPhoneImpl::LiveObjects() {
    return g_liveObjects.load();
}

HRESULT CPhoneImpl::GetTypeInfoCount(UINT* count) {
    if (!count)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT CPhoneImpl::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
    if (!info)
        return E_POINTER;
    *info = nullptr;
    if (index != 0)
        return DISP_E_BADINDEX;
    *info = phoneTypeInfo();
    // Fails when neither the registered library nor the module's copy loads, or neither holds
    // IPhone.
    return *info ? S_OK : TYPE_E_LIBNOTREGISTERED;
}

HRESULT CPhoneImpl::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    ITypeInfo* info = phoneTypeInfo();
    if (!info)
        return TYPE_E_LIBNOTREGISTERED;
    HRESULT hr = DispGetIDsOfNames(info, names, count, ids);
    info->Release();
    return hr;
}

HRESULT CPhoneImpl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepInfo, UINT* argErr) {
    ITypeInfo* info = phoneTypeInfo();
    if (!info)
        return TYPE_E_LIBNOTREGISTERED;
    // DispInvoke calls through the IPhone vtable as the type information describes, so scripted
    // calls reach StartCall and StartPhoneConference below.
    HRESULT hr =
        DispInvoke(static_cast<IPhone*>(this), info, id, flags, params, result, excepInfo, argErr);
    info->Release();
    return hr;
}

bool CPhoneImpl::Initialise() {
    ClickToCallLog(4, kSource, 27, "CPhoneImpl::Initialise",
                   "Getting a pointer to the IPhone object...");
    // On failure, the message box blocks until the user closes it, and both BSTRs are freed before
    // returning false.
    if (FAILED(CheckSemaphore())) {
        ClickToCallLog(4, kSource, 43, "CPhoneImpl::Initialise",
                       "UC Application is not alive, displaying the error dialog.");
        LocalizedErrorTexts texts;
        BSTR message = texts.message();
        BSTR caption = texts.caption();
        MessageBoxW(nullptr, message, caption, MB_OK);
        SysFreeString(message);
        SysFreeString(caption);
        return false;
    }
    ClickToCallLog(4, kSource, 33, "CPhoneImpl::Initialise",
                   "UC Application is alive, asking for the COM object.");
    // The old reference is given up before a new one is requested. CreateFromProvider may give
    // null, and callProvider then fails with E_FAIL.
    replacePhone(nullptr);
    replacePhone(static_cast<IPhone*>(CreateFromProvider(IID_IPhone)));
    return true;
}

BSTR CPhoneImpl::TransformNumber(BSTR number) {
    constexpr const char* function = "CPhoneImpl::TransformNumber";
    ClickToCallLog(4, kSource, 151, function, "About to transform number:");
    ClickToCallLog(4, kSource, 152, function, ToUtf8(number));
    std::u16string result;
    if (NormaliseNumber(toUtf16(number), result) != 0) {
        ClickToCallLog(4, kSource, 160, function,
                       "There was an error transforming the number, reverting.");
        // A failed normalisation returns a copy of the input, so a non-empty number is still
        // dialled as given. The caller frees whichever BSTR is returned.
        return SysAllocStringLen(number, number ? SysStringLen(number) : 0);
    }
    // Every character of a normalised number is ASCII.
    std::wstring wide(result.begin(), result.end());
    ClickToCallLog(4, kSource, 167, function, "Number transformed");
    ClickToCallLog(4, kSource, 168, function, ToUtf8(wide.c_str(), wide.size()));
    return SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
}

namespace {

// The log lines of one of the object's calls into the provider.
struct CallLines {
    // The numbers are passed as the log's line argument for the three messages callProvider can
    // write.
    const char* function;
    long noPhone, start, failed;
};

// Hands a call to the provider's IPhone, held for the length of the call.
template <class Call> HRESULT callProvider(const CallLines& lines, Call call) {
    // Held for the whole call, so a replacePhone on another thread cannot release the IPhone while
    // it is in use.
    IPhone* phone = heldPhone();
    if (!phone) {
        // Level 1 when there is no IPhone, and level 2 below when the provider's call fails.
        ClickToCallLog(1, kSource, lines.noPhone, lines.function,
                       "Failed to get an instance of the IPhone interface.");
        return E_FAIL;
    }
    ClickToCallLog(4, kSource, lines.start, lines.function, "Start Call ->");
    HRESULT hr = call(phone);
    phone->Release();
    if (FAILED(hr))
        ClickToCallLog(2, kSource, lines.failed, lines.function, "Failed to create the call.");
    return hr;
}

} // namespace

HRESULT CPhoneImpl::StartCall(BSTR number) {
    const CallLines lines{"CPhoneImpl::StartCall", 88, 94, 102};
    // Declared first so that COM is set up for Initialise and the provider call, and torn down
    // only after the BSTR is freed.
    ComForCall com;
    ClickToCallLog(4, kSource, 73, lines.function, "StartCall()");
    // After the message box, the distinct failure tells the caller nothing was dialled.
    if (!Initialise())
        return kClientNotRunning;
    BSTR dialable = TransformNumber(number);
    // Nothing dialable (an empty number, or one with no digit) is refused.
    HRESULT hr = E_INVALIDARG;
    // Only a non-empty result is passed to the provider. A null or empty one keeps E_INVALIDARG.
    if (dialable && SysStringLen(dialable) > 0)
        hr = callProvider(lines, [&](IPhone* phone) { return phone->StartCall(dialable); });
    SysFreeString(dialable);
    return hr;
}

HRESULT CPhoneImpl::StartPhoneConference(LONG conference) {
    const CallLines lines{"CPhoneImpl::StartPhoneConference", 125, 131, 139};
    ComForCall com;
    ClickToCallLog(4, kSource, 112, lines.function, "StartPhoneConference()");
    if (!Initialise())
        return kClientNotRunning;
    // The conference number is passed through unchanged, without the number normalisation
    // StartCall applies.
    return callProvider(lines,
                        [&](IPhone* phone) { return phone->StartPhoneConference(conference); });
}

} // namespace clicktocall
