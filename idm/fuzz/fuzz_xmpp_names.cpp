// Fuzzes the XMPP alternative-name parser: the input as a DER certificate,
// parsed and matched against a domain, and the input as names matched as
// text (the first line is the domain, then one name of each kind per line).
#include <fennic/idm/XmppAltNameParser.h>

#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using fennic::idm::XmppAltNameParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (certificate) {
        XmppAltNameParser::Result result = XmppAltNameParser::INTERNAL_ERROR;
        XmppAltNameParser parser = XmppAltNameParser::parse(certificate, result);
        if (result != XmppAltNameParser::SUCCESS &&
            result != XmppAltNameParser::NO_IDENTITY_INFO_IN_CERT)
            std::abort();
        const XmppAltNameParser::Result match = parser.verify("chat.example");
        if (match != XmppAltNameParser::SUCCESS && match != XmppAltNameParser::NO_MATCH_FOUND)
            std::abort();
        X509_free(certificate);
    }

    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back().push_back(static_cast<char>(data[i]));
    }
    const std::string domain = lines[0];
    std::vector<std::string> kinds[3];
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        kinds[i % 3].push_back(lines[i]);
    XmppAltNameParser parser(kinds[0], kinds[1], kinds[2], lines.size() > 1 ? lines.back() : "");
    const XmppAltNameParser::Result match = parser.verify(domain);
    // A name or domain with a zero inside matches nothing.
    if (match == XmppAltNameParser::SUCCESS && domain.find('\0') != std::string::npos)
        std::abort();
    return 0;
}
