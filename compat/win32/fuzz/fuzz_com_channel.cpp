// Fuzzes a COM connection past its frame header, as a local server meets
// a misbehaving client: this process offers a class (a class factory that
// makes IDispatch objects) to the user's other processes, and each input is
// a client's connection to it. The input is a run of frames, each
// [kind][body length, 2 bytes][call id] then the body: the harness writes
// well-formed headers (and waits for the reply to each call), so the server's reader loop, its calls (the class
// factory's and IDispatch's stubs, the argument codec, the objects the
// calls export) and its releases see what follows. The server must answer
// or drop the connection, never fault, and give back every object the
// connection held when it ends: each input waits until the server has
// retired its connection, so that the leak check between inputs sees only
// what stays behind.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <win32/control.h>

#include "../src/com_rpc.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace win32::rpc;

namespace {

const CLSID kFuzzedClass = {0x5E0C21A7, 0x93D4, 0x4B8A, {0x8F, 0x61, 0x2C, 0x7D, 0x90, 0x3B, 0x4E, 0x15}};

// An object with three members: Echo (its first argument back), Text (the
// text of its first argument when it is one) and Fail (an exception with
// its texts).
class Echo final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            AddRef();
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        static const wchar_t* const kNames[] = {L"Echo", L"Text", L"Fail"};
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            for (DISPID k = 0; k < 3; ++k)
                if (names[i] && std::wcscmp(names[i], kNames[k]) == 0)
                    ids[i] = k + 1;
            if (ids[i] == DISPID_UNKNOWN)
                hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* info, UINT*) override {
        VARIANT* first = params && params->cArgs ? &params->rgvarg[params->cArgs - 1] : nullptr;
        switch (id) {
        case 1:
            return result && first ? VariantCopy(result, first) : S_OK;
        case 2:
            if (!first)
                return DISP_E_BADPARAMCOUNT;
            if (first->vt != VT_BSTR)
                return DISP_E_TYPEMISMATCH;
            if (result) {
                result->vt = VT_BSTR;
                result->bstrVal = SysAllocStringLen(first->bstrVal, SysStringLen(first->bstrVal));
            }
            return S_OK;
        case 3:
            if (info) {
                info->bstrSource = SysAllocString(L"fuzz");
                info->bstrDescription = SysAllocString(L"asked to fail");
                info->scode = E_FAIL;
            }
            return DISP_E_EXCEPTION;
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    std::atomic<ULONG> references_{1};
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        Echo* object = new Echo;
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

std::string socketPath() {
    OLECHAR text[40];
    StringFromGUID2(kFuzzedClass, text, 40);
    return std::string(CompatWin32_RuntimeDirectory()) + "/com/" + std::string(text, text + 38);
}

int connectToServer() {
    static const std::string path = socketPath();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path)
        std::abort();
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        std::abort();
    // A server that neither answers nor ends within this long has hung.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_com_channel: %s\n", what);
    std::abort();
}

// libFuzzer's timer signal interrupts a blocking call now and then (once in
// half its -timeout): what was cut short goes on, only the end of the
// connection or the time-out ends a read.
ssize_t receive(int fd, void* buffer, size_t size) {
    for (;;) {
        const ssize_t got = recv(fd, buffer, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            fault("the server neither answered nor ended the connection within 60 s");
        return got;
    }
}

bool readAll(int fd, void* buffer, size_t size) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = receive(fd, at, size);
        if (got <= 0)
            return false;
        at += got;
        size -= size_t(got);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += size_t(sent);
    }
    return true;
}

// Reads one frame; false when the connection ended first.
bool readFrame(int fd, FrameHeader* h, std::string* body) {
    if (!readAll(fd, h, sizeof *h) || h->length > kMaxFrameBody)
        return false;
    body->assign(h->length, '\0');
    return readAll(fd, body->data(), h->length);
}

// Reads frames from the server until a reply; false when the connection
// ended first.
bool awaitReply(int fd) {
    FrameHeader h;
    std::string body;
    while (readFrame(fd, &h, &body)) {
        if (h.kind == uint32_t(FrameKind::Reply))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Factory factory;
    DWORD cookie = 0;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) ||
        FAILED(CoRegisterClassObject(kFuzzedClass, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        std::abort();
    return 0;
}

namespace {

// A connection greeted with the class object's reference (object 1). The
// server refuses a client with too many connections still open; the ones
// the earlier inputs closed are retired by the server's threads meanwhile,
// so a refusal is waited out (for a bounded time), anything else is a fault.
int greetedConnection() {
    for (int refusals = 0;; ++refusals) {
        const int fd = connectToServer();
        FrameHeader hello;
        if (!readAll(fd, &hello, sizeof hello) || hello.length > kMaxFrameBody)
            fault("no greeting");
        std::string body(hello.length, '\0');
        if (!readAll(fd, body.data(), hello.length))
            fault("the greeting ended early");
        if (hello.kind == uint32_t(FrameKind::Hello))
            return fd;
        close(fd);
        int32_t refusal = 0;
        if (hello.kind != uint32_t(FrameKind::Refused) || body.size() != sizeof refusal)
            fault("a frame other than a greeting or a refusal came first");
        std::memcpy(&refusal, body.data(), sizeof refusal);
        if (refusal != HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY))
            fault("refused, but not as too busy");
        if (refusals == 30000)
            fault("refused as too busy for 30 s: closed connections are never retired");
        usleep(1000);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = greetedConnection();

    // A client waits for the answer to each call before it sends more, so
    // that a call may use what an earlier one made (the object a
    // CreateInstance exported).
    for (size_t at = 0; at + 4 <= size;) {
        FrameHeader h;
        h.kind = data[at] % 6;
        const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 4);
        h.callId = data[at + 3];
        h.length = uint32_t(length);
        std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
        frame.append(reinterpret_cast<const char*>(data + at + 4), length);
        at += 4 + length;
        // The server may have dropped the connection: the rest goes nowhere.
        if (!sendAll(fd, frame))
            break;
        if (h.kind == uint32_t(FrameKind::Call) && !awaitReply(fd))
            break;
    }
    shutdown(fd, SHUT_WR);
    // Replies until the server ends the connection, which it does once the
    // frames have ended and every call of them has answered.
    // A server that dropped the connection with frames unread resets it.
    char buffer[4096];
    while (receive(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    // The input's work ends with the server's: the connection retired, what
    // the client held given back, so that the next input (and the leak
    // check between inputs) meets no part of this one still under way.
    if (!CompatWin32_AwaitComServerIdle(60000))
        fault("the server did not retire a connection that ended within 60 s");
    return 0;
}
