// The C run time's aligned allocation and conversions in a given locale,
// reached through the Windows header names (<malloc.h>, <locale.h>,
// <stdlib.h>), which are the C library's with the Windows additions.
#include <locale.h>
#include <malloc.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(CrtAlignedMemory, EveryPowerOfTwoAlignsAndOthersFail) {
    for (size_t alignment : {1u, 2u, 4u, 8u, 16u, 64u, 4096u}) {
        void* p = _aligned_malloc(100, alignment);
        ASSERT_NE(p, nullptr) << alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
        std::memset(p, 0x5a, 100);
        _aligned_free(p);
    }
    for (size_t alignment : {0u, 3u, 48u}) {
        errno = 0;
        EXPECT_EQ(_aligned_malloc(100, alignment), nullptr) << alignment;
        EXPECT_EQ(errno, EINVAL) << alignment;
    }
    void* empty = _aligned_malloc(0, 64); // a block of its own
    EXPECT_NE(empty, nullptr);
    _aligned_free(empty);
    _aligned_free(nullptr);
}

TEST(CrtLocale, ConvertsInTheGivenLocale) {
    _locale_t c = _create_locale(LC_ALL, "C");
    ASSERT_NE(c, nullptr);
    const char* text = "-1.25e3x";
    char* end = nullptr;
    EXPECT_EQ(_strtod_l(text, &end, c), -1250.0);
    EXPECT_EQ(end, text + 7);
    _locale_t numeric = _create_locale(LC_NUMERIC, "C");
    ASSERT_NE(numeric, nullptr);
    EXPECT_EQ(_strtod_l("0.5", nullptr, numeric), 0.5);
    EXPECT_EQ(_strtod_l("2.5", nullptr, nullptr), 2.5); // the process's ("C" here)
    _free_locale(numeric);
    _free_locale(c);
    _free_locale(nullptr);
}

TEST(CrtLocale, UnknownCategoryOrNameFails) {
    errno = 0;
    EXPECT_EQ(_create_locale(-12345, "C"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(_create_locale(LC_ALL, "no-such-locale"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_create_locale(LC_ALL, nullptr), nullptr);
}

} // namespace
