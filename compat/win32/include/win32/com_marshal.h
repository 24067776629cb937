// Calls between processes: the encoding of arguments and the proxy and stub
// support that the interface generator's code builds on. Not a Windows
// interface; generated code and the COM implementation use it.
//
// A call travels as the method's vtable slot and its [in] arguments; the
// answer as the HRESULT and the [out] arguments. Interface pointers travel
// as references to objects exported by one side of the connection.
#pragma once

#include <win32/com_automation.h>
#include <win32/com_proxystub.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

#define OSTWICK_COM_RPC_API __attribute__((visibility("default")))

namespace win32::rpc {

// Turns interface pointers into references and back: one connection, or the
// process itself for calls that never leave it.
class Context;
class Reader;
class Writer;

// Encodes values; every value a Reader would refuse is refused here too.
class OSTWICK_COM_RPC_API Writer {
public:
    explicit Writer(Context* context = nullptr) : context_(context) {}

    template <class T> void scalar(T value) {
        static_assert(std::is_arithmetic_v<T>, "scalars only");
        raw(&value, sizeof value);
    }
    void result(HRESULT hr) { scalar<int32_t>(hr); }
    void bstr(BSTR text);
    void variant(const VARIANT& value);
    void iface(IUnknown* object, REFIID iid);
    void raw(const void* data, size_t size);

    // S_OK, or why a value could not be encoded (the call must not go).
    HRESULT status() const { return status_; }
    void fail(HRESULT hr) {
        if (status_ == S_OK)
            status_ = hr;
    }
    std::vector<char>& bytes() { return bytes_; }
    Context* context() const { return context_; }

private:
    void array(const SAFEARRAY* array, VARTYPE vt, int depth);
    void value(const VARIANT& value, int depth);

    std::vector<char> bytes_;
    Context* context_;
    HRESULT status_ = S_OK;
};

// Decodes values from bytes that come from another process: every length
// and count is checked against what is left before anything is allocated.
// A failed read leaves its output empty (null, VT_EMPTY, zero) and makes
// every later read fail.
class OSTWICK_COM_RPC_API Reader {
public:
    Reader(const void* data, size_t size, Context* context = nullptr)
        : data_(static_cast<const char*>(data)), size_(size), context_(context) {}

    template <class T> void scalar(T* out) {
        static_assert(std::is_arithmetic_v<T>, "scalars only");
        if (!take(out, sizeof *out))
            *out = T{};
    }
    void bstr(BSTR* out);
    void variant(VARIANT* out);
    void iface(REFIID iid, void** out);
    bool take(void* out, size_t size);

    bool ok() const { return ok_; }
    // Everything read, and nothing left over.
    bool end() const { return ok_ && pos_ == size_; }
    size_t left() const { return ok_ ? size_ - pos_ : 0; }
    Context* context() const { return context_; }
    void fail() { ok_ = false; }

private:
    bool array(SAFEARRAY** out, VARTYPE vt, int depth);
    bool value(VARIANT* out, int depth);

    const char* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
    Context* context_;
};

// Arrays and variants nest at most this deep; arrays have at most this many
// dimensions.
constexpr int kMaxNesting = 8;
constexpr unsigned kMaxArrayDimensions = 8;

// A stub-side argument: owns what the call received or produced.
template <class T> struct Arg { T value{}; };
template <> struct Arg<BSTR> {
    BSTR value = nullptr;
    ~Arg() { SysFreeString(value); }
};
template <> struct Arg<VARIANT> {
    VARIANT value{};
    ~Arg() { VariantClear(&value); }
};
template <class I> struct Arg<I*> {
    I* value = nullptr;
    ~Arg() {
        if (value)
            value->Release();
    }
};

// Empties an [out] argument of a proxy when the answer could not be read.
template <class T> void clearOut(T* out) {
    *out = T{};
}
inline void clearOut(BSTR* out) {
    SysFreeString(*out);
    *out = nullptr;
}
inline void clearOut(VARIANT* out) {
    VariantClear(out);
}
template <class I> void clearOut(I** out) {
    if (*out)
        (*out)->Release();
    *out = nullptr;
}

// The link between one interface proxy and the object it stands for: its
// identity (one per remote object), reference count and channel.
class OSTWICK_COM_RPC_API ProxyLink {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // IDispatch's methods of a dual interface, carried as such.
    HRESULT GetTypeInfoCount(UINT* count);
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info);
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* info, UINT* argError);

protected:
    virtual ~ProxyLink() = default;
};

// One call from a proxy: the [in] arguments go into in(), invoke() sends
// them and waits; result() and out() give the answer.
class OSTWICK_COM_RPC_API ProxyCall {
public:
    ProxyCall(ProxyLink* link, UINT slot);
    ~ProxyCall();
    ProxyCall(const ProxyCall&) = delete;
    ProxyCall& operator=(const ProxyCall&) = delete;

    Writer& in() { return in_; }
    // S_OK once the answer came; else why not (RPC_E_DISCONNECTED,
    // RPC_E_SERVER_DIED, a refusal of the arguments...).
    HRESULT invoke();
    HRESULT result() { return result_; }
    Reader& out() { return out_; }

private:
    ProxyLink* link_;
    UINT slot_;
    Writer in_;
    std::vector<char> answer_;
    Reader out_{nullptr, 0};
    HRESULT result_ = E_UNEXPECTED;
};

// What the generator makes for one interface.
typedef IUnknown* (*NewProxyFunction)(ProxyLink* link);
typedef void (*DeleteProxyFunction)(IUnknown* proxy);
// Runs the call of `slot` on `object` (a pointer of the interface): reads the
// arguments from `in`, writes the HRESULT and [out] arguments to `out`.
// Answers S_OK when the call ran, else why it could not.
typedef HRESULT (*StubFunction)(IUnknown* object, UINT slot, Reader& in, Writer& out);

struct InterfaceMarshaler {
    const IID* iid;
    NewProxyFunction newProxy;
    DeleteProxyFunction deleteProxy;
    StubFunction stub;
};

// Makes the listed interfaces known to the process while it lives.
class OSTWICK_COM_RPC_API MarshalerRegistration {
public:
    MarshalerRegistration(const InterfaceMarshaler* marshalers, size_t count);
    ~MarshalerRegistration();

private:
    const InterfaceMarshaler* marshalers_;
    size_t count_;
};

// The marshaler of an interface: one registered in the process, else the
// one of the proxy/stub class named by the "ProxyStubClsid32" key of
// HKEY_CLASSES_ROOT\Interface\{iid} (its class object taken in-process
// once and kept for the process, as COM keeps the proxy/stub modules it
// used); or null.
OSTWICK_COM_RPC_API const InterfaceMarshaler* findMarshaler(REFIID iid);

// One interface of a module's proxy/stub class: its marshaler, and its name
// and number of vtable slots as registered under Interface\{iid}.
struct ProxyStubInterface {
    const InterfaceMarshaler* marshaler;
    const wchar_t* name;
    ULONG methods;
};

// The proxy/stub class of a module that carries the marshalers of its
// interfaces instead of registering them in every process that links it:
// a static object of the module, whose class object it is (IPSFactoryBuffer;
// a static object, never deleted). Generated code hands it out through the
// module's PrxDllGetClassObject, PrxDllCanUnloadNow, PrxDllRegisterServer
// and PrxDllUnregisterServer.
class OSTWICK_COM_RPC_API ProxyStubClass final : public IPSFactoryBuffer {
public:
    ProxyStubClass(const CLSID& clsid, const ProxyStubInterface* interfaces, size_t count)
        : clsid_(clsid), interfaces_(interfaces), count_(count) {}

    // The class object when `clsid` is this class's, else
    // CLASS_E_CLASSNOTAVAILABLE.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
    // S_OK while nobody holds the class object, else S_FALSE.
    HRESULT CanUnloadNow() const { return references_.load() == 0 ? S_OK : S_FALSE; }
    // Through HKEY_CLASSES_ROOT: Interface\{iid} (the name, NumMethods and
    // ProxyStubClsid32) for each interface, and CLSID\{clsid}
    // ("PSFactoryBuffer", InProcServer32 = the module, ThreadingModel "Both").
    HRESULT RegisterServer();
    // Removes those keys.
    HRESULT UnregisterServer();
    // The marshaler of `iid` among the class's interfaces, or null.
    const InterfaceMarshaler* marshalerOf(REFIID iid) const;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE CreateProxy(IUnknown* outer, REFIID riid, IRpcProxyBuffer** proxy,
                                          void** ppv) override;
    HRESULT STDMETHODCALLTYPE CreateStub(REFIID riid, IUnknown* server,
                                         IRpcStubBuffer** stub) override;

private:
    const CLSID clsid_;
    const ProxyStubInterface* interfaces_;
    size_t count_;
    std::atomic<ULONG> references_{0};
};

// The stub of IDispatch's own methods (slots 3 to 6).
OSTWICK_COM_RPC_API HRESULT dispatchStub(IDispatch* object, UINT slot, Reader& in, Writer& out);

} // namespace win32::rpc
