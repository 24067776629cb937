// Identities of XMPP server certificates and their match against a domain.
#include "IdmTestSupport.h"

#include <FennicLogControl.h>
#include <fennic/idm/XmppAltNameParser.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace fennic::idm;
using httptest::CertificateRequest;
using idm_test::pki;

namespace {

const char* const kSrv = "1.3.6.1.5.5.7.8.7";
const char* const kXmpp = "1.3.6.1.5.5.7.8.5";

httptest::Credential issue(const std::string& commonName, std::vector<std::string> dnsNames,
                           std::vector<std::pair<std::string, std::string>> otherNames) {
    CertificateRequest request;
    request.commonName = commonName;
    request.dnsNames = std::move(dnsNames);
    request.otherNames = std::move(otherNames);
    return pki().issue(request);
}

TEST(XmppAltNameParser, ParseKeepsEveryKindInCertificateOrder) {
    const auto credential = issue("chat.example", {"a.example", "b.example"},
                                  {{kXmpp, "x1.example"},
                                   {kSrv, "_xmpp-server.s.example"},
                                   {"1.2.3.4", "other"},
                                   {kXmpp, "x2.example"}});
    XmppAltNameParser::Result result = XmppAltNameParser::INTERNAL_ERROR;
    fenniclogger::FennicLogCapture capture;
    const XmppAltNameParser parser = XmppAltNameParser::parse(credential.certificate.get(), result);
    EXPECT_EQ(result, XmppAltNameParser::SUCCESS);
    EXPECT_EQ(parser.getDnsNames(), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(parser.getXmppAddresses(), (std::vector<std::string>{"x1.example", "x2.example"}));
    EXPECT_EQ(parser.getSrvNames(), (std::vector<std::string>{"_xmpp-server.s.example"}));
    EXPECT_EQ(parser.getCommonName(), "chat.example");
    EXPECT_TRUE(capture.contains("number of Subject Alt Name fields : 6"));
    EXPECT_TRUE(capture.contains("ignoring OID : 1.2.3.4 value : other"));
}

TEST(XmppAltNameParser, ParseWithoutIdentities) {
    XmppAltNameParser::Result result = XmppAltNameParser::SUCCESS;
    fenniclogger::FennicLogCapture capture;
    XmppAltNameParser::parse(nullptr, result);
    EXPECT_EQ(result, XmppAltNameParser::INVALID_ARGUMENT);
    EXPECT_TRUE(capture.contains("invalid argument, cert is NULL"));

    const auto bare = issue("", {}, {});
    XmppAltNameParser::parse(bare.certificate.get(), result);
    EXPECT_EQ(result, XmppAltNameParser::NO_IDENTITY_INFO_IN_CERT);
    EXPECT_TRUE(capture.contains("SubjectAltName extension not found"));
    EXPECT_TRUE(capture.contains("No Identity information available"));
}

struct MatchCase {
    const char* name;
    XmppAltNameParser parser;
    std::string domain;
    XmppAltNameParser::Result expected;
    const char* logged;
};

XmppAltNameParser names(std::vector<std::string> dns, std::vector<std::string> srv,
                        std::vector<std::string> xmpp, std::string commonName) {
    return XmppAltNameParser(dns, srv, xmpp, commonName);
}

TEST(XmppAltNameParser, MatchTable) {
    const MatchCase cases[] = {
        {"XMPP address first", names({"example.com"}, {}, {"example.com"}, "example.com"),
         "example.com", XmppAltNameParser::SUCCESS, "Match found in _xmppAddrs index: 0"},
        {"XMPP address, other case", names({}, {}, {"x.example", "EXAMPLE.com"}, ""), "example.COM",
         XmppAltNameParser::SUCCESS, "Match found in _xmppAddrs index: 1"},
        {"SRV name", names({}, {"_xmpp-server.example.com"}, {}, ""), "example.com",
         XmppAltNameParser::SUCCESS, "Match found in _srvNames index: 0"},
        {"SRV name of another service", names({}, {"_xmpp-client.example.com"}, {}, ""),
         "example.com", XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"DNS name", names({"a.example", "example.com"}, {}, {}, ""), "example.com",
         XmppAltNameParser::SUCCESS, "Match found in dnsNames index: 1"},
        {"DNS wildcard is taken literally", names({"*.b.c"}, {}, {}, ""), "a.b.c",
         XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"common name, other case", names({}, {}, {}, "Example.COM"), "example.com",
         XmppAltNameParser::SUCCESS, "Match found in _commonName"},
        {"wildcard common name", names({}, {}, {}, "*.b.c"), "a.b.c", XmppAltNameParser::SUCCESS,
         "Wild-card match found in _commonName."},
        {"wildcard common name, other case", names({}, {}, {}, "*.b.c"), "A.B.C",
         XmppAltNameParser::SUCCESS, "Wild-card match found in _commonName."},
        {"wildcard does not cover the parent", names({}, {}, {}, "*.b.c"), "b.c",
         XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"wildcard covers one label only", names({}, {}, {}, "*.b.c"), "x.a.b.c",
         XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"wildcard against a bare label", names({}, {}, {}, "*.b.c"), "c",
         XmppAltNameParser::NO_MATCH_FOUND, "wild card comparison not possible"},
        {"wildcard against a trailing dot", names({}, {}, {}, "*.b.c"), "c.",
         XmppAltNameParser::NO_MATCH_FOUND, "wild card comparison not possible"},
        {"zero inside the certificate's name",
         names({std::string("example.com\0.evil", 17)}, {}, {}, ""), "example.com",
         XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"zero inside both names", names({}, {}, {std::string("example.com\0x", 13)}, ""),
         std::string("example.com\0x", 13), XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"zero inside the domain, wildcard name", names({}, {}, {}, "*.b.c"),
         std::string("a\0.b.c", 6), XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"nothing", names({}, {}, {}, ""), "example.com", XmppAltNameParser::NO_MATCH_FOUND,
         "No Match Found"},
        {"empty domain, no common name", names({"example.com"}, {}, {}, ""), "",
         XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
        {"empty domain, empty names", names({""}, {}, {""}, ""), "",
         XmppAltNameParser::NO_MATCH_FOUND, "No Match Found"},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        XmppAltNameParser parser = c.parser;
        fenniclogger::FennicLogCapture capture;
        EXPECT_EQ(parser.verify(c.domain), c.expected);
        EXPECT_TRUE(capture.contains(c.logged));
    }
}

TEST(XmppAltNameParser, CommonNameWithAZeroInsideIsKeptWhole) {
    // A common name "example.com<NUL>.evil" must not pass for example.com.
    const auto credential = issue(std::string("example.com\0.evil", 17), {}, {});
    XmppAltNameParser::Result result = XmppAltNameParser::INTERNAL_ERROR;
    XmppAltNameParser parser = XmppAltNameParser::parse(credential.certificate.get(), result);
    EXPECT_EQ(result, XmppAltNameParser::SUCCESS);
    EXPECT_EQ(parser.getCommonName().size(), 17u);
    EXPECT_EQ(parser.verify("example.com"), XmppAltNameParser::NO_MATCH_FOUND);
}

TEST(XmppAltNameParser, ParsedCertificateMatchesItsDomain) {
    const auto credential = issue("Example.COM", {}, {});
    XmppAltNameParser::Result result = XmppAltNameParser::INTERNAL_ERROR;
    XmppAltNameParser parser = XmppAltNameParser::parse(credential.certificate.get(), result);
    EXPECT_EQ(result, XmppAltNameParser::SUCCESS);
    EXPECT_EQ(parser.verify("example.com"), XmppAltNameParser::SUCCESS);
}

TEST(XmppAltNameParser, ResultNames) {
    const struct {
        int value;
        const char* text;
    } rows[] = {{0, "SUCCESS"},        {1, "INVALID_ARGUMENT"}, {2, "NO_IDENTITY_INFO_IN_CERT"},
                {3, "NO_MATCH_FOUND"}, {4, "INTERNAL_ERROR"},   {7, "7"}};
    for (const auto& row : rows) {
        std::ostringstream out;
        out << static_cast<XmppAltNameParser::Result>(row.value);
        EXPECT_EQ(out.str(), row.text);
    }
}

} // namespace
