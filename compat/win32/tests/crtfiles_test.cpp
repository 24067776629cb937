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
#include <vector>

namespace {

// Widens byte by byte, so it is only right for ASCII text; the temporary paths used here are
// ASCII.
std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class CrtFilesTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place and makes the folder, so each test gets a fresh root_ and
    // never meets another test's files.
    void SetUp() override {
        char pattern[] = "/tmp/crtfiles-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    // Removes the whole tree the test left: files, folders and links alike.
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // The same path with Windows separators.
    std::string windowsPath(const std::string& rel) const {
        // Every slash is turned, the leading one of "/tmp" too, so the calls receive the path
        // wholly in Windows form.
        std::string p = path(rel);
        for (char& c : p)
            if (c == '/')
                c = '\\';
        return p;
    }
    std::string read(const std::string& rel) const {
        // Read in binary mode so the bytes come back as they lie on disk, CR included; a missing
        // file yields an empty string.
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
    // Text append: "two" holds no line feed, so nothing is translated and the file becomes
    // "onetwo".
    ASSERT_EQ(0, _wfopen_s(&file, widen(windowsPath("a.txt")).c_str(), L"a+t"));
    fputs("two", file);
    fclose(file);
    EXPECT_EQ("onetwo", read("a.txt"));

    // The narrow fopen_s accepts the backslash path as well.
    ASSERT_EQ(0, fopen_s(&file, windowsPath("a.txt").c_str(), "rb"));
    // Zeroed, so after 6 bytes are read the buffer is still a terminated string for EXPECT_STREQ.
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
    // A real folder, so opening it for reading gives EACCES rather than ENOENT.
    ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));
    const Case cases[] = {
        {"missing.txt", L"r", ENOENT}, {"no\\such\\folder.txt", L"w", ENOENT},
        {"folder", L"r", EACCES},      {"x.txt", L"q", EINVAL},
        {"x.txt", L"", EINVAL},        {"x.txt", L"r++", EINVAL},
        {"x.txt", L"wbt", EINVAL},     {"x.txt", L"rtb", EINVAL},
    };
    for (const Case& c : cases) {
        // Set to a non-null value so the check below proves that a failed call writes nullptr, not
        // that it left the pointer alone.
        FILE* file = reinterpret_cast<FILE*>(1);
        EXPECT_EQ(c.expected, _wfopen_s(&file, widen(windowsPath(c.name)).c_str(), c.mode))
            << c.name;
        EXPECT_EQ(nullptr, file) << c.name;
    }
    FILE* file = reinterpret_cast<FILE*>(1);
    // A null name still clears the stream pointer; a null pointer to the stream cannot be cleared
    // and only gets EINVAL.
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
    // Removing the link leaves its target's content, so the call removes the link itself and does
    // not follow it.
    EXPECT_EQ(0, _wremove(widen(windowsPath("link")).c_str()));
    EXPECT_EQ("kept", read("target.txt"));

    // errno is cleared before each failing call so the expected value must come from that call: a
    // folder gives EACCES, a name already removed ENOENT.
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
    // lstat, so a link in the folder's place would not pass as the folder.
    ASSERT_EQ(0, lstat(path("private").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    errno = 0;
    EXPECT_EQ(-1, _wmkdir(widen(windowsPath("private")).c_str()));
    EXPECT_EQ(EEXIST, errno);
    // A link, even one to a folder, is a taken name and gives EEXIST.
    ASSERT_EQ(0, symlink(path("private").c_str(), path("planted").c_str()));
    errno = 0;
    EXPECT_EQ(-1, _wmkdir(widen(windowsPath("planted")).c_str()));
    EXPECT_EQ(EEXIST, errno);
    errno = 0;
    EXPECT_EQ(-1, _wmkdir(widen(windowsPath("missing\\child")).c_str()));
    EXPECT_EQ(ENOENT, errno);
}

// Text mode ("t", or neither "t" nor "b") writes line feeds as CR LF and
// reads CR LF back as a line feed; "b" leaves the bytes as they are.
TEST_F(CrtFilesTest, TextModeTranslatesLineEndsAndBinaryModeDoesNot) {
    // In text mode "a\n" becomes "a\r\n", in "b\r\n" the CR stays and the LF becomes CR LF, giving
    // "b\r\r\n", and the final lone "c\r" stays.
    const std::string written = "a\nb\r\nc\r";
    struct Case {
        const wchar_t* mode;
        std::string onDisk;
    };
    const Case cases[] = {
        {L"w", "a\r\nb\r\r\nc\r"},
        {L"wt", "a\r\nb\r\r\nc\r"},
        {L"w+t", "a\r\nb\r\r\nc\r"},
        {L"wb", written},
        {L"w+b", written},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(widen("") + c.mode);
        FILE* file = nullptr;
        ASSERT_EQ(0, _wfopen_s(&file, widen(windowsPath("t.txt")).c_str(), c.mode));
        ASSERT_EQ(written.size(), fwrite(written.data(), 1, written.size(), file));
        ASSERT_EQ(0, fclose(file));
        EXPECT_EQ(c.onDisk, read("t.txt"));

        // What was written in a mode reads back the same in that mode.
        std::wstring readMode = c.mode;
        // Turns each write mode into the matching read mode, keeping '+', 't' and 'b'.
        readMode[0] = L'r';
        ASSERT_EQ(0, _wfopen_s(&file, widen(windowsPath("t.txt")).c_str(), readMode.c_str()));
        char buffer[32] = {};
        // The buffer is larger than the file, so one fread returns everything and reaches end of
        // file; reading "b\r\r\n" in text mode drops only the CR before the LF, which restores
        // "b\r\n".
        EXPECT_EQ(written, std::string(buffer, fread(buffer, 1, sizeof buffer, file)));
        EXPECT_TRUE(feof(file));
        fclose(file);
    }

    // Only a CR directly before a LF goes; a lone CR, also the last byte,
    // stays.
    std::ofstream(path("crs.txt"), std::ios::binary) << "\r\r\nx\ry\r";
    FILE* file = nullptr;
    // "r" with neither letter is text mode.
    ASSERT_EQ(0, fopen_s(&file, windowsPath("crs.txt").c_str(), "r"));
    char buffer[32] = {};
    EXPECT_EQ("\r\nx\ry\r", std::string(buffer, fread(buffer, 1, sizeof buffer, file)));
    fclose(file);
}

TEST_F(CrtFilesTest, TextModeReadsLinesAcrossItsBufferAndKnowsTheFilesPositions) {
    // A CR LF astride the stream's 4096-byte buffer.
    const std::string first(4095, 'x');
    // The x's take bytes 0 to 4094, the CR byte 4095, the last of the first buffer, and the LF
    // byte 4096, the first of the next; the reader must still join the pair.
    std::ofstream(path("long.txt"), std::ios::binary) << first << "\r\nsecond\r\nthird";
    FILE* file = nullptr;
    ASSERT_EQ(0, fopen_s(&file, windowsPath("long.txt").c_str(), "rt"));
    std::vector<char> line(8192);
    ASSERT_NE(nullptr, fgets(line.data(), static_cast<int>(line.size()), file));
    EXPECT_EQ(first + "\n", line.data());
    // 4095 x's plus CR and LF make 4097, not the 4096 characters fgets returned.
    EXPECT_EQ(4097, ftell(file)); // the file's bytes, CR included
    ASSERT_NE(nullptr, fgets(line.data(), static_cast<int>(line.size()), file));
    EXPECT_STREQ("second\n", line.data());
    const long third = ftell(file);
    // "second\r\n" adds 8 bytes: 4097 + 8 = 4105.
    EXPECT_EQ(4105, third);
    ASSERT_EQ(0, fseek(file, 0, SEEK_SET));
    EXPECT_EQ('x', fgetc(file));
    ASSERT_EQ(0, fseek(file, third, SEEK_SET));
    ASSERT_NE(nullptr, fgets(line.data(), static_cast<int>(line.size()), file));
    EXPECT_STREQ("third", line.data());
    // "third" has no line end; the next fgets finds end of file and returns nullptr.
    EXPECT_EQ(nullptr, fgets(line.data(), static_cast<int>(line.size()), file));
    fclose(file);
}

TEST_F(CrtFilesTest, TextModeAppendsFlushesAndWritesAfterReading) {
    FILE* file = nullptr;
    ASSERT_EQ(0, fopen_s(&file, windowsPath("log.txt").c_str(), "w"));
    fputs("one\n", file);
    // fflush must push the translated bytes to the file while the stream is still open.
    ASSERT_EQ(0, fflush(file));
    EXPECT_EQ("one\r\n", read("log.txt")) << "flushed before closing";
    fclose(file);

    ASSERT_EQ(0, _wfopen_s(&file, widen(windowsPath("log.txt")).c_str(), L"a"));
    fputs("two\n", file);
    fclose(file);
    EXPECT_EQ("one\r\ntwo\r\n", read("log.txt"));

    ASSERT_EQ(0, fopen_s(&file, windowsPath("log.txt").c_str(), "r+"));
    char buffer[8] = {};
    ASSERT_NE(nullptr, fgets(buffer, sizeof buffer, file));
    EXPECT_STREQ("one\n", buffer);
    // C requires a positioning call between a read and a write on an update stream; this zero seek
    // puts the write at offset 5, after "one\r\n", so "TWO\r\n" overwrites "two\r\n" of the same
    // length.
    ASSERT_EQ(0, fseek(file, 0, SEEK_CUR));
    fputs("TWO\n", file);
    fclose(file);
    EXPECT_EQ("one\r\nTWO\r\n", read("log.txt"));
}

} // namespace
