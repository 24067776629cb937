// A private Kerberos realm for the identity library's token tests: started before the first
// case of a program that links this file, with a user and a web service.
#pragma once

#include <kdctest/TestKdc.h>

#include <string>

namespace idm_test {

struct Realm {
    kdctest::TestKdc kdc;
    std::string keytab;          // of the web service kServiceHost
    std::string localhostKeytab; // of the web service on "localhost"
};

// The program's realm "OSTWICK.TEST" (domain kDomain).
Realm& realm();

constexpr const char* kDomain = "ostwick.test";
constexpr const char* kServiceHost = "www.ostwick.test";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "alice-secret";
// A user whose name and password are not ASCII.
constexpr const char* kWideUser = "j\xc3\xbcrgen";
constexpr const char* kWidePassword = "p\xc3\xa4ssw\xc3\xb6rd";

// The bytes of a Base64 text; "" when it is not Base64.
std::string decodeBase64(const std::string& text);

} // namespace idm_test
