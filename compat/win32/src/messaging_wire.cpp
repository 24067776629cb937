// Encoding and checking of the window transport's requests and replies.
#include "messaging_wire.h"

#include <algorithm>
#include <cstring>

namespace win32msg {

// Decides by message number alone. WM_COPYDATA lies below WM_USER and is not in the switch, so it
// is tested first. From WM_USER up, every number through 0xFFFF passes without looking at its
// parameters. Below WM_USER, only the listed system messages pass.
bool crossesProcesses(UINT message) {
    if (message == WM_COPYDATA)
        return true;
    if (message >= WM_USER)
        return message <= 0xFFFF; // above: reserved for the system
    switch (message) {
    case WM_NULL:
    case WM_MOVE:
    case WM_SIZE:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_GETTEXTLENGTH:
    case WM_PAINT:
    case WM_CLOSE:
    case WM_QUERYENDSESSION:
    case WM_QUIT:
    case WM_ENDSESSION:
    case WM_SHOWWINDOW:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_COMMAND:
    case WM_SYSCOMMAND:
        return true;
    default:
        // Pointers (WM_CREATE, WM_SETTEXT, WM_GETTEXT, WM_INITDIALOG), a
        // callback (WM_TIMER), handles of the sender (WM_SETICON) and what
        // only the system sends to a window it destroys.
        return false;
    }
}

bool decodeRequest(const void* bytes, size_t size, WireRequest* out) {
    // Only a whole header is accepted. Any WM_COPYDATA payload counted by cbData is not part of
    // `size`. The header is copied into a local, so `bytes` need not be aligned and *out is
    // written only once every check has passed.
    if (size != sizeof(WireRequest))
        return false;
    WireRequest req;
    std::memcpy(&req, bytes, sizeof req);
    if (req.magic != kWireMagic)
        return false;
    // The enum has a fixed uint32_t base, so any value casts safely. Numbers outside the four
    // operations, such as 0 or 5, fall to the default and are refused.
    switch (static_cast<WireOp>(req.op)) {
    case WireOp::Describe:
    case WireOp::State:
        // Describe and State carry no payload, so a nonzero cbData makes the request invalid.
        if (req.cbData)
            return false;
        break;
    case WireOp::Send:
    case WireOp::Post:
        if (!crossesProcesses(req.message))
            return false;
        // With WM_COPYDATA only a Send is allowed, since a Post gets no reply. The payload size
        // may equal COMPAT_MAX_COPYDATA_BYTES but not exceed it.
        if (req.message == WM_COPYDATA) {
            // The receiver makes the COPYDATASTRUCT; a sender's lParam means nothing here.
            if (req.op == static_cast<uint32_t>(WireOp::Post) || req.lParam ||
                req.cbData > COMPAT_MAX_COPYDATA_BYTES)
                return false;
        } else if (req.cbData) {
            // Every other message that may cross carries no payload.
            return false;
        }
        break;
    default:
        return false;
    }
    *out = req;
    return true;
}

bool decodeReply(const void* bytes, size_t size, WireReply* out, size_t* textBytes) {
    if (size != sizeof(WireReply))
        return false;
    WireReply r;
    std::memcpy(&r, bytes, sizeof r);
    // `ok` must be exactly 0 or 1. `kind` and both lengths are bounded here, so the text the
    // caller reads next is bounded too.
    if (r.magic != kWireMagic || r.ok > 1 || r.kind > kWireMaxKind ||
        r.classLen > kWireMaxClassChars || r.titleLen > kWireMaxTitleChars)
        return false;
    *textBytes = (size_t{r.classLen} + r.titleLen) * sizeof(wchar_t);
    *out = r;
    return true;
}

bool decodeReplyText(const WireReply& r, const void* bytes, size_t size, std::wstring* cls,
                     std::wstring* title) {
    // The bounds are checked again here rather than trusting the caller to have used decodeReply.
    // The byte count must match exactly: classLen 3 and titleLen 5 require 8 * sizeof(wchar_t)
    // bytes.
    size_t chars = size_t{r.classLen} + r.titleLen;
    if (r.classLen > kWireMaxClassChars || r.titleLen > kWireMaxTitleChars ||
        size != chars * sizeof(wchar_t))
        return false;
    std::wstring text(chars, L'\0');
    // When both lengths are zero nothing is copied, so an empty text needs no readable `bytes`.
    if (size)
        std::memcpy(text.data(), bytes, size);
    // Only values above 0x10FFFF and surrogates are replaced; control characters and every other
    // scalar value are kept.
    for (wchar_t& c : text) {
        auto v = static_cast<uint32_t>(c);
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            c = 0xFFFD; // what text conversions would choke on
    }
    *cls = text.substr(0, r.classLen);
    *title = text.substr(r.classLen);
    // The first classLen characters are the class name and the rest is the title.
    return true;
}

// `r` is taken by value, so its lengths can be overwritten. The vector first reserves zeroed room
// for the header, then the text is appended. A 5000-character class name goes out as its first
// 4096 characters with classLen 4096. Unless both strings are given, both lengths become 0 and no
// text follows.
std::vector<char> encodeReply(WireReply r, const std::wstring* cls, const std::wstring* title) {
    std::vector<char> out(sizeof r);
    if (cls && title) {
        r.classLen = static_cast<uint32_t>(std::min<size_t>(cls->size(), kWireMaxClassChars));
        r.titleLen = static_cast<uint32_t>(std::min<size_t>(title->size(), kWireMaxTitleChars));
        auto append = [&](const std::wstring& s, size_t chars) {
            auto* b = reinterpret_cast<const char*>(s.data());
            // The raw wchar_t bytes are copied in host layout, the same layout decodeReplyText
            // reads back.
            out.insert(out.end(), b, b + chars * sizeof(wchar_t));
        };
        append(*cls, r.classLen);
        append(*title, r.titleLen);
    } else {
        r.classLen = r.titleLen = 0;
    }
    // The header is written last, over the room reserved at the start, because its lengths are
    // only final once they have been clamped.
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

namespace {

// UTF-16 units to text; a lone surrogate becomes U+FFFD.
std::wstring fromUnits(const char16_t* units, size_t count) {
    std::wstring text;
    // The result never has more characters than there are input units, since a pair yields one
    // character.
    text.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the end or without its partner, and
        // any stray low surrogate, take the else branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        text += static_cast<wchar_t>(c);
    }
    return text;
}

// Text to at most `capacity` units; true when all of it fitted.
bool toUnits(const std::wstring& text, char16_t* units, size_t capacity, uint16_t* length) {
    // `n` counts units written so far. Each character is tested before it is written, so a pair is
    // never split. With capacity 256 and 255 units used, a character needing two units stops the
    // copy with length 255 and false. The callers here pass 256, so the length fits in uint16_t.
    size_t n = 0;
    for (wchar_t w : text) {
        auto c = static_cast<uint32_t>(w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        size_t need = c >= 0x10000 ? 2 : 1;
        if (n + need > capacity) {
            *length = static_cast<uint16_t>(n);
            return false;
        }
        if (need == 2) {
            // U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give D83D, and its low ten
            // bits, 0x200, give DE00.
            units[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units[n++] = static_cast<char16_t>(c);
        }
    }
    *length = static_cast<uint16_t>(n);
    return true;
}

} // namespace

bool decodeTableEntry(const TableEntry& e, TableRecord* out) {
    uint32_t pid = tableOwner(e.state);
    // An owner id of 0 marks a free entry. The handle must be even and at least 0x10000, and the
    // thread must be nonzero. The lengths are bounded before fromUnits reads the fixed arrays, so
    // it never reads past className or title.
    if (pid == 0 || pid > 0x3FFFFFFF || e.hwnd < 0x10000 || (e.hwnd & 1) || e.tid == 0 ||
        e.kind > kTableMaxKind ||
        e.classLen > kTableClassUnits || e.titleLen > kTableTitleUnits)
        return false;
    out->hwnd = e.hwnd;
    out->pid = pid;
    out->tid = e.tid;
    out->kind = e.kind;
    // Only the two cut bits are read; any other flag bits are ignored.
    out->classCut = e.flags & kTableClassCut;
    out->titleCut = e.flags & kTableTitleCut;
    out->classHash = e.classHash;
    out->titleHash = e.titleHash;
    out->className = fromUnits(e.className, e.classLen);
    out->title = fromUnits(e.title, e.titleLen);
    return true;
}

TableEntry encodeTableEntry(const TableRecord& r) {
    // Zero-initialised, so the state word, reserved field and unused text units are 0. The owner
    // sets the state word when it publishes the entry.
    TableEntry e{};
    e.hwnd = r.hwnd;
    e.tid = r.tid;
    e.kind = r.kind;
    e.classHash = r.classHash;
    e.titleHash = r.titleHash;
    // The cut flag is set when the text ran out of room here, or when the record was already
    // marked cut, so re-encoding a record decoded from a cut entry keeps the mark. The hashes are
    // copied as given, never recomputed from the kept text.
    if (!toUnits(r.className, e.className, kTableClassUnits, &e.classLen) || r.classCut)
        e.flags |= kTableClassCut;
    if (!toUnits(r.title, e.title, kTableTitleUnits, &e.titleLen) || r.titleCut)
        e.flags |= kTableTitleCut;
    return e;
}

} // namespace win32msg
