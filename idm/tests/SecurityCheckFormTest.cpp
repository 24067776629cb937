// The login form: finding it in a page, its fields, the post URL and the posted body.
#include "HttpTransport.h"
#include "IdmTestSupport.h"

#include <fennic/idm/SecurityCheckForm.h>

#include <FennicLogControl.h>
#include <gtest/gtest.h>
#include <memory>

namespace {

using fennic::idm::HttpUtils;
using fennic::idm::SecurityCheckForm;

// Sets only the status and body, since parse reads the page from the body; headers stay empty.
HttpUtils::Response pageWith(const std::string& body) {
    HttpUtils::Response page;
    page.responseCode = 200;
    page.body = body;
    return page;
}

TEST(SecurityCheckForm, PagesThatHoldNoUsableForm) {
    struct Case {
        const char* body;
        SecurityCheckForm::Result expected;
        const char* line;
    } cases[] = {
        {"<html><body>welcome</body></html>", SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM,
         "security_check_form not in buffer"},
        {"<form action=\"j_security_check\"><input name=\"a\" value=\"b\">",
         SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM, "security_check_form malformed"},
        {"<form action=\"/search\"><input name=\"q\" value=\"x\"></form>",
         SecurityCheckForm::NOT_SECURITY_CHECK_FORM, "form is not a j_security_check form"},
        {"<FORM action=\"j_security_check\"></FORM>",
         SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM, "security_check_form not in buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        fenniclogger::FennicLogCapture capture;
        // The out-pointer starts as a marker that is never dereferenced. Finding the same marker
        // afterwards proves a failed parse leaves the caller's pointer untouched.
        SecurityCheckForm* form = reinterpret_cast<SecurityCheckForm*>(0x1);
        EXPECT_EQ(SecurityCheckForm::parse(form, pageWith(c.body), "https://h/app"), c.expected);
        EXPECT_EQ(form, reinterpret_cast<SecurityCheckForm*>(0x1)) << "left as it was";
        EXPECT_TRUE(capture.contains(c.line));
        // The quick check agrees with parse on each of these pages: none of them is a login form.
        EXPECT_FALSE(SecurityCheckForm::isSecurityCheckForm(c.body));
    }
}

TEST(SecurityCheckForm, PostUrlIsTheStartUrlWithoutItsQuery) {
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {
        {"https://uc.example/app", "https://uc.example/app/j_security_check"},
        {"https://uc.example/app/", "https://uc.example/app/j_security_check"},
        {"https://uc.example/app?x=1&y=/", "https://uc.example/app/j_security_check"},
        {"https://uc.example/?goto=a?b", "https://uc.example/j_security_check"},
    };
    for (const Case& c : cases) {
        SecurityCheckForm* form = nullptr;
        ASSERT_EQ(SecurityCheckForm::parse(
                      form, pageWith("<form action=\"j_security_check\"></form>"), c.url),
                  SecurityCheckForm::SUCCESS);
        // On success parse hands back a heap object; the unique_ptr takes ownership so each row
        // frees it.
        std::unique_ptr<SecurityCheckForm> owned(form);
        EXPECT_EQ(form->getPostUrl(), c.expected) << c.url;
    }
}

TEST(SecurityCheckForm, FieldsAreDecodedThenFormEncoded) {
    struct Case {
        const char* inputs;
        SecurityCheckForm::Result expected;
        const char* body;
    } cases[] = {
        {"<input type=\"hidden\" name=\"j_username\" value=\"alice\">"
         "<input type=\"hidden\" name=\"j_password\" value=\"AQIC5w\">",
         SecurityCheckForm::SUCCESS, "j_username=alice&j_password=AQIC5w"},
        // Character references mean their characters, which are then encoded.
        {"<input name=\"j_password\" value=\"a&amp;b=c+d e&#47;f&#x3D;&lt;&quot;\">",
         SecurityCheckForm::SUCCESS, "j_password=a%26b%3Dc%2Bd+e%2Ff%3D%3C%22"},
        {"<input name=\"n\" value=\"caf&#233; \xe2\x82\xac\">", SecurityCheckForm::SUCCESS,
         "n=caf%C3%A9+%E2%82%AC"},
        {"<input name=\"n\" value=\"&unknown; &amp\">", SecurityCheckForm::SUCCESS,
         "n=%26unknown%3B+%26amp"},
        // A field without a value cannot be sent; one without a name can.
        {"<input name=\"a\" value=\"1\"><input name=\"b\" value=\"\">",
         SecurityCheckForm::FORM_MISSING_VALUES, "a=1"},
        {"<input type=\"submit\" value=\"Log in\">", SecurityCheckForm::SUCCESS, "=Log+in"},
        {"", SecurityCheckForm::SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        SecurityCheckForm* form = nullptr;
        // The form is found although it sits inside a <p> and has a method attribute before
        // action.
        ASSERT_EQ(
            SecurityCheckForm::parse(
                form,
                pageWith(std::string("<p><form method=\"post\" action=\"j_security_check\">") +
                         c.inputs + "</form></p>"),
                "https://uc.example/app"),
            SecurityCheckForm::SUCCESS);
        std::unique_ptr<SecurityCheckForm> owned(form);
        std::string body;
        // getPostFields fills the body even when it reports FORM_MISSING_VALUES; the fields that
        // have values are still in it.
        EXPECT_EQ(form->getPostFields(body), c.expected);
        EXPECT_EQ(body, c.body);
    }
}

// The fields' names are logged, their values (a password, the single
// sign-on token) never.
TEST(SecurityCheckForm, ValuesNeverReachTheLog) {
    const std::string token = "AQIC5wM2LY4SfcxP-form-token";
    const std::string password = "pa55-w0rd";
    idm_test::usedSecret(token);
    idm_test::usedSecret(password);
    fenniclogger::FennicLogCapture capture;
    SecurityCheckForm* form = nullptr;
    ASSERT_EQ(SecurityCheckForm::parse(
                  form,
                  pageWith("<form action=\"j_security_check\"><input name=\"j_username\" "
                           "value=\"" + token + "\"><input name=\"j_password\" value=\"" +
                           password + "\"><input name=\"empty\" value=\"\"></form>"),
                  "https://uc.example/app"),
              SecurityCheckForm::SUCCESS);
    std::unique_ptr<SecurityCheckForm> owned(form);
    std::string body;
    // The one empty field turns the result into FORM_MISSING_VALUES. The log gets one line per
    // field, giving its name and whether it has a value.
    EXPECT_EQ(form->getPostFields(body), SecurityCheckForm::FORM_MISSING_VALUES);
    EXPECT_TRUE(capture.contains("field [j_password] with a value"));
    EXPECT_TRUE(capture.contains("field [empty] without a value"));
    // Every captured line, from both parse and getPostFields, is searched for both values.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.text.find(token), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
    }
}

// A value as large as a page may be (the transport's body limit) is read
// in time that grows with its length: each "&" looks only as far as a
// character reference can reach. A search to the end of the text for every
// "&" would take hours here.
TEST(SecurityCheckForm, PageAtTheBodyLimitDecodesInOnePass) {
    const size_t limit = fennic::idm::transferLimits().maxBodyBytes;
    const std::string head = "<form action=\"j_security_check\"><input name=\"p\" value=\"";
    const std::string tail = "&amp;;\"></form>";
    // The value is a run of '&' sized so the whole page is exactly the limit. No "&" in the run
    // starts a valid reference, so each stands for itself; only the "&amp;" in the tail decodes.
    const std::string value(limit - head.size() - tail.size(), '&');
    const std::string page = head + value + tail;
    ASSERT_EQ(page.size(), limit);
    SecurityCheckForm* form = nullptr;
    ASSERT_EQ(SecurityCheckForm::parse(form, pageWith(page), "https://uc.example/app"),
              SecurityCheckForm::SUCCESS);
    std::unique_ptr<SecurityCheckForm> owned(form);
    std::string body;
    ASSERT_EQ(form->getPostFields(body), SecurityCheckForm::SUCCESS);
    // Every "&" stands for itself; the reference at the end is decoded.
    ASSERT_EQ(body.size(), 2 + (value.size() + 1) * 3 + 3);
    EXPECT_EQ(body.compare(0, 8, "p=%26%26"), 0);
    // The body ends with the run's last "&", the decoded "&amp;" and the ";", in that order.
    EXPECT_EQ(body.compare(body.size() - 9, 9, "%26%26%3B"), 0);
}

TEST(SecurityCheckForm, MissingValuesAreNotPosted) {
    httptest::HttpTestServer server;
    server.post("/app/j_security_check", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(server.start());
    fennic::idm::HttpUtilsImpl transport;
    // The first value is empty and the second is "x y". The start URL "/app?x" gives the post URL
    // /app/j_security_check, which the route above answers.
    for (const char* value : {"\"\"", "\"x y\""}) {
        SecurityCheckForm* form = nullptr;
        ASSERT_EQ(SecurityCheckForm::parse(
                      form,
                      pageWith(std::string("<form action=\"j_security_check\"><input name=\"p\" "
                                           "value=") +
                               value + "></form>"),
                      server.url("/app?x")),
                  SecurityCheckForm::SUCCESS);
        std::unique_ptr<SecurityCheckForm> owned(form);
        HttpUtils::Response out;
        const bool empty = std::string(value) == "\"\"";
        // With a field missing its value, post reports FORM_MISSING_VALUES before any request
        // leaves.
        EXPECT_EQ(form->post(transport, out),
                  empty ? SecurityCheckForm::FORM_MISSING_VALUES : SecurityCheckForm::SUCCESS);
    }
    const auto requests = server.requests();
    // Only the second value's post arrived, so the empty one sent nothing. Its space is encoded as
    // "+", and it goes with the form content type.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "p=x+y");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

} // namespace
