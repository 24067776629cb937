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

// One AF_UNIX stream socket per process that has windows, named by its
// process id under <runtime>/windows. A connection carries requests one
// after the other: each is answered by one reply (posts by none) before the
// next is read.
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

// Checks a request header as a window's process receives it: magic, known
// operation, a message that may cross, a WM_COPYDATA size within
// COMPAT_MAX_COPYDATA_BYTES (and data only with WM_COPYDATA). Whether the
// window named is the process's own is for the receiver to check. `size` is
// the number of bytes at `bytes`; false unless it is a whole header.
bool decodeRequest(const void* bytes, size_t size, WireRequest* out);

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

// --- The per-user window table ------------------------------------------------
// <runtime>/windows/table-1 lists the windows that other processes may reach
// (top-level and message-only), so that lookups never ask their processes:
// a header page, then kTableEntries entries. It is shared memory that any
// process of the user may write, so every entry is checked as it is read.
// An entry is written by its owner only, or cleared by anyone once its owner
// has died; readers take no lock: the first word holds the owner's process
// id (high half; 0: free) and a sequence number (low half) that is odd while
// the entry is being written, and a reader keeps a copy only when the word
// was the same before and after it.
constexpr const char* kTableFile = "table-1"; // in <runtime>/windows
constexpr uint64_t kTableMagic = 0x31656C6261544F57; // "WOTable1"
// Bytes of the file that are locked (F_OFD_SETLK), never written: a process
// holds the byte kTableLivenessLocks + its id while it lives, and the byte
// kTableCreationLock while it creates the file's header.
constexpr int64_t kTableLivenessLocks = int64_t{1} << 40;
constexpr int64_t kTableCreationLock = kTableLivenessLocks - 1;
constexpr uint32_t kTableEntries = 4096;
constexpr size_t kTableHeaderBytes = 4096;
// Class names and titles are kept up to this many UTF-16 units; a longer
// one is kept cut, with its flag set (its window's process has it whole).
constexpr uint32_t kTableClassUnits = 256;
constexpr uint32_t kTableTitleUnits = 256;
constexpr uint32_t kTableClassCut = 1, kTableTitleCut = 2;
// Kinds the table lists: top-level and message-only windows (children are
// never reached from other processes).
constexpr uint32_t kTableMaxKind = 1;

struct TableHeader {
    uint64_t magic;
    uint32_t entries;    // kTableEntries
    uint32_t entryBytes; // sizeof(TableEntry)
    uint32_t used;       // entries below this have been taken at some time
    uint32_t nextHandle; // the machine's counter of window handles
    uint32_t mended;     // changed whenever a process mends the table (each
                         // process then checks that its entries are whole)
};

struct TableEntry {
    uint64_t state; // owner process id << 32 | sequence number
    uint32_t hwnd;
    uint32_t tid;
    uint32_t kind; // WindowKind: top-level or message-only
    uint32_t flags;
    uint32_t classHash; // tableNameHash of the whole class name and title
    uint32_t titleHash;
    uint16_t classLen; // units kept
    uint16_t titleLen;
    uint32_t reserved;
    char16_t className[kTableClassUnits];
    char16_t title[kTableTitleUnits];
};
static_assert(sizeof(TableEntry) % sizeof(uint64_t) == 0);
constexpr size_t kTableBytes = kTableHeaderBytes + size_t{kTableEntries} * sizeof(TableEntry);

constexpr uint32_t tableOwner(uint64_t state) {
    return static_cast<uint32_t>(state >> 32);
}
constexpr uint32_t tableSequence(uint64_t state) {
    return static_cast<uint32_t>(state);
}

// A window as the table lists it.
struct TableRecord {
    uint32_t hwnd = 0;
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint32_t kind = 0;
    bool classCut = false;
    bool titleCut = false;
    uint32_t classHash = 0;
    uint32_t titleHash = 0;
    std::wstring className;
    std::wstring title;
};

// Checks a copy of a taken entry: a window handle as this machine gives
// them out (even, from 0x10000 up), a process and thread, a kind that is
// listed, lengths within the entry. Text is UTF-16; a lone surrogate
// becomes U+FFFD.
bool decodeTableEntry(const TableEntry& e, TableRecord* out);
// The entry for a record (state word 0), its texts cut to what fits
// (never inside a surrogate pair) with the flags set.
TableEntry encodeTableEntry(const TableRecord& r);

} // namespace win32msg
