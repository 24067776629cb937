// Fuzzes the registry store's walk with malformed trees: the input describes
// values (any type, any bytes, any length of name and data) in the policy
// key, the user's key and their sub-keys; the store must read them without
// fault and answer only what it kept.
//
// The two trees live in an in-memory hive of this program: the calls the
// walk makes (RegOpenKeyExW, RegQueryInfoKeyW, RegEnumKeyExW, RegEnumValueW,
// RegCloseKey) are defined here with the registry's rules for lengths and
// ERROR_MORE_DATA, and answer from the hive for those trees; every other key
// goes on to the simulated machine's registry. A run then costs no database
// transaction, so the fuzzer tries thousands of trees a second instead of
// tens.
#include "RegistryConfigStore.h"

#include <registrytest/MemoryKey.h>
#include <win32/registry.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace FennicUnified;

namespace {

const std::wstring kTrees[] = {
    L"Software\\Korvane Systems, Inc.\\Fennic\\AdminData",
    L"Software\\Policies\\Korvane Systems, Inc.\\Fennic\\AdminData",
};

using registrytest::MemoryKey;

MemoryKey& hive() {
    static MemoryKey root;
    return root;
}

bool inTrees(const std::wstring& path) {
    for (const std::wstring& tree : kTrees)
        if (registrytest::sameName(path.substr(0, tree.size()), tree))
            return true;
    return false;
}

// The key at `path` under HKEY_CURRENT_USER, made when `create`; null when
// it is missing.
MemoryKey* keyAt(const std::wstring& path, bool create) {
    return hive().at(path, create);
}

// Handles of the hive are its keys' addresses with the lowest bit set, so
// they never meet the simulated registry's own.
HKEY handleOf(MemoryKey* key) {
    return reinterpret_cast<HKEY>(reinterpret_cast<uintptr_t>(key) | 1);
}
MemoryKey* memoryKey(HKEY handle) {
    const auto bits = reinterpret_cast<uintptr_t>(handle);
    return (bits & 1) && handle != HKEY_CURRENT_USER && handle != HKEY_LOCAL_MACHINE
               ? reinterpret_cast<MemoryKey*>(bits & ~uintptr_t(1))
               : nullptr;
}

template <typename Function> Function* next(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// As the registry keeps text: whole wide characters, what is no character
// replaced.
std::string presentedText(const std::vector<uint8_t>& bytes) {
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    if (!text.empty())
        std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    for (wchar_t& c : text)
        if (uint32_t(c) > 0x10FFFF || (uint32_t(c) >= 0xD800 && uint32_t(c) < 0xE000))
            c = 0xFFFD;
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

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

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    if (key == HKEY_CURRENT_USER && subKey && result && inTrees(subKey)) {
        MemoryKey* found = keyAt(subKey, false);
        *result = found ? handleOf(found) : nullptr;
        return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    return next<decltype(RegOpenKeyExW)>("RegOpenKeyExW")(key, subKey, options, access, result);
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
    if (memoryKey(key))
        return ERROR_SUCCESS;
    return next<decltype(RegCloseKey)>("RegCloseKey")(key);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY handle, DWORD index, LPWSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPWSTR className, LPDWORD classLength,
                             LPFILETIME lastWriteTime) {
    MemoryKey* key = memoryKey(handle);
    if (!key)
        return next<decltype(RegEnumKeyExW)>("RegEnumKeyExW")(
            handle, index, name, nameLength, reserved, className, classLength, lastWriteTime);
    return key->enumKey(index, name, nameLength);
}

LSTATUS WINAPI RegEnumValueW(HKEY handle, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    MemoryKey* key = memoryKey(handle);
    if (!key)
        return next<decltype(RegEnumValueW)>("RegEnumValueW")(
            handle, index, valueName, valueNameLength, reserved, type, data, dataSize);
    return key->enumValue(index, valueName, valueNameLength, type, data, dataSize);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY handle, LPWSTR className, LPDWORD classLength,
                                LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                                LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                                LPDWORD maxValueLength, LPDWORD securityDescriptor,
                                LPFILETIME lastWriteTime) {
    MemoryKey* key = memoryKey(handle);
    if (!key)
        return next<decltype(RegQueryInfoKeyW)>("RegQueryInfoKeyW")(
            handle, className, classLength, reserved, subKeys, maxSubKeyLength, maxClassLength,
            values, maxValueNameLength, maxValueLength, securityDescriptor, lastWriteTime);
    if (className && classLength && *classLength)
        className[0] = L'\0';
    if (classLength)
        *classLength = 0;
    if (maxClassLength)
        *maxClassLength = 0;
    if (securityDescriptor)
        *securityDescriptor = 0;
    if (lastWriteTime)
        *lastWriteTime = FILETIME{};
    key->info(subKeys, maxSubKeyLength, values, maxValueNameLength, maxValueLength);
    return ERROR_SUCCESS;
}

} // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hive().keys.clear();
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
        const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        keyAt(path, true)
            ->set(name, type,
                  text ? presentedText(bytes) : std::string(bytes.begin(), bytes.end()));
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
