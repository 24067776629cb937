// A registry key in memory, for fuzz targets that answer the registry calls
// of the code under test themselves (a run then costs no database
// transaction): sub-keys and values in the order made, as the registry
// enumerates them, names compared without regard to case, and the
// registry's rules for buffer lengths and ERROR_MORE_DATA. The targets
// define the Reg* functions they take over and answer them from here.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace registrytest {

inline bool sameName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return x == y || std::towlower(wint_t(x)) == std::towlower(wint_t(y));
           });
}

// The name with its terminator into a buffer of *length characters.
inline LSTATUS copyName(const std::wstring& name, LPWSTR buffer, LPDWORD length) {
    if (!buffer || !length)
        return ERROR_INVALID_PARAMETER;
    if (*length < name.size() + 1)
        return ERROR_MORE_DATA;
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *length = DWORD(name.size());
    return ERROR_SUCCESS;
}

struct MemoryKey {
    struct Value {
        std::wstring name;
        DWORD type;
        std::string data;

        // As RegQueryValueExW and RegEnumValueW give a value's type and data.
        LSTATUS read(LPDWORD typeOut, LPBYTE buffer, LPDWORD size) const {
            if (typeOut)
                *typeOut = type;
            if (!size)
                return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
            const DWORD capacity = *size;
            *size = DWORD(data.size());
            if (!buffer)
                return ERROR_SUCCESS;
            if (capacity < data.size())
                return ERROR_MORE_DATA;
            std::memcpy(buffer, data.data(), data.size());
            return ERROR_SUCCESS;
        }
    };
    std::wstring name;
    std::vector<std::unique_ptr<MemoryKey>> keys;
    std::vector<Value> values;

    MemoryKey* child(const std::wstring& wanted, bool create) {
        for (auto& key : keys)
            if (sameName(key->name, wanted))
                return key.get();
        if (!create)
            return nullptr;
        keys.push_back(std::make_unique<MemoryKey>());
        keys.back()->name = wanted;
        return keys.back().get();
    }
    // The key at `path` below this one (parts between backslashes), made
    // when `create`; null when it is missing.
    MemoryKey* at(const std::wstring& path, bool create) {
        MemoryKey* key = this;
        size_t start = 0;
        while (key && start <= path.size()) {
            size_t end = std::min(path.find(L'\\', start), path.size());
            if (end > start)
                key = key->child(path.substr(start, end - start), create);
            start = end + 1;
        }
        return key;
    }
    Value* value(const std::wstring& wanted) {
        for (Value& value : values)
            if (sameName(value.name, wanted))
                return &value;
        return nullptr;
    }
    void set(const std::wstring& valueName, DWORD type, std::string data) {
        if (Value* value = this->value(valueName))
            *value = {value->name, type, std::move(data)};
        else
            values.push_back({valueName, type, std::move(data)});
    }
    bool remove(const MemoryKey* doomed) {
        return std::erase_if(keys, [&](const auto& key) { return key.get() == doomed; }) != 0;
    }

    // The answers of RegEnumKeyExW, RegEnumValueW and RegQueryInfoKeyW
    // (class, security descriptor and time aside).
    LSTATUS enumKey(DWORD index, LPWSTR buffer, LPDWORD length) const {
        if (index >= keys.size())
            return ERROR_NO_MORE_ITEMS;
        return copyName(keys[index]->name, buffer, length);
    }
    LSTATUS enumValue(DWORD index, LPWSTR nameBuffer, LPDWORD nameLength, LPDWORD type, LPBYTE data,
                      LPDWORD size) const {
        if (index >= values.size())
            return ERROR_NO_MORE_ITEMS;
        if (LSTATUS copied = copyName(values[index].name, nameBuffer, nameLength);
            copied != ERROR_SUCCESS)
            return copied;
        return values[index].read(type, data, size);
    }
    void info(LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD valueCount,
              LPDWORD maxValueNameLength, LPDWORD maxValueLength) const {
        DWORD longestKey = 0, longestName = 0, largest = 0;
        for (const auto& key : keys)
            longestKey = std::max(longestKey, DWORD(key->name.size()));
        for (const Value& value : values) {
            longestName = std::max(longestName, DWORD(value.name.size()));
            largest = std::max(largest, DWORD(value.data.size()));
        }
        if (subKeys)
            *subKeys = DWORD(keys.size());
        if (maxSubKeyLength)
            *maxSubKeyLength = longestKey;
        if (valueCount)
            *valueCount = DWORD(values.size());
        if (maxValueNameLength)
            *maxValueNameLength = longestName;
        if (maxValueLength)
            *maxValueLength = largest;
    }
};

} // namespace registrytest
