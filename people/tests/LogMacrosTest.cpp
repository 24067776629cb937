// The person library's log macros: a line below its logger's level builds no
// text and evaluates no argument; a line at its level is written once.
#include "LyncLog.h"
#include "PersonLog.h"

#include <FennicLogControl.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Counts how often a line's text was built.
struct Counted {
    int* built;
};
std::ostream& operator<<(std::ostream& out, const Counted& counted) {
    ++*counted.built;
    return out << "built";
}

TEST(PersonLogMacros, BuildTheirTextOnlyForLinesThatAreWritten) {
    fenniclogger::FennicLogCapture capture;
    int built = 0, evaluated = 0;
    auto argument = [&evaluated] {
        ++evaluated;
        return "argument";
    };
    auto logEach = [&] {
        LYNC_PEOPLE_INFO("src\\Test", "Test::info", "stream " << Counted{&built});
        PERSON_LOG(4, "Test::info", "printf %s", argument());
        PERSON_DEBUG("Test::debug", "debug %s", argument());
    };

    fenniclogger::setLevel("LyncPeople", FennicLogLevel_Warning);
    fenniclogger::setLevel("fennic.person", FennicLogLevel_Warning);
    logEach();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.lines().empty());

    fenniclogger::setLevel("LyncPeople", FennicLogLevel_Info);
    fenniclogger::setLevel("fennic.person", FennicLogLevel_Debug);
    logEach();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(evaluated, 2);
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[0].text, "stream built");
    EXPECT_EQ(capture.lines()[1].text, "printf argument");
    EXPECT_EQ(capture.lines()[2].text, "debug argument");
    fenniclogger::reconfigure();
}

} // namespace
