// Encoding and checking of the window transport's requests and replies.
#include "messaging_wire.h"

#include <algorithm>
#include <cstring>

namespace win32msg {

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

bool decodeRequest(const void* bytes, size_t size, uint64_t hwnd, WireRequest* out) {
    if (size != sizeof(WireRequest))
        return false;
    WireRequest req;
    std::memcpy(&req, bytes, sizeof req);
    if (req.magic != kWireMagic || req.hwnd != hwnd)
        return false;
    switch (static_cast<WireOp>(req.op)) {
    case WireOp::Describe:
    case WireOp::State:
        if (req.cbData)
            return false;
        break;
    case WireOp::Send:
    case WireOp::Post:
        if (!crossesProcesses(req.message))
            return false;
        if (req.message == WM_COPYDATA) {
            // The receiver makes the COPYDATASTRUCT; a sender's lParam means nothing here.
            if (req.op == static_cast<uint32_t>(WireOp::Post) || req.lParam ||
                req.cbData > COMPAT_MAX_COPYDATA_BYTES)
                return false;
        } else if (req.cbData) {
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
    if (r.magic != kWireMagic || r.ok > 1 || r.kind > kWireMaxKind ||
        r.classLen > kWireMaxClassChars || r.titleLen > kWireMaxTitleChars)
        return false;
    *textBytes = (size_t{r.classLen} + r.titleLen) * sizeof(wchar_t);
    *out = r;
    return true;
}

bool decodeReplyText(const WireReply& r, const void* bytes, size_t size, std::wstring* cls,
                     std::wstring* title) {
    size_t chars = size_t{r.classLen} + r.titleLen;
    if (r.classLen > kWireMaxClassChars || r.titleLen > kWireMaxTitleChars ||
        size != chars * sizeof(wchar_t))
        return false;
    std::wstring text(chars, L'\0');
    if (size)
        std::memcpy(text.data(), bytes, size);
    for (wchar_t& c : text) {
        auto v = static_cast<uint32_t>(c);
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            c = 0xFFFD; // what text conversions would choke on
    }
    *cls = text.substr(0, r.classLen);
    *title = text.substr(r.classLen);
    return true;
}

std::vector<char> encodeReply(WireReply r, const std::wstring* cls, const std::wstring* title) {
    std::vector<char> out(sizeof r);
    if (cls && title) {
        r.classLen = static_cast<uint32_t>(std::min<size_t>(cls->size(), kWireMaxClassChars));
        r.titleLen = static_cast<uint32_t>(std::min<size_t>(title->size(), kWireMaxTitleChars));
        auto append = [&](const std::wstring& s, size_t chars) {
            auto* b = reinterpret_cast<const char*>(s.data());
            out.insert(out.end(), b, b + chars * sizeof(wchar_t));
        };
        append(*cls, r.classLen);
        append(*title, r.titleLen);
    } else {
        r.classLen = r.titleLen = 0;
    }
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

} // namespace win32msg
