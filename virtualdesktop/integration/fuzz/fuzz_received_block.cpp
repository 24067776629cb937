// A block from the thin client, as the receive stream delivers it: decoded
// into its request, and dumped for the log. Any input must decode to some
// request without a fault, and the dump holds one number per byte, at most
// 128.
#include "ReceivedMessage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned length = static_cast<unsigned>(size);
    const dovrel::ReceivedRequest request = dovrel::readReceivedBlock(data, length);
    if (request.kind != dovrel::ReceivedRequest::Kind::TarnelStatus &&
        (!request.deviceName.empty() || !request.directoryNumber.empty() || request.connected))
        std::abort();
    const std::string dump = dovrel::hexDump(data, length);
    if (static_cast<size_t>(std::count(dump.begin(), dump.end(), ' ')) !=
        std::min<size_t>(size, 128))
        std::abort();
    return 0;
}
