// Resource compiler: writes a module's resources (files and string tables)
// as one table in a C source, placed in the ".ostwick_rsrc" section, where
// FindResourceW finds it in the module's file or in its loaded image.
//
// Usage: compat_win32_rsrcgen <list> <output.c>
// Each line of the list has four tab-separated fields:
//   <type> <name> <language> <file>   a file as resource <type>/<name>
//   STRINGS - <language> <file>       a strings file, "<id>=<text>" a line
//   VERSIONINFO - <language> <file>   a version block (VS_VERSION_INFO) from
//                                     "<name>=<value>" lines
// Types and names are numbers or names; RT_* type names stand for their
// numbers. In strings files "\n", "\t" and "\\" are escapes; empty lines
// and lines starting with '#' are skipped.
//
// A version description gives the fixed part in upper-case names,
// FILEVERSION and PRODUCTVERSION ("a.b.c.d") and FILETYPE (APP or DLL), and
// the texts of the language's string table in the names and order given
// (CompanyName=..., FileVersion=..., ...). The block is RT_VERSION 1 in the
// language, its string table "<language><1200>" (Unicode), and its
// translation that pair.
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

// ---- Version blocks ------------------------------------------------------
//
// Windows' layout: each node is its length in bytes (wLength, the node with
// its children), the length of its value (wValueLength: UTF-16 units for a
// text, bytes otherwise), its type (wType: 1 text, 0 binary) and its key in
// UTF-16 with its terminator; the value and each child start on a 32-bit
// boundary from the block's start. All numbers are little-endian.

struct VersionNode {
    std::u16string key;
    bool text = false;
    std::string value; // bytes (a text: UTF-16LE with its terminator)
    std::vector<VersionNode> children;
};

void put16(std::string& out, size_t at, uint16_t value) {
    out[at] = char(value & 0xff);
    out[at + 1] = char(value >> 8);
}

std::string versionNodeBytes(const VersionNode& node) {
    std::string out(6, '\0');
    for (char16_t unit : node.key) {
        out.push_back(char(unit & 0xff));
        out.push_back(char(unit >> 8));
    }
    out.append(2, '\0');
    align4(out);
    out += node.value;
    for (const VersionNode& child : node.children) {
        align4(out);
        out += versionNodeBytes(child);
    }
    put16(out, 0, uint16_t(out.size()));
    put16(out, 2, uint16_t(node.text ? node.value.size() / 2 : node.value.size()));
    put16(out, 4, node.text ? 1 : 0);
    return out;
}

std::u16string asciiKey(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// "a.b.c.d" (missing parts 0) as the two 32-bit halves of a version.
bool parseVersion(const std::string& text, uint32_t& high, uint32_t& low) {
    std::vector<uint32_t> parts;
    std::istringstream split(text);
    for (std::string part; std::getline(split, part, '.');) {
        if (!isNumber(part) || part.size() > 5 || std::stoul(part) > 0xffff)
            return false;
        parts.push_back(uint32_t(std::stoul(part)));
    }
    if (parts.empty() || parts.size() > 4 || text.back() == '.')
        return false;
    parts.resize(4, 0);
    high = parts[0] << 16 | parts[1];
    low = parts[2] << 16 | parts[3];
    return true;
}

bool addVersionInfo(const std::string& path, uint32_t lang, std::vector<Entry>& entries) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    uint32_t fileHigh = 0, fileLow = 0, productHigh = 0, productLow = 0, fileType = 0;
    bool haveFile = false, haveProduct = false;
    std::vector<std::pair<std::string, std::string>> texts;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::cerr << path << ": not a <name>=<value> line: " << line << "\n";
            return false;
        }
        std::string name = line.substr(0, equals), value = line.substr(equals + 1);
        if (name == "FILEVERSION") {
            haveFile = parseVersion(value, fileHigh, fileLow);
        } else if (name == "PRODUCTVERSION") {
            haveProduct = parseVersion(value, productHigh, productLow);
        } else if (name == "FILETYPE") {
            fileType = value == "APP" ? 1 : value == "DLL" ? 2 : 0;
        } else {
            texts.emplace_back(name, value);
        }
    }
    if (!haveFile || !haveProduct || fileType == 0) {
        std::cerr << path << ": FILEVERSION, PRODUCTVERSION (a.b.c.d) and FILETYPE (APP, DLL) "
                             "are needed\n";
        return false;
    }
    // VS_FIXEDFILEINFO: signature, structure version 1.0, the versions, the
    // flags' mask and flags, Windows NT 32-bit, the file type, no subtype
    // or date.
    const uint32_t fixed[13] = {0xfeef04bd, 0x00010000, fileHigh, fileLow, productHigh,
                                productLow, 0x3f,       0,        0x00040004, fileType,
                                0,          0,          0};
    VersionNode root{asciiKey("VS_VERSION_INFO"), false, std::string(52, '\0'), {}};
    for (int k = 0; k < 13; ++k)
        put32(root.value, size_t(4 * k), fixed[k]);

    constexpr uint32_t kUnicode = 1200;
    char tableKey[9];
    std::snprintf(tableKey, sizeof tableKey, "%04x%04x", unsigned(lang & 0xffff), kUnicode);
    VersionNode table{asciiKey(tableKey), true, {}, {}};
    for (const auto& [name, value] : texts) {
        VersionNode text{asciiKey(name), true, {}, {}};
        appendUtf16(value, text.value);
        text.value.append(2, '\0');
        table.children.push_back(text);
    }
    VersionNode strings{asciiKey("StringFileInfo"), true, {}, {table}};

    VersionNode translation{asciiKey("Translation"), false, std::string(4, '\0'), {}};
    put32(translation.value, 0, (lang & 0xffff) | kUnicode << 16);
    VersionNode vars{asciiKey("VarFileInfo"), true, {}, {translation}};
    root.children = {strings, vars};

    std::string bytes = versionNodeBytes(root);
    if (bytes.size() > 0xffff) {
        std::cerr << path << ": the version block is larger than 64 KiB\n";
        return false;
    }
    entries.push_back(Entry{"16", "1", lang, bytes});
    return true;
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
        if (fields[0] == "VERSIONINFO") {
            if (!addVersionInfo(fields[3], lang, entries)) {
                std::cerr << fields[3] << ": cannot read the version description\n";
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
