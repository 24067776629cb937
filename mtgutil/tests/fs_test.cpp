// Temporary names, whole-file reading and writing, the walk and removal,
// written with Windows' calls: the same cases run on Linux and on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <windows.h>
#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <mtgutil/fs.h>

#include "../src/internal.h"
#include "test_support.h"

namespace {

using mtgutil_test::links_unavailable;
using mtgutil_test::system_departs;
using mtgutil_test::TestFolder;

class FsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.made()); }

    std::wstring path(const std::wstring& relative) const { return root_(relative); }
    void write_file(const std::wstring& relative, const std::string& content) {
        ASSERT_EQ(at_fs_write(path(relative).c_str(), content.data(),
                              static_cast<int>(content.size())),
                  static_cast<int>(content.size()));
    }
    void make_folder(const std::wstring& relative) {
        ASSERT_TRUE(CreateDirectoryW(path(relative).c_str(), nullptr));
    }
    // A link at `relative` to `target` (a path of this folder).
    void make_link(const std::wstring& relative, const std::wstring& target, bool folder) {
        DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
        ASSERT_TRUE(CreateSymbolicLinkW(path(relative).c_str(), path(target).c_str(), flags))
            << GetLastError();
    }
    bool exists(const std::wstring& relative) const {
        return GetFileAttributesW(path(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    TestFolder root_;
};

std::wstring current_directory() {
    wchar_t buffer[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
    return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : L"";
}

// Whether only the user running the program may reach the file: on Windows
// its access list is its own (no entry inherited from the folder) and allows
// that user to read and write it and nobody else anything (the system's own
// account, which may do everything anyway, aside); on Linux its mode is 0600.
::testing::AssertionResult owner_only(const std::wstring& file) {
#if defined(_WIN32)
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return ::testing::AssertionFailure() << "OpenProcessToken: " << GetLastError();
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    BOOL known = GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &size);
    CloseHandle(token);
    if (!known)
        return ::testing::AssertionFailure() << "GetTokenInformation: " << GetLastError();
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    unsigned char systemSid[SECURITY_MAX_SID_SIZE];
    size = sizeof systemSid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "GetNamedSecurityInfoW: " << error;
    std::unique_ptr<void, HLOCAL (*)(HLOCAL)> freed(descriptor, LocalFree);
    if (!dacl)
        return ::testing::AssertionFailure() << "no access list: everyone may reach it";
    bool mine = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return ::testing::AssertionFailure() << "GetAce: " << GetLastError();
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceFlags & INHERITED_ACE)
            return ::testing::AssertionFailure() << "entry " << i << " is the folder's";
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if (EqualSid(sid, me)) {
            mine = (allowed->Mask & FILE_GENERIC_READ) == FILE_GENERIC_READ &&
                   (allowed->Mask & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE;
        } else if (!EqualSid(sid, systemSid)) {
            LPWSTR text = nullptr;
            ConvertSidToStringSidW(sid, &text);
            std::string who = text ? mtgutil::path_to_utf8(text) : "?";
            LocalFree(text);
            return ::testing::AssertionFailure() << "entry " << i << " allows " << who;
        }
    }
    if (!mine)
        return ::testing::AssertionFailure() << "its owner may not read and write it";
    return ::testing::AssertionSuccess();
#else
    struct stat st;
    if (stat(mtgutil_test::crt_path(file).c_str(), &st) != 0)
        return ::testing::AssertionFailure() << "no such file";
    if ((st.st_mode & 0777) != 0600)
        return ::testing::AssertionFailure() << "mode " << std::oct << (st.st_mode & 0777);
    return ::testing::AssertionSuccess();
#endif
}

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
    const std::wstring folder = root_.path();
    wchar_t first[MAX_PATH], second[MAX_PATH];
    ASSERT_GT(at_fs_tmpfile(first, folder.c_str(), L"n", 0), 0);
    ASSERT_GT(at_fs_tmpfile(second, folder.c_str(), L"n", 0), 0);
    EXPECT_NE(std::wstring(first), std::wstring(second));
    EXPECT_EQ(GetFileAttributesW(first), INVALID_FILE_ATTRIBUTES); // named, not made

    wchar_t made[MAX_PATH], again[MAX_PATH];
    int length = at_fs_tmpfile(made, folder.c_str(), L"c", 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(length, static_cast<int>(std::wcslen(made)));
    std::string content = "old";
    ASSERT_EQ(at_fs_read(made, content), 1);
    EXPECT_EQ(content, "");
    // The next call finds that name taken and moves on.
    ASSERT_GT(at_fs_tmpfile(again, folder.c_str(), L"c", 1), 0);
    EXPECT_NE(std::wstring(made), std::wstring(again));

    wchar_t name[MAX_PATH];
    EXPECT_EQ(at_fs_tmpfile(name, path(L"missing\\dir").c_str(), L"x", 1), 0);
    const wchar_t last = std::wstring(at_fs_tmppath()).back();
    EXPECT_TRUE(last == L'\\' || last == L'/');
}

TEST_F(FsTest, TmpFileIsItsOwnersOnly) {
    wchar_t made[MAX_PATH];
    ASSERT_GT(at_fs_tmpfile(made, root_.path().c_str(), L"o", 1), 0);
    EXPECT_TRUE(owner_only(made));
}

TEST_F(FsTest, TmpFileDoesNotFollowAPlantedLink) {
    if (const char* why = links_unavailable())
        GTEST_SKIP() << why;
    wchar_t guess[MAX_PATH], created[MAX_PATH];
    at_fs_tmpfile(guess, root_.path().c_str(), L"c", 0);
    const std::wstring planted = guess;
    const std::wstring name = planted.substr(planted.find_last_of(L"\\/") + 1);
    make_link(name, L"target", false);
    ASSERT_GT(at_fs_tmpfile(created, root_.path().c_str(), L"c", 1), 0);
    EXPECT_NE(std::wstring(created), planted);
    EXPECT_FALSE(exists(L"target"));
}

TEST_F(FsTest, ReadAndWrite) {
    const std::wstring file = path(L"f.bin");
    std::string content = "old";
    EXPECT_EQ(at_fs_read(path(L"missing").c_str(), content), 0);
    EXPECT_EQ(content, "old");

    write_file(L"empty", "");
    EXPECT_EQ(at_fs_read(path(L"empty").c_str(), content), 1);
    EXPECT_EQ(content, "");

    write_file(L"f.bin", "0123456789");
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
    EXPECT_EQ(at_fs_read(root_.path().c_str(), content), 0);
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(at_fs_write(path(L"no\\such\\file").c_str(), "x", 1), 0);
}

struct Seen {
    std::vector<std::tuple<int, std::string, bool>> entries; // depth, name, directory
    std::string stopAt;
    std::vector<std::wstring> cwdAtFile;
};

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
    write_file(L"top.txt", "t");
    make_folder(L"sub");
    write_file(L"sub\\inner.txt", "inside");

    const std::wstring before = current_directory();
    Seen all;
    struct Walker : AT::CSearchDir {
        Seen* seen;
        void OnEntry(const ATDir* entry, int depth, int* stop) override {
            record(entry, depth, stop, seen);
        }
    } walker;
    walker.seen = &all;
    walker.Search(root_.path().c_str());
    std::sort(all.entries.begin(), all.entries.end());
    const std::vector<std::tuple<int, std::string, bool>> tree = {
        {0, ".", true}, {0, "..", true}, {0, "sub", true},        {0, "top.txt", false},
        {1, ".", true}, {1, "..", true}, {1, "inner.txt", false},
    };
    EXPECT_EQ(all.entries, tree);
    EXPECT_EQ(all.cwdAtFile, std::vector<std::wstring>{before});
    EXPECT_EQ(current_directory(), before);

    Seen stopped;
    stopped.stopAt = "*"; // stops on the first call
    at_fs_search(root_.path().c_str(), record, &stopped);
    EXPECT_EQ(stopped.entries.size(), 1u);

    Seen none;
    at_fs_search(path(L"missing").c_str(), record, &none);
    EXPECT_TRUE(none.entries.empty());
}

TEST_F(FsTest, WalkReportsALinkWithoutFollowingIt) {
    if (const char* why = links_unavailable())
        GTEST_SKIP() << why;
    make_folder(L"sub");
    write_file(L"sub\\inner.txt", "inside");
    make_folder(L"elsewhere");
    write_file(L"elsewhere\\hidden.txt", "x");
    make_link(L"sub\\link", L"elsewhere", true);

    Seen seen;
    at_fs_search(path(L"sub").c_str(), record, &seen);
    std::sort(seen.entries.begin(), seen.entries.end());
    const std::vector<std::tuple<int, std::string, bool>> expected = {
        {0, ".", true},
        {0, "..", true},
        {0, "inner.txt", false},
        {0, "link", true},
    };
    EXPECT_EQ(seen.entries, expected);
}

TEST_F(FsTest, FindFirst) {
    write_file(L"only", "x");
    ATDir entry;
    EXPECT_EQ(at_fs_find_first(&entry, root_.path().c_str()), 1);
    EXPECT_NE(entry.handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(entry.data.cFileName[0], 0);
    EXPECT_TRUE(FindClose(entry.handle));
    EXPECT_EQ(at_fs_find_first(&entry, path(L"missing").c_str()), 0);
    EXPECT_EQ(entry.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(entry.data.cFileName[0], 0);
}

// A caller continues and ends the library's search with the system's calls,
// whichever separator ends the path.
TEST_F(FsTest, FindFirstContinuesWithTheSystemSearch) {
    write_file(L"a.txt", "1");
    make_folder(L"dir");
    for (const std::wstring& folder : {root_.path(), root_.path() + L"/", root_.path() + L"\\"}) {
        const std::string shown = mtgutil::path_to_utf8(folder.c_str());
        ATDir entry;
        ASSERT_EQ(at_fs_find_first(&entry, folder.c_str()), 1) << shown;
        std::vector<std::pair<std::string, bool>> names;
        do
            names.emplace_back(mtgutil::path_to_utf8(entry.data.cFileName),
                               (entry.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        while (FindNextFileW(entry.handle, &entry.data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(entry.handle));
        std::sort(names.begin(), names.end());
        const std::vector<std::pair<std::string, bool>> expected = {
            {".", true}, {"..", true}, {"a.txt", false}, {"dir", true}};
        EXPECT_EQ(names, expected) << shown;
    }
}

// The library's search handle is the system's: closed once, it is gone.
TEST_F(FsTest, FindCloseTwiceFails) {
    if (system_departs("findclose-twice-succeeds"))
        GTEST_SKIP() << "this system's FindClose succeeds on a closed search handle";
    ATDir entry;
    ASSERT_EQ(at_fs_find_first(&entry, root_.path().c_str()), 1);
    EXPECT_TRUE(FindClose(entry.handle));
    EXPECT_FALSE(FindClose(entry.handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FsTest, RemoveTreeStaysInsideIt) {
    if (const char* why = links_unavailable())
        GTEST_SKIP() << why;
    make_folder(L"tree");
    make_folder(L"tree\\a");
    make_folder(L"tree\\a\\b");
    write_file(L"tree\\f", "1");
    write_file(L"tree\\a\\b\\g", "2");
    make_folder(L"outside");
    write_file(L"outside\\keep", "3");
    make_link(L"tree\\a\\dirlink", L"outside", true);
    make_link(L"tree\\filelink", L"outside\\keep", false);
    make_link(L"toplink", L"outside", true);

    // A path that is itself a link is left alone.
    at_fs_rmdirs(path(L"toplink").c_str());
    EXPECT_TRUE(exists(L"toplink"));
    EXPECT_TRUE(exists(L"outside\\keep"));

    at_fs_rmdirs(path(L"tree").c_str());
    EXPECT_FALSE(exists(L"tree"));
    EXPECT_TRUE(exists(L"outside\\keep"));

    at_fs_rmdirs(path(L"missing").c_str()); // nothing to do
    EXPECT_TRUE(exists(L"outside"));
}

} // namespace
