// Fuzzes the check of requests as a window's process receives them from any
// local peer: what passes names a known operation, a message that may cross
// between processes and data only where WM_COPYDATA carries it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "messaging_wire.h"

using namespace win32msg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(WireRequest))
        return 0;
    WireRequest req;
    if (size != sizeof req && decodeRequest(data, size, &req))
        std::abort(); // only a whole header decodes
    if (!decodeRequest(data, sizeof req, &req))
        return 0;
    if (req.magic != kWireMagic)
        std::abort();

    auto op = static_cast<WireOp>(req.op);
    bool message = op == WireOp::Send || op == WireOp::Post;
    if (!message && op != WireOp::Describe && op != WireOp::State)
        std::abort();
    if (message && !crossesProcesses(req.message))
        std::abort();
    if (req.cbData > COMPAT_MAX_COPYDATA_BYTES || (req.cbData && req.message != WM_COPYDATA) ||
        (req.cbData && !message))
        std::abort();
    if (req.message == WM_COPYDATA && message && (op == WireOp::Post || req.lParam))
        std::abort();

    // The data as the receiver rebuilds it from what follows the header.
    size_t rest = size - sizeof req;
    std::vector<char> payload(req.cbData);
    if (!payload.empty())
        std::memcpy(payload.data(), data + sizeof req,
                    rest < payload.size() ? rest : payload.size());
    COPYDATASTRUCT cds{static_cast<ULONG_PTR>(req.dwData), req.cbData,
                       payload.empty() ? nullptr : payload.data()};
    if (cds.cbData != payload.size())
        std::abort();
    return 0;
}
