// The wire format of the window transport between processes, with its
// encoders and decoders: functions of bytes only, shared by both ends.
#pragma once

#include <windows.h>
#include <win32/control.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win32msg {

// One AF_UNIX stream socket per published window, named by the window handle
// in hex under <runtime>/windows; one request per connection, answered by
// one reply except for posts.
constexpr uint32_t kWireMagic = 0x4F574D31; // "OWM1"
enum class WireOp : uint32_t { Describe = 1, Send = 2, Post = 3, State = 4 };

struct WireRequest {
    uint32_t magic = kWireMagic;
    uint32_t op = 0;
    uint64_t hwnd = 0;
    uint32_t message = 0;
    uint32_t flags = 0; // SMTO_* for sends
    uint64_t wParam = 0;
    int64_t lParam = 0;
    uint64_t dwData = 0; // WM_COPYDATA: followed by cbData bytes
    uint32_t cbData = 0;
    uint32_t timeoutMs = INFINITE;
    int32_t arg = 0; // state operation and its argument
    int32_t arg2 = 0;
};

struct WireReply {
    uint32_t magic = kWireMagic;
    uint32_t ok = 0;
    int64_t result = 0;
    uint32_t error = 0;
    uint32_t tid = 0;
    uint32_t kind = 0;
    uint32_t classLen = 0; // Describe: followed by the class name and title as wchar_t
    uint32_t titleLen = 0;
    uint32_t pid = 0;
    COMPAT_WINDOW_STATE state{};
};

// The longest class name and title a reply may carry, in characters.
constexpr uint32_t kWireMaxClassChars = 4096;
constexpr uint32_t kWireMaxTitleChars = 65536;
// The highest window kind a reply may name (see WindowKind).
constexpr uint32_t kWireMaxKind = 2;

// Whether a message may come from another process: WM_COPYDATA (its data is
// carried and rebuilt by the receiver), the application's own messages (from
// WM_USER up) and the system messages whose parameters are plain values.
// Whatever else points into the sender's memory or means nothing elsewhere.
bool crossesProcesses(UINT message);

// Checks a request header as the window `hwnd` receives it: magic, known
// operation, its own handle, a message that may cross, a WM_COPYDATA size
// within COMPAT_MAX_COPYDATA_BYTES (and data only with WM_COPYDATA).
// `size` is the number of bytes at `bytes`; false unless it is a whole header.
bool decodeRequest(const void* bytes, size_t size, uint64_t hwnd, WireRequest* out);

// Checks a reply header; *textBytes is the number of bytes of text that
// follow it (class name and title), already bounded.
bool decodeReply(const void* bytes, size_t size, WireReply* out, size_t* textBytes);
// Decodes the text that follows a checked reply header: exactly textBytes
// bytes; what is no Unicode scalar value becomes U+FFFD.
bool decodeReplyText(const WireReply& r, const void* bytes, size_t size, std::wstring* cls,
                     std::wstring* title);

// A reply as it goes on the wire; with class name and title for Describe,
// each cut to the length a reply may carry.
std::vector<char> encodeReply(WireReply r, const std::wstring* cls = nullptr,
                              const std::wstring* title = nullptr);

} // namespace win32msg
