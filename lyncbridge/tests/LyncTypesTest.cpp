// Tests of the values that cross the Lync bridge's interface.
#include "LyncBridge/LyncTypes.h"

#include <gtest/gtest.h>

namespace {

using LyncBridge::LyncContact;
using LyncBridge::LyncContactNumbers;

// The numbers travel between modules and into stored settings as ints.
static_assert(LyncInfoType_Uri == -1 && LyncInfoType_WorkPhone == 40 &&
              LyncInfoType_OtherPhone == 43);
// Both presence enums are pinned as well, so reordering either one stops the build instead of
// silently changing what ints already exchanged between modules mean.
static_assert(LyncBridge::LyncPresenceStateEnum::OnACall == 10 &&
              LyncBridge::LyncPresenceStateEnum::Offline == 8);
static_assert(FennicUnified::PresenceStateEnum::Away == 4 &&
              FennicUnified::PresenceStateEnum::Unknown == 5);

// The shared_ptr in numbers makes copies share one vector, so a phone added through the copy shows
// up in the original. The information map is separate per copy, so the renamed display name stays
// with the copy.
TEST(LyncTypesTest, CopiesOfAContactShareItsNumbers) {
    LyncContact contact;
    contact.information[LyncInfoType_Uri] = L"alice@example.com";
    contact.information[LyncInfoType_DisplayName] = L"Alice";
    contact.numbers = std::make_shared<LyncContactNumbers>();

    LyncContact copy = contact;
    copy.numbers->emplace_back(LyncInfoType_WorkPhone, L"+15551234");
    copy.information[LyncInfoType_DisplayName] = L"Alice B.";

    ASSERT_EQ(contact.numbers->size(), 1u);
    EXPECT_EQ(contact.numbers->front().first, LyncInfoType_WorkPhone);
    EXPECT_EQ(contact.numbers->front().second, L"+15551234");
    // The same pointer, not just equal contents.
    EXPECT_EQ(contact.numbers, copy.numbers);
    // The text items are the copy's own.
    EXPECT_EQ(contact.information.at(LyncInfoType_DisplayName), L"Alice");
}

// A default-constructed contact, with no information and null numbers, is the form a failed lookup
// returns. A found contact without phones still gets an empty, non-null vector, so callers can
// tell "not found" from "no numbers".
TEST(LyncTypesTest, OnlyTheFailureResultHasNoNumbersVector) {
    LyncContact failure;
    EXPECT_TRUE(failure.information.empty());
    EXPECT_EQ(failure.numbers, nullptr);

    LyncContact noPhones{{{LyncInfoType_Uri, L"bob@example.com"}},
                         std::make_shared<LyncContactNumbers>()};
    ASSERT_NE(noPhones.numbers, nullptr);
    EXPECT_TRUE(noPhones.numbers->empty());
}

} // namespace
