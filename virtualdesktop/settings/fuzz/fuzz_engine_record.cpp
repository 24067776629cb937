// A block from the media engine's receive stream ("Quintar Info RX") read
// as its version record: any block must read without a fault and without
// a byte beyond its length; a block of 16 bytes or more gives the record of
// its first 16 (four 32-bit little-endian numbers), a shorter one none.
#include "QuintarInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In a buffer of its own size, so a read past it faults.
    const std::vector<uint8_t> block(data, data + size);
    const auto record = quintar::QuintarInfo::readVersionRecord(
        block.empty() ? nullptr : block.data(), static_cast<unsigned>(block.size()));
    if (size < 16) {
        if (record)
            std::abort();
        return 0;
    }
    if (!record)
        std::abort();
    auto number = [&](size_t at) {
        return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
               uint32_t(data[at + 3]) << 24;
    };
    if (record->version[0] != number(0) || record->version[1] != number(4) ||
        record->version[2] != number(8) || record->build != number(12))
        std::abort();
    return 0;
}
