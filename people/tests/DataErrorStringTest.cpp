#include <fennic/Data.h>
#include <fennic/Error.h>
#include <fennic/StringUtils.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using fennic::Data;
namespace su = fennic::StringUtils;

namespace {

class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("people-data-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    void write(const char* name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    fs::path dir_;
};

TEST_F(DataFileTest, ReadsWholeFilesAndRefusesWhatItCannotRead) {
    write("empty", "");
    write("photo", std::string("\x89PNG\0\x01\xff", 7));
    struct Case {
        const char* name;
        unsigned size;
    } cases[] = {{"missing", 0}, {"empty", 0}, {"photo", 7}};
    for (const Case& c : cases) {
        Data data(path(c.name));
        EXPECT_EQ(data.getSize(), c.size) << c.name;
        if (c.size == 0) {
            EXPECT_EQ(data.getBytes(), nullptr) << c.name;
        }
    }
    Data photo(path("photo"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(photo.getBytes()), photo.getSize()),
              std::string("\x89PNG\0\x01\xff", 7));
}

TEST_F(DataFileTest, FileAboveTheCapIsAnEmptyBuffer) {
    {
        std::ofstream out(path("huge"), std::ios::binary);
        out.seekp(Data::kMaxFileSize); // a sparse file one byte above the cap
        out.put('x');
    }
    Data huge(path("huge"));
    EXPECT_EQ(huge.getSize(), 0u);
    EXPECT_EQ(huge.getBytes(), nullptr);
}

TEST_F(DataFileTest, WriteToFileRoundTripsAndEmptyBufferCreatesEmptyFile) {
    const std::string bytes("abc\0def\xff\0", 9); // binary: NULs inside and at the end
    write("photo", bytes);
    Data photo(path("photo"));
    ASSERT_EQ(photo.getSize(), bytes.size());
    EXPECT_TRUE(photo.writeToFile(path("copy")));
    Data copy(path("copy"));
    ASSERT_EQ(copy.getSize(), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.getBytes()), copy.getSize()), bytes);

    write("old", "previous contents");
    Data empty(path("missing"));
    EXPECT_FALSE(empty.writeToFile(path("old")));
    EXPECT_TRUE(fs::exists(path("old")));
    EXPECT_EQ(fs::file_size(path("old")), 0u);

    EXPECT_FALSE(photo.writeToFile(path("no-such-dir/file")));
}

TEST(ErrorTest, DescribesItselfByMessageOrDomainAndCode) {
    EXPECT_EQ(fennic::Error("fennic.person", 3, "").toString(), "Domain: fennic.person Code: 3");
    EXPECT_EQ(fennic::Error("fennic.person", 3, "Broken").toString(), "Broken");
    fennic::Error error("d", -2, "");
    EXPECT_EQ(error.getDomain(), "d");
    EXPECT_EQ(error.getCode(), -2);
}

TEST(StringUtilsTest, ToLowerChangesOnlyAsciiLetters) {
    EXPECT_EQ(su::toLower("AbC-Z@\xC3\x84"), "abc-z@\xC3\x84");
}

TEST(StringUtilsTest, Utf8StringToLowerUsesUnicodeRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\xC3\x84"
         "BC",
         "\xC3\xA4"
         "bc"}, // Ä B C -> ä b c, the ä still two bytes
        {"", ""},
        {"ISTANBUL", "istanbul"},                                 // root locale: no dotless i
        {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"}, // Greek
    };
    for (const Case& c : cases)
        EXPECT_EQ(su::utf8StringToLower(c.in), c.out) << c.in;
    // The result ends at an embedded terminator.
    EXPECT_EQ(su::utf8StringToLower(std::string("AB\0CD", 5)), "ab");
}

TEST(StringUtilsTest, SplitKeepsEmptyPieces) {
    struct Case {
        const char* text;
        const char* delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {"a::b:::c", "::", {"a", "b", ":c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(su::split(c.text, c.delimiter), c.pieces) << c.text;
}

TEST(StringUtilsTest, SplitByLengthOrdersStably) {
    using V = std::vector<std::string>;
    EXPECT_EQ(su::splitByLength("ab c def", " ", true), (V{"def", "ab", "c"}));
    EXPECT_EQ(su::splitByLength("ab c def", " ", false), (V{"c", "ab", "def"}));
    EXPECT_EQ(su::splitByLength("xy ab c", " ", true), (V{"xy", "ab", "c"}));
    EXPECT_EQ(su::splitByLength("xy ab c", " ", false), (V{"c", "xy", "ab"}));
}

TEST(StringUtilsTest, Utf8ToWide) {
    EXPECT_EQ(su::utf8ToWide("abc"), L"abc");
    EXPECT_EQ(su::utf8ToWide("\xC3\xA4\xF0\x9F\x98\x80"), std::wstring(L"\u00E4\U0001F600"));
    EXPECT_EQ(su::utf8ToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
    EXPECT_EQ(su::utf8ToWide(""), L"");
    EXPECT_EQ(su::utf8ToWide("bad \xC3"), L"");
    EXPECT_EQ(su::utf8ToWide("\xFF"), L"");
}

} // namespace
