/*
 * Checks the person library's constant tables: the field keys are 26 distinct strings in a fixed
 * order, and each shared PersonError carries its code, the fennic.person domain and its message.
 */
#include <fennic/person/PersonConstants.h>
#include <fennic/person/PersonError.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using fennic::person::PersonError;

TEST(PersonConstantsTest, FieldKeys) {
    namespace key = fennic::person::FieldKey;
    std::set<std::string> distinct;
    for (const std::string* k : key::All)
        distinct.insert(*k);
    EXPECT_EQ(distinct.size(), 26u);
    // The SIP key ends in a space, which the 15-character size confirms.
    EXPECT_EQ(key::SipIdentifier, "Sip Identifier ");
    EXPECT_EQ(key::SipIdentifier.size(), 15u);
    EXPECT_EQ(*key::All[0], "Identifier");
    EXPECT_EQ(*key::All[25], "REFRESH_ALL_PHOTOS");
}

TEST(PersonConstantsTest, PersonErrors) {
    struct Case {
        // A reference to each shared error object, so the checks run on the library's own
        // instances.
        const std::shared_ptr<PersonError>& error;
        int code;
        const char* message;
    } cases[] = {
        {PersonError::MaximumSearchMatchExceeded, 0, "Maximum search match exceeded"},
        {PersonError::SourceNotAvailable, 1, "Source is not available"},
        {PersonError::OperationCancelled, 2, "Task or operation aborted due to cancellation"},
        {PersonError::PhotoDownloadFailed, 4, "Photo did not download properly"},
        {PersonError::PhotoCacheCorrupted, 5,
         "Photo cache is either corrupted or data not serializable"},
        {PersonError::NoPhotoTransformation, 6, "No Transformation Function exists for Photo"},
        {PersonError::ServerTooBusy, 7, "Pyrell server too busy to respond (error 503)"},
    };
    for (const Case& c : cases) {
        // A null error stops the loop, and the message names the code of that entry.
        ASSERT_TRUE(c.error) << c.code;
        EXPECT_EQ(c.error->getCode(), c.code);
        EXPECT_EQ(c.error->getDomain(), "fennic.person");
        EXPECT_EQ(c.error->toString(), c.message);
    }
    // NoError is empty, so it tests false.
    EXPECT_FALSE(fennic::person::NoError);
}

} // namespace
