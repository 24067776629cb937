#include <addinart/IconsUtils.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

namespace {

using addinart::IconsUtils;

TEST(IconsUtils, ResourceIconsAtTheSystemsSizes) {
    HMODULE module = LoadLibraryW(L"AddinArtTestResources.dll");
    ASSERT_NE(module, nullptr);
    HICON large = IconsUtils::GetResourceIcon(module, 7, 1);
    HICON small = IconsUtils::GetResourceIcon(module, 7, 0);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(large, small);
    EXPECT_EQ(IconsUtils::GetResourceIcon(module, 7, 1), large);

    COMPAT_ICON_INFO info;
    ASSERT_TRUE(CompatWin32_GetIconInfo(large, &info));
    EXPECT_EQ(info.module, module);
    EXPECT_EQ(info.id, 7);
    EXPECT_EQ(info.width, GetSystemMetrics(SM_CXICON));
    EXPECT_EQ(info.height, GetSystemMetrics(SM_CYICON));
    ASSERT_TRUE(CompatWin32_GetIconInfo(small, &info));
    EXPECT_EQ(info.width, GetSystemMetrics(SM_CXSMICON));
    EXPECT_EQ(info.height, GetSystemMetrics(SM_CYSMICON));

    // No such icon, no such size, or a module without icons.
    EXPECT_EQ(IconsUtils::GetResourceIcon(module, 8, 1), nullptr);
    EXPECT_EQ(IconsUtils::GetResourceIcon(module, 7, 2), nullptr);
    EXPECT_EQ(IconsUtils::GetResourceIcon(nullptr, 7, 1), nullptr);
    FreeLibrary(module);
}

} // namespace
