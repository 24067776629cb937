// The library's export table is exactly the checked-in list, and the names
// other modules link against resolve through the shared library.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <mtgutil/mtgutil.h>

namespace {

// A mangled name as the list writes it (c++filt's form); C names as they are.
std::string demangled(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !text)
        return name;
    std::string result(text);
    std::free(text);
    return result;
}

#if defined(_WIN32)
// The names of the loaded library's export directory.
std::set<std::string> exported_names() {
    std::set<std::string> names;
    auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleA(MTGUTIL_LIBRARY));
    if (!base)
        return names;
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (entry.Size == 0)
        return names;
    auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    auto* nameOffsets = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        names.insert(demangled(reinterpret_cast<const char*>(base + nameOffsets[i])));
    return names;
}
#else
bool is_tool_symbol(const std::string& name) {
    // Names the sanitizer run times may add to an instrumented build.
    for (const char* prefix :
         {"__asan", "___asan", "__ubsan", "__sanitizer", "__tsan", "__odr_asan"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The names of the library's dynamic symbol table.
std::set<std::string> exported_names() {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" MTGUTIL_LIBRARY "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && !is_tool_symbol(name))
            names.insert(demangled(name));
    }
    pclose(pipe);
    return names;
}
#endif

// How the demangler writes size_t on this platform.
const char* size_type() {
    if (std::is_same_v<std::size_t, unsigned long>)
        return "unsigned long";
    if (std::is_same_v<std::size_t, unsigned long long>)
        return "unsigned long long";
    return "unsigned int";
}

std::set<std::string> listed_names() {
    std::set<std::string> names;
    std::ifstream in(MTGUTIL_EXPORT_LIST);
    std::string line;
    const std::regex sizeT("\\bsize_t\\b");
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            names.insert(std::regex_replace(line, sizeT, size_type()));
    return names;
}

TEST(ExportsTest, MatchTheCheckedInList) {
    std::set<std::string> exported = exported_names();
    std::set<std::string> listed = listed_names();
    ASSERT_FALSE(listed.empty());
    for (const std::string& name : listed)
        EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
    for (const std::string& name : exported)
        EXPECT_TRUE(listed.count(name)) << "exported but not listed: " << name;
}

TEST(ExportsTest, ClientsLinkThroughTheLibrary) {
    // What the plugin windows and the meeting client call.
    AT::CChain a, b;
    b.Insert(&a);
    b.Detach();
    EXPECT_TRUE(a.IsEmpty());
    const wchar_t body[] = L"<x>\u00e9</x>";
    char out[4 * 10 + 1];
    EXPECT_EQ(at_str_convert(65001, out, sizeof out, body, 8), 9u);
}

} // namespace
