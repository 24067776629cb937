// The library's export table is exactly the checked-in list, and the names
// other modules link against resolve through the shared library.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <mtgutil/mtgutil.h>

namespace {

bool is_tool_symbol(const std::string& name) {
    // Names the sanitizer run times may add to an instrumented build.
    for (const char* prefix :
         {"__asan", "___asan", "__ubsan", "__sanitizer", "__tsan", "__odr_asan"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::set<std::string> exported_names() {
    std::set<std::string> names;
    std::string command = std::string("nm -D --defined-only '") + MTGUTIL_LIBRARY + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && !is_tool_symbol(name))
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

std::set<std::string> listed_names() {
    std::set<std::string> names;
    std::ifstream in(MTGUTIL_EXPORT_LIST);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            names.insert(line);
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
