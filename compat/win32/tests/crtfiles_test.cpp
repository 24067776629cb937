// The C run time's file calls: modes, Windows separators, errors, removal
// and private folders.
#include <windows.h>
#include <win32/crtfiles.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class CrtFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/crtfiles-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // The same path with Windows separators.
    std::string windowsPath(const std::string& rel) const {
        std::string p = path(rel);
        for (char& c : p)
            if (c == '/')
                c = '\\';
        return p;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(path(rel), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root_;
};

TEST_F(CrtFilesTest, WideOpenWritesReadsAndAppendsThroughBackslashPaths) {
    FILE* file = nullptr;
    ASSERT_EQ(0, _wfopen_s(&file, widen(windowsPath("a.txt")).c_str(), L"wb"));
    ASSERT_NE(nullptr, file);
    fputs("one", file);
    fclose(file);
    ASSERT_EQ(0, _wfopen_s(&file, widen(windowsPath("a.txt")).c_str(), L"a+t"));
    fputs("two", file);
    fclose(file);
    EXPECT_EQ("onetwo", read("a.txt"));

    ASSERT_EQ(0, fopen_s(&file, windowsPath("a.txt").c_str(), "rb"));
    char buffer[16] = {};
    EXPECT_EQ(6u, fread(buffer, 1, sizeof buffer, file));
    fclose(file);
    EXPECT_STREQ("onetwo", buffer);
}

TEST_F(CrtFilesTest, FailuresLeaveNoStreamAndGiveTheErrno) {
    struct Case {
        std::string name;
        const wchar_t* mode;
        errno_t expected;
    };
    ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));
    const Case cases[] = {
        {"missing.txt", L"r", ENOENT}, {"no\\such\\folder.txt", L"w", ENOENT},
        {"folder", L"r", EACCES},      {"x.txt", L"q", EINVAL},
        {"x.txt", L"", EINVAL},        {"x.txt", L"r++", EINVAL},
    };
    for (const Case& c : cases) {
        FILE* file = reinterpret_cast<FILE*>(1);
        EXPECT_EQ(c.expected, _wfopen_s(&file, widen(windowsPath(c.name)).c_str(), c.mode))
            << c.name;
        EXPECT_EQ(nullptr, file) << c.name;
    }
    FILE* file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(EINVAL, fopen_s(&file, nullptr, "r"));
    EXPECT_EQ(nullptr, file);
    EXPECT_EQ(EINVAL, fopen_s(nullptr, "x", "r"));
}

TEST_F(CrtFilesTest, RemoveDeletesFilesAndLinksButNotFolders) {
    std::ofstream(path("doomed.txt")) << "x";
    std::ofstream(path("target.txt")) << "kept";
    ASSERT_EQ(0, symlink(path("target.txt").c_str(), path("link").c_str()));
    ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));

    EXPECT_EQ(0, _wremove(widen(windowsPath("doomed.txt")).c_str()));
    EXPECT_NE(0, access(path("doomed.txt").c_str(), F_OK));
    EXPECT_EQ(0, _wremove(widen(windowsPath("link")).c_str()));
    EXPECT_EQ("kept", read("target.txt"));

    errno = 0;
    EXPECT_EQ(-1, _wremove(widen(windowsPath("folder")).c_str()));
    EXPECT_EQ(EACCES, errno);
    errno = 0;
    EXPECT_EQ(-1, _wremove(widen(windowsPath("doomed.txt")).c_str()));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(CrtFilesTest, MkdirMakesPrivateFoldersAndNeverTakesAnExistingName) {
    ASSERT_EQ(0, _wmkdir(widen(windowsPath("private")).c_str()));
    struct stat st;
    ASSERT_EQ(0, lstat(path("private").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    errno = 0;
    EXPECT_EQ(-1, _wmkdir(widen(windowsPath("private")).c_str()));
    EXPECT_EQ(EEXIST, errno);
    ASSERT_EQ(0, symlink(path("private").c_str(), path("planted").c_str()));
    errno = 0;
    EXPECT_EQ(-1, _wmkdir(widen(windowsPath("planted")).c_str()));
    EXPECT_EQ(EEXIST, errno);
    errno = 0;
    EXPECT_EQ(-1, _wmkdir(widen(windowsPath("missing\\child")).c_str()));
    EXPECT_EQ(ENOENT, errno);
}

} // namespace
