// What the fuzz targets of resource readers share: a module file made of
// given bytes, loaded as a data file, as a module or resource-only library
// would lie on disk. Header only: each target includes it.
#pragma once

#include <windows.h>

#include <elf.h>

#include "scratch_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzmodule {

inline void put32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out += char(value >> (8 * i));
}

// One resource of a table: a type and name as numbers (`typeName`/`name`
// empty) or names.
struct Resource {
    uint32_t type;
    std::string typeName;
    uint32_t id;
    std::string name;
    uint32_t language;
    std::string data;
};

// A resource table as the resource compiler writes it: "OSRC", the count,
// entries of six words (type, name, language, data offset, size, 0), then
// names and data.
inline std::string resourceTable(const std::vector<Resource>& resources) {
    const size_t header = 8 + 24 * resources.size();
    std::string tail;
    auto place = [&](const std::string& bytes, bool terminated) {
        const uint32_t at = uint32_t(header + tail.size());
        tail += bytes;
        if (terminated)
            tail += '\0';
        while (tail.size() % 4)
            tail += '\0';
        return at;
    };
    std::string table = "OSRC";
    put32(table, uint32_t(resources.size()));
    for (const Resource& r : resources) {
        put32(table, r.typeName.empty() ? r.type : 0x80000000u | place(r.typeName, true));
        put32(table, r.name.empty() ? r.id : 0x80000000u | place(r.name, true));
        put32(table, r.language);
        put32(table, place(r.data, false));
        put32(table, uint32_t(r.data.size()));
        put32(table, 0);
    }
    return table + tail;
}

// An ELF file whose one section ".ostwick_rsrc" holds `table`: the shape
// the module loader reads resources from.
inline std::string moduleWithSection(const std::string& table) {
    static const char kNames[] = "\0.ostwick_rsrc\0.shstrtab";
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 2;
    const size_t tableAt = sizeof header;
    const size_t namesAt = tableAt + table.size();
    header.e_shoff = (namesAt + sizeof kNames + 7) / 8 * 8;
    Elf64_Shdr sections[3]{};
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_PROGBITS;
    sections[1].sh_offset = tableAt;
    sections[1].sh_size = table.size();
    sections[2].sh_name = 15;
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = namesAt;
    sections[2].sh_size = sizeof kNames;
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file += table;
    file.append(kNames, sizeof kNames);
    file.resize(header.e_shoff, '\0');
    file.append(reinterpret_cast<const char*>(sections), sizeof sections);
    return file;
}

} // namespace fuzzmodule
