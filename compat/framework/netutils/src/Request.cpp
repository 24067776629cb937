// Requests, proxies, the edge policies and the factory of the network
// utilities.
#include <fennic/http/EdgePolicy.h>
#include <fennic/http/HttpClientListener.h>
#include <fennic/http/MultiHttpClient.h>
#include <fennic/http/Proxy.h>
#include <fennic/http/Request.h>
#include <fennic/netutils/NetUtilsFactory.h>

#include "CurlMultiHttpClient.h"

namespace fennic::http {

const std::shared_ptr<common::Policy> EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY =
    std::make_shared<common::Policy>("USE_EDGE_IF_REQUIRED_POLICY");
const std::shared_ptr<common::Policy> EdgePolicy::NEVER_USE_EDGE_POLICY =
    std::make_shared<common::Policy>("NEVER_USE_EDGE_POLICY");

HttpClientListener::~HttpClientListener() = default;
MultiHttpClient::~MultiHttpClient() = default;

Request::Request(std::string url)
    : url_(std::move(url)), options_(std::make_shared<HttpRequestOptions>()) {}

void Proxy::setProxyServer(std::string server, ProxyType::Type type) {
    server_ = std::move(server);
    type_ = type;
}

void Proxy::addBypassAddress(std::string address) {
    size_t start = 0;
    while (start <= address.size()) {
        size_t end = address.find_first_of(";,", start);
        if (end == std::string::npos)
            end = address.size();
        std::string piece = address.substr(start, end - start);
        const size_t first = piece.find_first_not_of(" \t");
        const size_t last = piece.find_last_not_of(" \t");
        if (first != std::string::npos)
            bypass_.push_back(piece.substr(first, last - first + 1));
        start = end + 1;
    }
}

} // namespace fennic::http

namespace fennic::netutils {

std::shared_ptr<http::MultiHttpClient> NetUtilsFactory::createMultiHttpClient() {
    return std::make_shared<http::CurlMultiHttpClient>();
}

} // namespace fennic::netutils
