// Directory enumeration: patterns, attributes, errors and the search handle.
#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

struct Found {
    std::wstring name;
    DWORD attributes;
    unsigned long long size;
    bool operator<(const Found& other) const { return name < other.name; }
    bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) {
    *os << std::string(f.name.begin(), f.name.end()) << " attributes " << std::hex << f.attributes
        << std::dec << " size " << f.size;
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/files-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        write("Readme.TXT", "hello");
        write("notes.txt", "abc");
        ASSERT_EQ(chmod(path("notes.txt").c_str(), 0444), 0);
        write(".hidden", "h");
        write("data.bin", std::string(70000, 'x'));
        ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
        write("sub/inner.txt", "i");
        ASSERT_EQ(symlink(path("sub").c_str(), path("link").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void write(const std::string& rel, const std::string& content) {
        std::ofstream(path(rel), std::ios::binary) << content;
    }

    // Every entry the pattern finds, sorted; the last error after the end
    // goes to `endError`.
    std::vector<Found> list(const std::wstring& pattern, DWORD* endError = nullptr) {
        std::vector<Found> found;
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do
            found.push_back(
                {data.cFileName, data.dwFileAttributes,
                 (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
        while (FindNextFileW(search, &data));
        if (endError)
            *endError = GetLastError();
        EXPECT_TRUE(FindClose(search));
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string root_;
};

TEST_F(FilesTest, ListsEntriesWithTheirAttributes) {
    const unsigned long long linkSize = path("sub").size(); // the link's own size
    const std::vector<Found> all = {
        {L".", FILE_ATTRIBUTE_DIRECTORY, 0},
        {L"..", FILE_ATTRIBUTE_DIRECTORY, 0},
        {L".hidden", FILE_ATTRIBUTE_HIDDEN, 1},
        {L"Readme.TXT", FILE_ATTRIBUTE_NORMAL, 5},
        {L"data.bin", FILE_ATTRIBUTE_NORMAL, 70000},
        {L"link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, linkSize},
        {L"notes.txt", FILE_ATTRIBUTE_READONLY, 3},
        {L"sub", FILE_ATTRIBUTE_DIRECTORY, 0},
    };
    DWORD endError = 0;
    EXPECT_EQ(list(widen(root_) + L"\\*", &endError), all);
    EXPECT_EQ(endError, static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(list(widen(root_) + L"/*"), all);
    EXPECT_EQ(list(widen(root_) + L"/*.*"), all);
    std::wstring backslashed = widen(root_);
    std::replace(backslashed.begin(), backslashed.end(), L'/', L'\\');
    EXPECT_EQ(list(backslashed + L"\\*"), all);

    // "." and ".." come first, as callers that skip two entries expect.
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((widen(root_) + L"/*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, L".");
    ASSERT_TRUE(FindNextFileW(search, &data));
    EXPECT_STREQ(data.cFileName, L"..");
    ASSERT_TRUE(FindClose(search));

    // Times are the entry's own.
    search = FindFirstFileW((widen(root_) + L"/data.bin").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    struct stat st;
    ASSERT_EQ(lstat(path("data.bin").c_str(), &st), 0);
    unsigned long long written =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(written / 10000000ull - 11644473600ull, static_cast<unsigned long long>(st.st_mtime));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    ASSERT_TRUE(FindClose(search));
}

TEST_F(FilesTest, PatternsMatchWithoutRegardToCase) {
    auto names = [&](const std::wstring& pattern) {
        std::vector<std::wstring> out;
        for (const Found& f : list(widen(root_) + L"/" + pattern))
            out.push_back(f.name);
        return out;
    };
    using Names = std::vector<std::wstring>;
    EXPECT_EQ(names(L"*.txt"), (Names{L"Readme.TXT", L"notes.txt"}));
    EXPECT_EQ(names(L"*.TxT"), (Names{L"Readme.TXT", L"notes.txt"}));
    EXPECT_EQ(names(L"?otes.*"), (Names{L"notes.txt"}));
    EXPECT_EQ(names(L"README.txt"), (Names{L"Readme.TXT"}));
    EXPECT_EQ(names(L"s*b"), (Names{L"sub"}));
    EXPECT_EQ(names(L"*a*a*"), (Names{L"data.bin"}));
    // A relative folder.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    EXPECT_EQ(list(L"sub\\*.txt"), (std::vector<Found>{{L"inner.txt", FILE_ATTRIBUTE_NORMAL, 1}}));
    EXPECT_EQ(list(L"*.bin"), (std::vector<Found>{{L"data.bin", FILE_ATTRIBUTE_NORMAL, 70000}}));
    ASSERT_EQ(chdir(before), 0);
}

TEST_F(FilesTest, FailuresSayWhy) {
    struct Case {
        std::wstring pattern;
        DWORD error;
    };
    const Case cases[] = {
        {widen(path("missing")) + L"\\*", ERROR_PATH_NOT_FOUND},
        {widen(path("notes.txt")) + L"\\*", ERROR_PATH_NOT_FOUND},
        {widen(root_) + L"\\*.none", ERROR_FILE_NOT_FOUND},
        {widen(root_) + L"\\", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAW data;
        SetLastError(0);
        EXPECT_EQ(FindFirstFileW(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.pattern.begin(), c.pattern.end());
    }
}

TEST_F(FilesTest, TheSearchHandleClosesOnceAndOnlyWithFindClose) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((widen(root_) + L"\\*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Neither CloseHandle nor DuplicateHandle takes it; it stays usable.
    EXPECT_FALSE(CloseHandle(search));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE copy = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), search, GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(FindNextFileW(search, &data));

    EXPECT_TRUE(FindClose(search));
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Handles that are not searches are refused and left alone.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (HANDLE bad : {INVALID_HANDLE_VALUE, HANDLE(nullptr), event}) {
        SetLastError(0);
        EXPECT_FALSE(FindClose(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
}

} // namespace
