// What the files of calls between processes share (com_wire.cpp,
// com_remote.cpp, com_typelib.cpp): the interface-pointer context and the
// frame format of a connection.
#pragma once

#include <win32/com_marshal.h>

#include <cstddef>
#include <cstdint>

namespace win32::rpc {

class Context {
public:
    // Writes a reference to `object` (an interface pointer of `iid`, not
    // null) or calls w.fail().
    virtual void marshal(Writer& w, IUnknown* object, REFIID iid) = 0;
    // Reads a reference and gives the interface `iid` of its object (with a
    // reference for the caller); false when it cannot.
    virtual bool unmarshal(Reader& r, REFIID iid, void** out) = 0;

protected:
    ~Context() = default;
};

// The process itself: references are the pointers, for calls that stay in
// it (IDispatch over type information).
Context& localContext();

// The marshaler of `iid` from the proxy/stub class the registry names for
// it, or null (findMarshaler's second source).
const InterfaceMarshaler* registeredMarshaler(REFIID iid);

// --- Frames ------------------------------------------------------------------
// A connection carries frames both ways: a fixed header, then `length`
// bytes of body.
constexpr uint32_t kFrameMagic = 0x4F434D31; // "OCM1"
// The longest body a frame may have; a longer one ends the connection.
constexpr uint32_t kMaxFrameBody = 4u << 20;
// A frame that has begun to come must be whole within this long, or its
// connection ends.
constexpr int kFrameStallMs = 5000;
// A client's first frame must begin within this long of the server's
// greeting, or its connection ends: a client holds a room (and its reader
// thread) only by using it. Later the connection may idle at will.
constexpr int kFirstFrameMs = 5000;
// Connections that clients may have to a process's class objects at a time,
// per client process and in all (each has a reader thread); more are
// refused with a Refused frame (RPC_S_SERVER_TOO_BUSY).
constexpr int kMaxChannelsPerPeer = 16;
constexpr int kMaxChannels = 128;

enum class FrameKind : uint32_t {
    Hello = 1,   // server to client, first: a reference to the class object
    Call = 2,    // body: CallHeader, then the arguments
    Reply = 3,   // body: status (int32), then the HRESULT and [out] arguments
    Release = 4, // body: object id (u64), references given back (u32)
    Refused = 5, // server to client, in place of Hello: the HRESULT (int32)
};

struct FrameHeader {
    uint32_t magic = kFrameMagic;
    uint32_t kind = 0;
    uint32_t length = 0;
    uint32_t reserved = 0;
    uint64_t callId = 0;
};
static_assert(sizeof(FrameHeader) == 24);

struct CallHeader {
    uint64_t object = 0;
    GUID iid{};
    uint32_t slot = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(CallHeader) == 32);

// Slot 0 of any interface is QueryInterface: its argument is the IID asked.
constexpr uint32_t kQueryInterfaceSlot = 0;

// Checks a frame header as it comes from the peer: magic, a known kind and
// a body no longer than kMaxFrameBody. `size` is the number of bytes at
// `bytes`; false unless it is a whole header.
bool decodeFrameHeader(const void* bytes, size_t size, FrameHeader* out);

// How an interface reference is tagged on the wire.
enum class RefTag : uint8_t { Null = 0, SendersObject = 1, ReceiversObject = 2, LocalPointer = 3 };

} // namespace win32::rpc
