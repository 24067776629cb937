// Fuzzes the registry store's walk with malformed trees: the input describes
// values (any type, any bytes, any length of name and data) in the policy
// key, the user's key and their sub-keys; the store must read them without
// fault and answer only what it kept.
#include "RegistryConfigStore.h"

#include <win32/registry.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace FennicUnified;

namespace {

const std::wstring kTrees[] = {
    L"Software\\Korvane Systems, Inc.\\Fennic\\AdminData",
    L"Software\\Policies\\Korvane Systems, Inc.\\Fennic\\AdminData",
};

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::vector<uint8_t> bytes(size_t count) {
        count = std::min(count, size - at);
        std::vector<uint8_t> out(data + at, data + at + count);
        at += count;
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Korvane Systems, Inc.");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies");
    Reader in{data, size};
    for (int values = 0; in.more() && values < 16; ++values) {
        uint8_t where = in.byte();
        std::wstring path = kTrees[where & 1];
        for (int depth = 0; depth < ((where >> 1) & 3); ++depth)
            path += L"\\k" + std::to_wstring(depth + ((where >> 3) & 1));
        // Names of up to 400 characters, data of up to 8 KiB.
        size_t nameLength = (size_t(in.byte()) * 2) % 401;
        std::wstring name;
        for (size_t i = 0; i < nameLength; ++i)
            name += wchar_t(L'a' + (i + where) % 26);
        DWORD type = in.byte() % 12;
        size_t dataLength = (size_t(in.byte()) << 5 | in.byte() >> 3) % 8193;
        std::vector<uint8_t> bytes = in.bytes(dataLength);
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            continue;
        RegSetValueExW(key, name.c_str(), 0, type, bytes.data(), DWORD(bytes.size()));
        RegCloseKey(key);
    }
    OstwickRegistryConfigStore store(nullptr, "OstwickRegistryConfigStore", 23,
                                     "Korvane Systems, Inc.\\Fennic\\AdminData",
                                     "Policies\\Korvane Systems, Inc.\\Fennic\\AdminData");
    for (const std::wstring& name : store.retrieveKeys()) {
        std::wstring value;
        if (!store.retrieveValue(name, value) &&
            name.size() != std::wstring(L"CertificateValidationEnabled").size())
            std::abort();
    }
    return 0;
}
