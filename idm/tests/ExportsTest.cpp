// What a host sees of the shared library: the public classes link, the transport's internals do
// not.
#include <fennic/Encoding.h>
#include <fennic/idm/Cookie.h>
#include <fennic/idm/Enums.h>
#include <fennic/idm/HttpResponseImpl.h>
#include <fennic/idm/HttpUtilsImpl.h>
#include <fennic/idm/IdmUtils.h>
#include <fennic/idm/Properties.h>
#include <httptest/HttpTestServer.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace fennic::idm;

TEST(FennicIdmExports, PublicClassesWorkThroughTheSharedLibrary) {
    httptest::HttpTestServer server;
    server.get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "sid=\"quoted\"; Path=/");
        response.set_content("hello", "text/plain");
    });
    ASSERT_TRUE(server.start());

    Properties properties;
    properties.setValue(Properties::CONNECT_TIMEOUT_MS, "5000");
    HttpUtilsImpl transport;
    transport.setProperties(&properties);
    HttpUtils::Request request;
    request.url = server.url("/");
    HttpUtils::Response response;
    ASSERT_EQ(transport.execute(request, response), HttpUtilsResult::SUCCESS);
    ASSERT_NE(response.getCookie("sid"), nullptr);

    HttpResponse* handed =
        new HttpResponseImpl(response.responseCode, response.headers, response.body, {},
                             response.getCookie("sid")->getValue(), "", request.url);
    EXPECT_EQ(handed->getBody(), "hello");
    EXPECT_EQ(handed->getSessionKey(), "quoted");
    delete handed;

    const unsigned char bytes[] = {'a', 'b'};
    EXPECT_EQ(fennic::encodeBase64(bytes, 2, false), "YWI=");
    EXPECT_EQ(IdmUtils::bytesToString(bytes, 2), "6162");
    std::ostringstream text;
    text << HttpUtilsResult::SSL_HANDSHAKE_ERROR << " " << CertificateError::EXPIRED;
    EXPECT_EQ(text.str(), "7 EXPIRED");
}

TEST(FennicIdmExports, InternalsStayHidden) {
    void* library = dlopen(FENNICIDM_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "_ZN6fennic3idm10Properties5clearEv"), nullptr);
    EXPECT_NE(dlsym(library, "_ZN6fennic3idm3Idm11getInstanceEv"), nullptr);
    for (const char* hidden :
         {"_ZN6fennic3idm16curlCodeToResultEiPKc", "_ZN6fennic3idm14transferLimitsEv",
          "_ZN6fennic3idm9idmLoggerEv", "_ZN6fennic3idm12SspiProviderC1Ev",
          "_ZN6fennic3idm10utf8ToWideERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"})
        EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
    dlclose(library);
}

} // namespace
