// Version blocks: a module's RT_VERSION resource copied into the caller's
// buffer and searched by path.
//
// The block is kept as the module has it (texts in UTF-16LE). WCHAR may be
// wider than a UTF-16 unit, so the buffer holds, after the block, each text
// converted to WCHARs: the UTF-16 unit at byte offset o of the block becomes
// the WCHAR at wideArea + o / 2, which leaves every text room in place.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace win32 {
namespace {

uint16_t read16(const unsigned char* at) {
    return uint16_t(at[0] | at[1] << 8);
}

size_t align4(size_t offset) {
    return (offset + 3) & ~size_t(3);
}

// Where the converted texts of a block of `blockSize` bytes start, and the
// buffer size that holds both.
size_t wideAreaOffset(size_t blockSize) {
    return (blockSize + alignof(WCHAR) - 1) / alignof(WCHAR) * alignof(WCHAR);
}

size_t bufferSize(size_t blockSize) {
    return wideAreaOffset(blockSize) + (blockSize / 2 + 1) * sizeof(WCHAR);
}

// One node of the block: its extent, key and value, checked to lie inside
// the block.
struct Node {
    size_t start = 0, end = 0;     // the node with its children
    std::u16string key;
    bool text = false;
    size_t value = 0, valueBytes = 0;
    size_t children = 0;           // where the first child starts
};

bool parseNode(const unsigned char* block, size_t blockSize, size_t start, Node& node) {
    if (start + 6 > blockSize)
        return false;
    size_t length = read16(block + start);
    size_t valueLength = read16(block + start + 2);
    uint16_t type = read16(block + start + 4);
    if (length < 6 || start + length > blockSize)
        return false;
    node.start = start;
    node.end = start + length;
    node.text = type == 1;
    node.key.clear();
    size_t at = start + 6;
    for (;; at += 2) {
        if (at + 2 > node.end)
            return false;
        char16_t unit = read16(block + at);
        if (unit == 0)
            break;
        node.key.push_back(unit);
    }
    node.value = align4(at + 2);
    node.valueBytes = node.text ? valueLength * 2 : valueLength;
    if (node.value > node.end || node.valueBytes > node.end - node.value) {
        // A key that fills the node has no value.
        if (valueLength != 0)
            return false;
        node.value = node.end;
    }
    node.children = align4(node.value + node.valueBytes);
    return true;
}

bool sameKey(const std::u16string& key, const std::wstring& wanted) {
    if (key.size() != wanted.size())
        return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (std::towlower(wint_t(key[i])) != std::towlower(wint_t(wanted[i])))
            return false;
    return true;
}

// Converts every text value below `node` into the wide area.
void convertTexts(const unsigned char* block, size_t blockSize, const Node& node, WCHAR* wide,
                  int depth) {
    if (node.text && node.valueBytes > 0) {
        WCHAR* out = wide + node.value / 2;
        for (size_t at = node.value; at + 2 <= node.value + node.valueBytes; at += 2) {
            char32_t unit = read16(block + at);
            if (sizeof(WCHAR) >= 4 && unit >= 0xd800 && unit < 0xdc00 &&
                at + 4 <= node.value + node.valueBytes) {
                char32_t low = read16(block + at + 2);
                if (low >= 0xdc00 && low < 0xe000) {
                    unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                    at += 2;
                }
            }
            *out++ = WCHAR(unit);
        }
        *out = 0;
    }
    if (depth > 8)
        return;
    Node child;
    for (size_t at = node.children; at < node.end; at = align4(child.end)) {
        if (!parseNode(block, blockSize, at, child))
            return;
        convertTexts(block, blockSize, child, wide, depth + 1);
    }
}

// The block's bytes from the module's file, or false with the error set.
bool readBlock(LPCWSTR fileName, std::vector<unsigned char>& out) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    HMODULE module = LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        // A file that is not there is a missing file here, not a missing
        // module: ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when a
        // folder of the path is missing, as the file calls say.
        if (GetLastError() == ERROR_MOD_NOT_FOUND) {
            const bool hasFolder = std::wcspbrk(fileName, L"\\/:") != nullptr;
            if (!hasFolder || GetFileAttributesW(fileName) != INVALID_FILE_ATTRIBUTES)
                SetLastError(ERROR_FILE_NOT_FOUND);
        }
        return false;
    }
    bool found = false;
    if (HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION)) {
        HGLOBAL loaded = LoadResource(module, resource);
        auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
        DWORD size = SizeofResource(module, resource);
        if (bytes && size >= 6 && read16(bytes) <= size) {
            out.assign(bytes, bytes + read16(bytes));
            found = true;
        }
    }
    FreeLibrary(module);
    if (!found)
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return found;
}

} // namespace
} // namespace win32

using namespace win32;

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle)
        *handle = 0;
    std::vector<unsigned char> block;
    if (!readBlock(fileName, block))
        return 0;
    return DWORD(bufferSize(block.size()));
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<unsigned char> block;
    if (!readBlock(fileName, block))
        return FALSE;
    if (size < bufferSize(block.size())) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* out = static_cast<unsigned char*>(data);
    std::memcpy(out, block.data(), block.size());
    std::memset(out + block.size(), 0, bufferSize(block.size()) - block.size());
    Node root;
    if (parseNode(out, block.size(), 0, root))
        convertTexts(out, block.size(), root,
                     reinterpret_cast<WCHAR*>(out + wideAreaOffset(block.size())), 0);
    return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID data, LPCWSTR subBlock, LPVOID* value, PUINT length) {
    if (!data || !subBlock || !value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* block = static_cast<const unsigned char*>(data);
    size_t blockSize = read16(block);
    Node node;
    if (!parseNode(block, blockSize, 0, node)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Walk the path, one child key per part; empty parts ("\\", a trailing
    // '\') are skipped.
    std::wstring path = subBlock;
    for (size_t from = 0; from <= path.size();) {
        size_t to = path.find(L'\\', from);
        if (to == std::wstring::npos)
            to = path.size();
        std::wstring part = path.substr(from, to - from);
        from = to + 1;
        if (part.empty())
            continue;
        Node child;
        bool found = false;
        for (size_t at = node.children; at < node.end; at = align4(child.end)) {
            if (!parseNode(block, blockSize, at, child))
                break;
            if (sameKey(child.key, part)) {
                found = true;
                break;
            }
        }
        if (!found) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        node = child;
    }
    // A node without a value (StringFileInfo, VarFileInfo) is found, with
    // length 0.
    if (node.text && node.valueBytes > 0) {
        const auto* wide = reinterpret_cast<const WCHAR*>(block + wideAreaOffset(blockSize)) +
                           node.value / 2;
        *value = const_cast<WCHAR*>(wide);
        if (length)
            *length = UINT(std::wcslen(wide) + 1);
        return TRUE;
    } else {
        *value = const_cast<unsigned char*>(block + node.value);
        if (length)
            *length = UINT(node.valueBytes);
    }
    return TRUE;
}
