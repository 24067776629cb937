// Request and response dumps, cookie lines, the URL-to-host helper and the response object.
#include "HttpTransport.h"
#include "SessionKey.h"

#include <FennicLogControl.h>
#include <fennic/idm/Cookie.h>
#include <fennic/idm/HttpResponseImpl.h>
#include <fennic/idm/HttpUtils.h>

#include <gtest/gtest.h>

namespace {

using fennic::idm::Cookie;
using fennic::idm::HttpResponseImpl;
using fennic::idm::HttpUtils;

TEST(Request, DefaultDump) {
    HttpUtils::Request request;
    EXPECT_EQ(request.serialize(),
              "[url]\n[method]0\n[followRedirects]1\n[startOfBody]\n\n[endOfBody]\n");
}

TEST(Request, FullDump) {
    HttpUtils::Request request;
    request.url = "https://sso.example.com/login";
    request.method = 1;
    request.followRedirects = false;
    request.headers = {{"Accept", "text/html"}, {"X-A", "b"}};
    request.cookies = {Cookie("example.com\tFALSE\t/\tTRUE\t0\tsid\tabc")};
    request.body = "user=u&pass=p";
    EXPECT_EQ(request.serialize(), "[url]https://sso.example.com/login\n"
                                   "[method]1\n"
                                   "[followRedirects]0\n"
                                   "[header]Accept:text/html\n"
                                   "[header]X-A:b\n"
                                   "[cookie]sid:abc\n"
                                   "[startOfBody]\n"
                                   "user=u&pass=p\n"
                                   "[endOfBody]\n");
}

TEST(Response, DumpAndLookups) {
    HttpUtils::Response response;
    response.responseCode = 200;
    response.originalUrl = "http://a/x";
    response.lastUrl = "http://b/y";
    response.redirectCount = 1;
    response.redirectUrls = {"http://b/y"};
    response.headers = {{"Set-Cookie", "first"}, {"set-cookie", "lower"}, {"Set-Cookie", "second"}};
    response.cookies = {Cookie("a\tFALSE\t/\tFALSE\t0\tsid\tone"),
                        Cookie("a\tFALSE\t/\tFALSE\t0\tsid\ttwo"),
                        Cookie("a\tFALSE\t/\tFALSE\t0\tSID\tupper")};
    response.body = "<html/>";
    EXPECT_EQ(response.serialize(), "[responseCode]200\n"
                                    "[originalUrl]http://a/x\n"
                                    "[lastUrl]http://b/y\n"
                                    "[redirectCount]1\n"
                                    "[redirectUrl]http://b/y\n"
                                    "[header]Set-Cookie:first\n"
                                    "[header]set-cookie:lower\n"
                                    "[header]Set-Cookie:second\n"
                                    "[cookie]a\tFALSE\t/\tFALSE\t0\tsid\tone\n"
                                    "[cookie]a\tFALSE\t/\tFALSE\t0\tsid\ttwo\n"
                                    "[cookie]a\tFALSE\t/\tFALSE\t0\tSID\tupper\n"
                                    "[startOfBody]\n<html/>\n[endOfBody]\n");

    // First exact match; names are case-sensitive.
    ASSERT_NE(response.getHeader("Set-Cookie"), nullptr);
    EXPECT_EQ(response.getHeader("Set-Cookie")->second, "first");
    EXPECT_EQ(response.getHeader("set-cookie")->second, "lower");
    EXPECT_EQ(response.getHeader("SET-COOKIE"), nullptr);
    ASSERT_NE(response.getCookie("sid"), nullptr);
    EXPECT_EQ(response.getCookie("sid")->getValue(), "one");
    EXPECT_EQ(response.getCookie("SID")->getValue(), "upper");
    EXPECT_EQ(response.getCookie("Sid"), nullptr);
}

TEST(Cookie, Lines) {
    struct Case {
        const char* line;
        const char* domain;
        bool tailMatch;
        const char* path;
        bool secure;
        long expiry;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"sso.example.com\tFALSE\t/\tTRUE\t0\tiPlanetDirectoryPro\tAQIC5w", "sso.example.com",
         false, "/", true, 0, "iPlanetDirectoryPro", "AQIC5w"},
        {".example.com\ttrue\t/app\tfalse\t1893456000\tlang\ten", ".example.com", true, "/app",
         false, 1893456000, "lang", "en"},
        {"#HttpOnly_example.com\tTrue\t/\tFalse\t0\tsid\tx", "#HttpOnly_example.com", true, "/",
         false, 0, "sid", "x"},
        {"h\tyes\t/\t1\tsoon\tn\tv", "h", false, "/", false, 0, "n", "v"},
        // An empty value: the line ends in a tab, and the cookie keeps its other fields.
        {"example.com\tFALSE\t/p\tFALSE\t0\tempty\t", "example.com", false, "/p", false, 0, "empty",
         ""},
        {"example.com\tFALSE\t\tFALSE\t0\tnopath\tv", "example.com", false, "", false, 0, "nopath",
         "v"},
    };
    for (const Case& c : cases) {
        Cookie cookie(c.line);
        EXPECT_EQ(cookie.getRawFormat(), c.line);
        EXPECT_EQ(cookie.getDomain(), c.domain) << c.line;
        EXPECT_EQ(cookie.isTailMatchAllowed(), c.tailMatch) << c.line;
        EXPECT_EQ(cookie.getPath(), c.path) << c.line;
        EXPECT_EQ(cookie.isSecureConnectionRequired(), c.secure) << c.line;
        EXPECT_EQ(cookie.getExpirationDate(), c.expiry) << c.line;
        EXPECT_EQ(cookie.getName(), c.name) << c.line;
        EXPECT_EQ(cookie.getValue(), c.value) << c.line;
    }
}

TEST(Cookie, MalformedLinesLeaveEmptyFieldsAndLogTheCount) {
    struct Case {
        const char* line;
        const char* count;
    };
    const Case cases[] = {
        {"example.com\tFALSE\t/\tFALSE\t0\tname", "6"},
        {"example.com\tFALSE\t/\tFALSE\t0\tname\tvalue\textra", "8"},
        {"", "1"},
        {"Set-Cookie: a=b", "1"},
    };
    for (const Case& c : cases) {
        fenniclogger::FennicLogCapture capture;
        Cookie cookie(c.line);
        EXPECT_EQ(cookie.getRawFormat(), c.line);
        EXPECT_EQ(cookie.getName(), "");
        EXPECT_EQ(cookie.getValue(), "");
        EXPECT_EQ(cookie.getDomain(), "");
        EXPECT_FALSE(cookie.isSecureConnectionRequired());
        EXPECT_EQ(cookie.getExpirationDate(), 0);
        EXPECT_TRUE(capture.contains(
            std::string("Unexpected number of tokens in cookie raw format : ") + c.count))
            << c.line;
    }
    // Such a cookie is found under the empty name.
    HttpUtils::Response response;
    response.cookies = {Cookie("a\tb"), Cookie("h\tFALSE\t/\tFALSE\t0\tn\tv")};
    ASSERT_NE(response.getCookie(""), nullptr);
    EXPECT_EQ(response.getCookie("")->getRawFormat(), "a\tb");
}

// One rule for the host of a URL: the identity provider's host, the host a
// token is for and the host whose certificate is checked are all libcurl's
// reading of the URL, the one the transport connects to.
TEST(ExtractHost, Urls) {
    struct Case {
        const char* url;
        const char* host;
        const char* warning; // "" when none is expected
    };
    const Case cases[] = {
        {"https://sso.example.com:8443/openam/UI/Login?x=1", "sso.example.com", ""},
        {"https://sso.example.com/openam", "sso.example.com", ""},
        {"http://sso.example.com", "sso.example.com", ""},
        {"https://sso.example.com?x=/a", "sso.example.com", ""},
        {"https://sso.example.com#b", "sso.example.com", ""},
        {"http://127.0.0.1:8080", "127.0.0.1", ""},
        {"https://h/", "h", ""},
        {"https://victim.example:x@127.0.0.1:8443/idp", "127.0.0.1", ""},
        {"https://victim.example@idp.example.com/UI/Login?module=x", "idp.example.com", ""},
        {"https://[::1]:8443/UI/Login?module=x", "[::1]", ""},
        {"https://[2001:db8::7]/", "[2001:db8::7]", ""},
        {"HTTPS://IdP.Example.COM:443/UI/Login", "IdP.Example.COM", ""},
        {"http:/", "", "url not in expected format [http:/]"},
        {"http://", "", "url not in expected format [http://]"},
        {"sso.example.com", "", "url not in expected format [sso.example.com]"},
        {"/UI/Login?module=x", "", "url not in expected format [/UI/Login?module=x]"},
        // The line leaves out what may be a password.
        {"https://u:s3cret@h.example:99999/", "",
         "url not in expected format [https://h.example:99999/]"},
        {"https://u:pa/ss@h.example/", "", "url not in expected format [https://h.example/]"},
        {"https://u:pa?ss@h.example/", "", "url not in expected format [https://h.example/]"},
        {"", "", "url is empty"},
    };
    for (const Case& c : cases) {
        fenniclogger::FennicLogCapture capture;
        EXPECT_EQ(HttpUtils::extractHostFromHttpUrl(c.url), c.host) << c.url;
        EXPECT_EQ(fennic::idm::parseUrl(c.url).host, c.host) << c.url;
        if (*c.warning) {
            auto lines = capture.find(c.warning);
            ASSERT_EQ(lines.size(), 1u) << c.url;
            EXPECT_EQ(lines[0].level, FennicLogLevel_Warning);
            EXPECT_EQ(lines[0].logger, "fennic.idm");
        } else {
            EXPECT_TRUE(capture.lines().empty()) << c.url;
        }
    }
}

TEST(SessionKey, OnePairOfSurroundingQuotesGoes) {
    struct Case {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"\"AQIC5wM2\"", "AQIC5wM2"},
        {"AQIC5wM2", "AQIC5wM2"},
        {"\"AQIC", "\"AQIC"},
        {"AQIC\"", "AQIC\""},
        {"\"\"x\"\"", "\"x\""},
        {"\"", ""},
        {"\"\"", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fennic::idm::removeQuotesFromSessionKey(c.key), c.expected) << c.key;
        HttpResponseImpl response(200, {}, "", {}, c.key, "", "");
        EXPECT_EQ(response.getSessionKey(), c.expected) << c.key;
    }
}

TEST(HttpResponseImpl, KeepsWhatItWasGiven) {
    HttpResponseImpl response(302, {{"Location", "https://idp/x"}}, "body", {"raw\tcookie"}, "key",
                              "idp.example.com", "https://app/start");
    HttpResponseImpl copy = response;
    for (HttpResponseImpl* r : {&response, &copy}) {
        EXPECT_EQ(r->getHttpResponseCode(), 302);
        ASSERT_EQ(r->getHeaders().size(), 1u);
        EXPECT_EQ(r->getHeaders()[0].second, "https://idp/x");
        EXPECT_EQ(r->getBody(), "body");
        EXPECT_EQ(r->getCookies(), std::vector<std::string>{"raw\tcookie"});
        EXPECT_EQ(r->getSessionKey(), "key");
        EXPECT_EQ(r->getIdpServer(), "idp.example.com");
        EXPECT_EQ(r->getRequestUrl(), "https://app/start");
    }
}

} // namespace
