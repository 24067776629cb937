// The single contact's rule on its own: what is known of a contact's numbers
// in, the step out; and the log texts' values filled in order.
#include "ContactResolution.h"
#include "SingleContactRule.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace ostwick_resolution;
using Step = SingleContactStep;

TEST(SingleContactRule, TheNumbersKnownDecideTheStep) {
    struct Case {
        const char* what;
        bool callDefaultNumber;
        size_t lyncNumbers;
        std::optional<bool> serviceNumber = std::nullopt; // not asked
        Step step;
    } cases[] = {
        {.what = "default number: Lync's only number",
         .callDefaultNumber = true,
         .lyncNumbers = 1,
         .step = Step::CallLyncNumber},
        {.what = "default number: Lync's first of several, no window",
         .callDefaultNumber = true,
         .lyncNumbers = 3,
         .step = Step::CallLyncNumber},
        {.what = "default number: Lync comes before a service number",
         .callDefaultNumber = true,
         .lyncNumbers = 1,
         .serviceNumber = true,
         .step = Step::CallLyncNumber},
        {.what = "default number, none in Lync: the contact service is asked",
         .callDefaultNumber = true,
         .lyncNumbers = 0,
         .step = Step::AskContactService},
        {.what = "default number, none in Lync: the contact service's number",
         .callDefaultNumber = true,
         .lyncNumbers = 0,
         .serviceNumber = true,
         .step = Step::CallServiceNumber},
        {.what = "default number, none anywhere",
         .callDefaultNumber = true,
         .lyncNumbers = 0,
         .serviceNumber = false,
         .step = Step::NoNumber},
        {.what = "choosing: one number is called without a window",
         .callDefaultNumber = false,
         .lyncNumbers = 1,
         .step = Step::CallLyncNumber},
        {.what = "choosing: two numbers go to the window",
         .callDefaultNumber = false,
         .lyncNumbers = 2,
         .step = Step::ChooseNumber},
        {.what = "choosing: more numbers than categories still go to the window",
         .callDefaultNumber = false,
         .lyncNumbers = 5,
         .step = Step::ChooseNumber},
        {.what = "choosing: none in Lync, the contact service is not asked",
         .callDefaultNumber = false,
         .lyncNumbers = 0,
         .step = Step::NoNumber},
        {.what = "choosing: a service number does not count",
         .callDefaultNumber = false,
         .lyncNumbers = 0,
         .serviceNumber = true,
         .step = Step::NoNumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decideSingleContact({.callDefaultNumber = c.callDefaultNumber,
                                       .lyncNumbers = c.lyncNumbers,
                                       .serviceNumber = c.serviceNumber}),
                  c.step);
    }
}

TEST(SingleContactRule, LogTextsTakeTheirValuesInOrder) {
    EXPECT_EQ(withValues("One %s. With %s", {"a@x", "100"}), "One a@x. With 100");
    // An address that holds "%s" is not filled in again.
    EXPECT_EQ(withValues("One %s. With %s", {"%s@x", "100"}), "One %s@x. With 100");
    EXPECT_EQ(withValues("No place", {"a@x"}), "No place");
    EXPECT_EQ(withValues("Two %s %s", {"a"}), "Two a %s");
}

} // namespace
