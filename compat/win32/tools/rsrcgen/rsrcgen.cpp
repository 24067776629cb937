// Resource compiler: writes a module's resources (files and string tables)
// as one table in a C source, placed in the ".ostwick_rsrc" section, where
// FindResourceW finds it in the module's file or in its loaded image.
//
// Usage: compat_win32_rsrcgen <list> <output.c>
// Each line of the list has four tab-separated fields:
//   <type> <name> <language> <file>   a file as resource <type>/<name>
//   STRINGS - <language> <file>       a strings file, "<id>=<text>" a line
// Types and names are numbers or names; RT_* type names stand for their
// numbers. In strings files "\n", "\t" and "\\" are escapes; empty lines
// and lines starting with '#' are skipped.
//
// Table layout (little-endian 32-bit words): "OSRC", the entry count, then
// per entry type, name, language, data offset, data size, 0; then the names
// (UTF-8, zero-terminated) and the data, each 4-byte aligned. A type or
// name with its high bit set is a name at that offset (high bit cleared).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string type, name;
    uint32_t lang = 0;
    std::string data;
};

bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string typeAlias(const std::string& type) {
    static const std::map<std::string, std::string> known = {
        {"RT_CURSOR", "1"},   {"RT_BITMAP", "2"}, {"RT_ICON", "3"},     {"RT_MENU", "4"},
        {"RT_DIALOG", "5"},   {"RT_STRING", "6"}, {"RT_RCDATA", "10"},  {"RT_GROUP_ICON", "14"},
        {"RT_VERSION", "16"}, {"RT_HTML", "23"},  {"RT_MANIFEST", "24"}};
    auto found = known.find(type);
    return found == known.end() ? type : found->second;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return true;
}

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
void appendUtf16(const std::string& text, std::string& out) {
    auto put = [&](uint32_t unit) {
        out.push_back(char(unit & 0xff));
        out.push_back(char(unit >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        uint32_t code = 0xfffd;
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (length == 0 || i + length > text.size()) {
            ++i;
        } else {
            code = length == 1 ? c : c & (0x7f >> length);
            bool valid = true;
            for (size_t k = 1; k < length; ++k) {
                unsigned char next = text[i + k];
                valid = valid && (next & 0xc0) == 0x80;
                code = (code << 6) | (next & 0x3f);
            }
            if (!valid || code > 0x10ffff || (code >= 0xd800 && code < 0xe000))
                code = 0xfffd;
            i += valid ? length : 1;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xd800 | (code >> 10));
            put(0xdc00 | (code & 0x3ff));
        } else {
            put(code);
        }
    }
}

size_t utf16Units(const std::string& bytes) {
    return bytes.size() / 2;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A strings file as string-table blocks: block (id / 16) + 1 holds the 16
// strings from id & ~15, each a length word and its UTF-16 units.
bool addStrings(const std::string& path, uint32_t lang, std::vector<Entry>& entries) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::map<uint32_t, std::map<uint32_t, std::string>> blocks;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos || !isNumber(line.substr(0, equals)) || equals > 5) {
            std::cerr << path << ": not an <id>=<text> line: " << line << "\n";
            return false;
        }
        uint32_t id = uint32_t(std::stoul(line.substr(0, equals)));
        if (id > 0xffff) {
            std::cerr << path << ": string id out of range: " << id << "\n";
            return false;
        }
        std::string units;
        appendUtf16(unescape(line.substr(equals + 1)), units);
        blocks[(id >> 4) + 1][id & 15] = units;
    }
    for (auto& [block, strings] : blocks) {
        Entry entry{"6", std::to_string(block), lang, {}};
        for (uint32_t slot = 0; slot < 16; ++slot) {
            auto found = strings.find(slot);
            std::string units = found == strings.end() ? std::string() : found->second;
            size_t count = utf16Units(units);
            entry.data.push_back(char(count & 0xff));
            entry.data.push_back(char(count >> 8));
            entry.data += units;
        }
        entries.push_back(entry);
    }
    return true;
}

void put32(std::string& out, size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k)
        out[at + k] = char((value >> (8 * k)) & 0xff);
}

void align4(std::string& out) {
    while (out.size() % 4)
        out.push_back('\0');
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <list> <output.c>\n";
        return 2;
    }
    std::ifstream list(argv[1]);
    if (!list) {
        std::cerr << argv[1] << ": cannot read\n";
        return 1;
    }
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty())
            continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() != 4 || !isNumber(fields[2])) {
            std::cerr << argv[1] << ": bad line: " << line << "\n";
            return 1;
        }
        uint32_t lang = uint32_t(std::stoul(fields[2]));
        if (fields[0] == "STRINGS") {
            if (!addStrings(fields[3], lang, entries)) {
                std::cerr << fields[3] << ": cannot read strings\n";
                return 1;
            }
            continue;
        }
        Entry entry{typeAlias(fields[0]), fields[1], lang, {}};
        if (!readFile(fields[3], entry.data)) {
            std::cerr << fields[3] << ": cannot read\n";
            return 1;
        }
        entries.push_back(entry);
    }

    std::string table = "OSRC";
    table.resize(8 + 24 * entries.size());
    put32(table, 4, uint32_t(entries.size()));
    auto ref = [&](const std::string& value) -> uint32_t {
        if (isNumber(value) && value.size() <= 5 && std::stoul(value) <= 0xffff)
            return uint32_t(std::stoul(value));
        uint32_t at = uint32_t(table.size());
        table += value;
        table.push_back('\0');
        align4(table);
        return at | 0x80000000u;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = 8 + 24 * i;
        put32(table, at, ref(entries[i].type));
        put32(table, at + 4, ref(entries[i].name));
        put32(table, at + 8, entries[i].lang);
        put32(table, at + 12, uint32_t(table.size()));
        put32(table, at + 16, uint32_t(entries[i].data.size()));
        table += entries[i].data;
        align4(table);
    }

    std::ofstream out(argv[2], std::ios::binary);
    out << "/* Generated by compat_win32_rsrcgen from " << argv[1] << ". */\n"
        << "__attribute__((section(\".ostwick_rsrc\"), used, aligned(16), "
           "visibility(\"hidden\")))\n"
        << "const unsigned char CompatWin32_ModuleResources[" << table.size() << "] = {";
    for (size_t i = 0; i < table.size(); ++i) {
        if (i % 16 == 0)
            out << "\n";
        out << unsigned(static_cast<unsigned char>(table[i])) << ",";
    }
    out << "\n};\n";
    return out ? 0 : 1;
}
