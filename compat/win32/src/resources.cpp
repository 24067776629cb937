// Resources: the table a module carries in its ".ostwick_rsrc" section,
// read from the loaded image or from a module mapped as a data file.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <elf.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/modules.h"
#include "internal/names.h"
#include "internal/text.h"

namespace win32 {
namespace {

// The name is compared together with its terminating zero, so a section whose name only begins
// with these characters does not match.
constexpr const char kSection[] = ".ostwick_rsrc";
// A type or name reference with this bit set holds a byte offset into the table, where a
// zero-terminated name begins; without the bit, the reference is the number itself.
constexpr uint32_t kNamed = 0x80000000u;
// The table starts with the four bytes "OSRC" and then a 32-bit entry count.
constexpr size_t kHeader = 8;
// Each entry holds the type reference at byte 0, the name reference at 4, the language at 8, the
// data offset at 12 and the data length at 16; nothing here reads bytes 20 to 23.
constexpr size_t kEntry = 24;

// Reads little-endian one byte at a time, so any alignment and any host byte order work; bytes 01
// 02 00 00 give 0x0201, which is 513.
uint32_t word(const unsigned char* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The resource section's header in an ELF file's bytes, checked to lie
// inside them; false when the file has none.
bool findSection(const unsigned char* file, size_t size, Elf64_Shdr* found) {
    if (size < sizeof(Elf64_Ehdr) || std::memcmp(file, ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64)
        return false;
    Elf64_Ehdr header;
    // The header is copied out rather than cast, since the file bytes need not be aligned for
    // Elf64_Ehdr.
    std::memcpy(&header, file, sizeof header);
    // Dividing the remaining space avoids overflow: with size 4096 and e_shoff 4000, only 96 / 64
    // = 1 section header fits.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > size ||
        header.e_shnum > (size - header.e_shoff) / sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    auto section = [&](size_t index) {
        Elf64_Shdr result;
        std::memcpy(&result, file + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof result);
        return result;
    };
    // Section names are offsets into this string section, which must lie wholly inside the file.
    Elf64_Shdr names = section(header.e_shstrndx);
    if (names.sh_offset > size || names.sh_size > size - names.sh_offset)
        return false;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr candidate = section(i);
        // The string section must have room for the whole name plus its zero after sh_name.
        if (candidate.sh_name >= names.sh_size ||
            names.sh_size - candidate.sh_name < sizeof kSection ||
            std::memcmp(file + names.sh_offset + candidate.sh_name, kSection, sizeof kSection) != 0)
            continue;
        // The first section with the right name decides: if it has no bytes in the file or runs
        // past the end, the search fails rather than going on.
        if (candidate.sh_type == SHT_NOBITS || candidate.sh_offset > size ||
            candidate.sh_size > size - candidate.sh_offset)
            return false;
        *found = candidate;
        return true;
    }
    return false;
}

// A module's resource table: its bytes, checked to be whole.
struct Table {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    uint32_t count = 0;

    const unsigned char* entry(uint32_t index) const { return bytes + kHeader + kEntry * index; }
};

// Fills in count and checks every data range and named reference, so later reads through the table
// need no bounds checks of their own.
bool checkTable(Table& table) {
    if (table.size < kHeader || std::memcmp(table.bytes, "OSRC", 4) != 0)
        return false;
    table.count = word(table.bytes + 4);
    // A 100-byte table leaves room for (100 - 8) / 24 = 3 entries, so a larger count is rejected.
    if (table.count > (table.size - kHeader) / kEntry)
        return false;
    for (uint32_t i = 0; i < table.count; ++i) {
        const unsigned char* e = table.entry(i);
        uint32_t offset = word(e + 12), length = word(e + 16);
        if (offset > table.size || length > table.size - offset)
            return false;
        // A named reference must start inside the table and find a zero before the table ends, so
        // reading it as a C string stays inside the table.
        for (uint32_t ref : {word(e), word(e + 4)}) {
            if ((ref & kNamed) &&
                ((ref & ~kNamed) >= table.size ||
                 !std::memchr(table.bytes + (ref & ~kNamed), 0, table.size - (ref & ~kNamed))))
                return false;
        }
    }
    return true;
}

bool tableOf(HMODULE module, Table* table) {
    const unsigned char* base;
    size_t size;
    Elf64_Shdr section;
    // For a module mapped as a data file, the section is found by its file offset within those
    // same bytes.
    if (dataFileBytes(module, &base, &size)) {
        if (!findSection(base, size, &section))
            return false;
        *table = Table{base + section.sh_offset, size_t(section.sh_size)};
        return checkTable(*table);
    }
    std::string path;
    uintptr_t bias;
    if (!loadedModuleImage(module, &path, &bias))
        return false;
    // The section headers are read from the file; the section itself is
    // used where the loader placed it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool found = false;
    // A failed fstat or an empty file leaves found false.
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        void* file = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (file != MAP_FAILED) {
            found = findSection(static_cast<const unsigned char*>(file), size_t(info.st_size),
                                &section) &&
                    (section.sh_flags & SHF_ALLOC) && section.sh_addr != 0;
            // The file mapping only served to read the headers, so it is released before the table
            // is used.
            munmap(file, size_t(info.st_size));
        }
    }
    close(fd);
    if (!found)
        return false;
    *table = Table{reinterpret_cast<const unsigned char*>(bias + section.sh_addr),
                   size_t(section.sh_size)};
    return checkTable(*table);
}

// Whether a table's type or name reference is the one asked for.
bool matches(const Table& table, uint32_t ref, LPCWSTR wanted) {
    // A numeric id matches only a numeric reference of equal value.
    if (IS_INTRESOURCE(wanted))
        return !(ref & kNamed) && ref == uint32_t(reinterpret_cast<ULONG_PTR>(wanted));
    if (wanted[0] == L'#') {
        wchar_t* end = nullptr;
        unsigned long number = std::wcstoul(wanted + 1, &end, 10);
        // "#12" matches the numeric reference 12, while "#", "#12a" and any string with trailing
        // text match nothing.
        return end && !*end && end != wanted + 1 && !(ref & kNamed) && ref == number;
    }
    if (!(ref & kNamed))
        return false;
    const char* name = reinterpret_cast<const char*>(table.bytes + (ref & ~kNamed));
    // A string matches only a named reference, compared through sameName after conversion to
    // UTF-8.
    return sameName(std::string_view(name), toUtf8(wanted));
}

// The entry for type and name in the language asked for, or in the first of
// the fallback languages when `language` is -1.
const unsigned char* find(HMODULE module, LPCWSTR type, LPCWSTR name, int language) {
    Table table;
    if (!type || !name || !tableOf(module, &table)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Slots 0 to 2 follow `order`; slot 3 holds the first matching entry in any language, and the
    // first filled slot wins after the scan.
    const unsigned char* candidates[4] = {};
    const LANGID order[3] = {GetUserDefaultLangID(), LANG_NEUTRAL,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)};
    bool typeSeen = false, nameSeen = false;
    for (uint32_t i = 0; i < table.count; ++i) {
        const unsigned char* e = table.entry(i);
        if (!matches(table, word(e), type))
            continue;
        typeSeen = true;
        if (!matches(table, word(e + 4), name))
            continue;
        nameSeen = true;
        uint32_t lang = word(e + 8);
        // With an explicit language, the first entry in that exact language is returned at once,
        // and there is no fallback.
        if (language >= 0) {
            if (lang == uint32_t(language))
                return e;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // Only the first entry found for each language is kept, so where duplicates exist the
            // earlier entry wins.
            if (lang == order[k] && !candidates[k])
                candidates[k] = e;
        }
        if (!candidates[3])
            candidates[3] = e;
    }
    for (const unsigned char* candidate : candidates) {
        if (candidate)
            return candidate;
    }
    // The error tells how far matching got: the type, then the name, then the language.
    SetLastError(!typeSeen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
                 : !nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND
                             : ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}

// The entry a handle stands for, checked to belong to the module's table.
const unsigned char* entryOf(HMODULE module, HRSRC resource, Table* table) {
    // A handle is the entry's own address, so it must lie on an entry boundary inside this
    // module's table; a handle from another module or a pointer into the middle of an entry is
    // rejected.
    const unsigned char* e = reinterpret_cast<const unsigned char*>(resource);
    if (!e || !tableOf(module, table) || e < table->bytes + kHeader ||
        e >= table->bytes + kHeader + kEntry * table->count ||
        size_t(e - table->bytes - kHeader) % kEntry != 0)
        return nullptr;
    return e;
}

} // namespace
} // namespace win32

using namespace win32;

HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    return reinterpret_cast<HRSRC>(const_cast<unsigned char*>(find(module, type, name, -1)));
}

HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    return reinterpret_cast<HRSRC>(const_cast<unsigned char*>(find(module, type, name, language)));
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
    Table table;
    const unsigned char* e = entryOf(module, resource, &table);
    if (!e) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // The result points straight into the table; checkTable has already checked that offset and
    // length fit.
    return const_cast<unsigned char*>(table.bytes + word(e + 12));
}

LPVOID WINAPI LockResource(HGLOBAL data) {
    // LoadResource already returns the data's address, so there is nothing to lock.
    return data;
}

DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource) {
    Table table;
    const unsigned char* e = entryOf(module, resource, &table);
    if (!e) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return word(e + 16);
}

int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size) {
    if (!buffer || size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Tables hold UTF-16; wide strings here are UTF-32, so text is converted.
    // No string, from a missing table or one cut short: an empty text.
    auto none = [&] {
        if (size > 0)
            buffer[0] = L'\0';
        return 0;
    };
    // Strings come in blocks of 16: id 37 uses block (37 >> 4) + 1 = 3, at slot 37 & 15 = 5.
    HRSRC block = FindResourceW(module, MAKEINTRESOURCEW((id >> 4) + 1), RT_STRING);
    HGLOBAL data = block ? LoadResource(module, block) : nullptr;
    if (!data)
        return none();
    const unsigned char* at = static_cast<const unsigned char*>(data);
    const unsigned char* end = at + SizeofResource(module, block);
    std::u16string text;
    // Each slot is a 16-bit count followed by that many UTF-16 units, so the slots before the
    // wanted one are skipped by their lengths.
    for (UINT slot = 0; slot <= (id & 15); ++slot) {
        if (end - at < 2)
            return none();
        size_t length = size_t(at[0]) | size_t(at[1]) << 8;
        at += 2;
        if (size_t(end - at) < 2 * length)
            return none();
        if (slot == (id & 15)) {
            for (size_t k = 0; k < length; ++k)
                text.push_back(char16_t(at[2 * k] | at[2 * k + 1] << 8));
        }
        at += 2 * length;
    }
    std::wstring wide = fromUtf16(text);
    // When size is 0, buffer receives a pointer to the text rather than a copy, and the length in
    // wide characters is returned.
    if (size == 0) {
        // Interned: the same text is handed out once and kept for the
        // process's life, as the module's own read-only memory would be.
        static std::mutex lock;
        // Allocated and never deleted, so it is not destroyed at exit; set elements never move, so
        // each c_str() pointer stays valid.
        static auto* interned = new std::set<std::wstring>;
        std::lock_guard guard(lock);
        const std::wstring& kept = *interned->insert(wide).first;
        *reinterpret_cast<LPCWSTR*>(buffer) = kept.c_str();
        return int(kept.size());
    }
    // At most size - 1 characters are copied, and a zero always follows them: with size 5 and an
    // 8-character text, 4 characters are copied and 4 is returned.
    size_t copied = std::min(wide.size(), size_t(size - 1));
    std::wmemcpy(buffer, wide.data(), copied);
    buffer[copied] = L'\0';
    return int(copied);
}
