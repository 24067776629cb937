// Temporary names, whole-file reading and writing, the walk and removal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <windows.h>

#include <mtgutil/fs.h>

#include "../src/internal.h"

namespace {

std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}
// The kernel's path for a name the library made ('\\' separates there).
std::string narrow(const std::wstring& s) {
    std::string path = mtgutil::path_to_utf8(s.c_str());
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mtgutil-fs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void write_file(const std::string& rel, const std::string& content) {
        std::ofstream(path(rel), std::ios::binary) << content;
    }
    bool exists(const std::string& rel) const {
        struct stat st;
        return lstat(path(rel).c_str(), &st) == 0;
    }

    std::string root_;
};

TEST(TmpNameTest, Formatting) {
    struct Case {
        const wchar_t* folder;
        const wchar_t* prefix;
        std::wstring expected;
        int result;
    };
    const std::wstring longFolder(300, L'f');
    const Case cases[] = {
        {L"C:\\T", L"ab", L"C:\\T\\ab1a42c.tmp", 16},
        {L"C:\\T\\", L"ab", L"C:\\T\\ab1a42c.tmp", 16},
        {L"/var/tmp", nullptr, L"/var/tmp\\1a42c.tmp", 18},
        {L"/var/tmp/", L"x", L"/var/tmp/x1a42c.tmp", 19},
        {L"", L"p", L"p1a42c.tmp", 10},
        {longFolder.c_str(), L"p", longFolder.substr(0, MAX_PATH - 1), -1},
    };
    for (const Case& c : cases) {
        wchar_t name[MAX_PATH];
        EXPECT_EQ(mtgutil::format_tmp_name(name, c.folder, c.prefix, 0x1A4, 0x2C), c.result);
        EXPECT_EQ(std::wstring(name), c.expected);
    }
}

TEST_F(FsTest, TmpFileCountsAndCreatesExclusively) {
    std::wstring folder = widen(root_);
    wchar_t first[MAX_PATH], second[MAX_PATH];
    ASSERT_GT(at_fs_tmpfile(first, folder.c_str(), L"n", 0), 0);
    ASSERT_GT(at_fs_tmpfile(second, folder.c_str(), L"n", 0), 0);
    EXPECT_NE(std::wstring(first), std::wstring(second));

    wchar_t made[MAX_PATH], again[MAX_PATH];
    int length = at_fs_tmpfile(made, folder.c_str(), L"c", 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(length, static_cast<int>(std::wcslen(made)));
    struct stat st;
    ASSERT_EQ(stat(narrow(made).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next call finds that name taken and moves on.
    ASSERT_GT(at_fs_tmpfile(again, folder.c_str(), L"c", 1), 0);
    EXPECT_NE(std::wstring(made), std::wstring(again));

    // A link planted under the next name is not followed.
    wchar_t guess[MAX_PATH], created[MAX_PATH];
    at_fs_tmpfile(guess, folder.c_str(), L"c", 0);
    ASSERT_EQ(symlink(path("target").c_str(), narrow(guess).c_str()), 0);
    ASSERT_GT(at_fs_tmpfile(created, folder.c_str(), L"c", 1), 0);
    EXPECT_NE(std::wstring(created), std::wstring(guess));
    EXPECT_FALSE(exists("target"));

    if (geteuid() != 0) {
        std::wstring missing = widen(path("missing/dir"));
        wchar_t name[MAX_PATH];
        EXPECT_EQ(at_fs_tmpfile(name, missing.c_str(), L"x", 1), 0);
    }
    EXPECT_EQ(std::wstring(at_fs_tmppath()).back(), L'/');
}

TEST_F(FsTest, ReadAndWrite) {
    std::wstring file = widen(path("f.bin"));
    std::string content = "old";
    EXPECT_EQ(at_fs_read(widen(path("missing")).c_str(), content), 0);
    EXPECT_EQ(content, "old");

    write_file("empty", "");
    EXPECT_EQ(at_fs_read(widen(path("empty")).c_str(), content), 1);
    EXPECT_EQ(content, "");

    write_file("f.bin", "0123456789");
    EXPECT_EQ(at_fs_write(file.c_str(), "abc", 3), 3);
    EXPECT_EQ(at_fs_read(file.c_str(), content), 1);
    EXPECT_EQ(content, "abc"); // the old content is replaced, not overlaid

    std::string big(300000, 'z');
    big[1234] = 0;
    EXPECT_EQ(at_fs_write(file.c_str(), big.data(), static_cast<int>(big.size())),
              static_cast<int>(big.size()));
    EXPECT_EQ(at_fs_read(file.c_str(), content), 1);
    EXPECT_EQ(content, big);

    // A directory cannot be read as a file: a failure, content unchanged.
    content = "keep";
    EXPECT_EQ(at_fs_read(widen(root_).c_str(), content), 0);
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(at_fs_write(widen(path("no/such/file")).c_str(), "x", 1), 0);
}

struct Seen {
    std::vector<std::tuple<int, std::string, bool>> entries; // depth, name, directory
    std::string stopAt;
    std::vector<std::string> cwdAtFile;
};

std::string current_directory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

void record(const ATDir* entry, int depth, int* stop, void* context) {
    auto* seen = static_cast<Seen*>(context);
    std::string name = mtgutil::path_to_utf8(entry->data.cFileName);
    seen->entries.emplace_back(depth, name,
                               (entry->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    // The walk never moves the process's current directory.
    if (name == "inner.txt")
        seen->cwdAtFile.push_back(current_directory());
    if (seen->stopAt == "*" || name == seen->stopAt)
        *stop = 1;
}

TEST_F(FsTest, WalkReportsEveryEntryWithDepth) {
    write_file("top.txt", "t");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    write_file("sub/inner.txt", "inside");
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
    write_file("elsewhere/hidden.txt", "x");
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("sub/link").c_str()), 0);

    const std::string before = current_directory();
    Seen seen;
    std::wstring top = widen(path("sub"));
    at_fs_search(top.c_str(), record, &seen);
    std::sort(seen.entries.begin(), seen.entries.end());
    const std::vector<std::tuple<int, std::string, bool>> expected = {
        {0, ".", true},
        {0, "..", true},
        {0, "inner.txt", false},
        {0, "link", true},
    };
    EXPECT_EQ(seen.entries, expected); // the link is reported, not walked
    EXPECT_EQ(seen.cwdAtFile, std::vector<std::string>{before});
    EXPECT_EQ(current_directory(), before);

    // The tree: one file and one folder holding one file.
    Seen all;
    struct Walker : AT::CSearchDir {
        Seen* seen;
        void OnEntry(const ATDir* entry, int depth, int* stop) override {
            record(entry, depth, stop, seen);
        }
    } walker;
    walker.seen = &all;
    ASSERT_EQ(unlink(path("sub/link").c_str()), 0);
    std::system(("rm -rf '" + path("elsewhere") + "'").c_str());
    walker.Search(widen(root_).c_str());
    std::sort(all.entries.begin(), all.entries.end());
    const std::vector<std::tuple<int, std::string, bool>> tree = {
        {0, ".", true}, {0, "..", true}, {0, "sub", true},        {0, "top.txt", false},
        {1, ".", true}, {1, "..", true}, {1, "inner.txt", false},
    };
    EXPECT_EQ(all.entries, tree);

    Seen stopped;
    stopped.stopAt = "*"; // stops on the first call
    at_fs_search(widen(root_).c_str(), record, &stopped);
    EXPECT_EQ(stopped.entries.size(), 1u);

    Seen none;
    at_fs_search(widen(path("missing")).c_str(), record, &none);
    EXPECT_TRUE(none.entries.empty());
}

TEST_F(FsTest, FindFirst) {
    write_file("only", "x");
    ATDir entry;
    EXPECT_EQ(at_fs_find_first(&entry, widen(root_).c_str()), 1);
    EXPECT_NE(entry.handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(entry.data.cFileName[0], 0);
    EXPECT_TRUE(FindClose(entry.handle));
    EXPECT_EQ(at_fs_find_first(&entry, widen(path("missing")).c_str()), 0);
    EXPECT_EQ(entry.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(entry.data.cFileName[0], 0);
}

// A caller continues and ends the library's search with the system's calls,
// whichever separator ends the path.
TEST_F(FsTest, FindFirstContinuesWithTheSystemSearch) {
    write_file("a.txt", "1");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    for (const std::string& folder : {root_, root_ + "/", root_ + "\\"}) {
        ATDir entry;
        ASSERT_EQ(at_fs_find_first(&entry, widen(folder).c_str()), 1) << folder;
        std::vector<std::pair<std::string, bool>> names;
        do
            names.emplace_back(narrow(entry.data.cFileName),
                               (entry.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        while (FindNextFileW(entry.handle, &entry.data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(entry.handle));
        EXPECT_FALSE(FindClose(entry.handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        std::sort(names.begin(), names.end());
        const std::vector<std::pair<std::string, bool>> expected = {
            {".", true}, {"..", true}, {"a.txt", false}, {"dir", true}};
        EXPECT_EQ(names, expected) << folder;
    }
}

TEST_F(FsTest, RemoveTreeStaysInsideIt) {
    ASSERT_EQ(mkdir(path("tree").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("tree/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("tree/a/b").c_str(), 0700), 0);
    write_file("tree/f", "1");
    write_file("tree/a/b/g", "2");
    ASSERT_EQ(mkdir(path("outside").c_str(), 0700), 0);
    write_file("outside/keep", "3");
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/a/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/keep").c_str(), path("tree/filelink").c_str()), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("toplink").c_str()), 0);

    // A path that is itself a link is left alone.
    at_fs_rmdirs(widen(path("toplink")).c_str());
    EXPECT_TRUE(exists("toplink"));
    EXPECT_TRUE(exists("outside/keep"));

    at_fs_rmdirs(widen(path("tree")).c_str());
    EXPECT_FALSE(exists("tree"));
    EXPECT_TRUE(exists("outside/keep"));

    at_fs_rmdirs(widen(path("missing")).c_str()); // nothing to do
    EXPECT_TRUE(exists("outside"));
}

} // namespace
