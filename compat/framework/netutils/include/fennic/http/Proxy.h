// fennic::http::Proxy: an explicit proxy server for one request, with the
// addresses that bypass it.
#pragma once

#include <string>
#include <vector>

namespace fennic::http {

struct ProxyType {
    enum Type { HTTP = 0 };
};

class Proxy {
public:
    Proxy() = default;
    // "host:port" (a scheme prefix is allowed).
    void setProxyServer(std::string server, ProxyType::Type type);
    // A host name or address reached without the proxy; several may be
    // given, one per call or separated by ';' or ','.
    void addBypassAddress(std::string address);

    const std::string& getProxyServer() const { return server_; }
    ProxyType::Type getProxyType() const { return type_; }
    const std::vector<std::string>& getBypassAddresses() const { return bypass_; }

private:
    std::string server_;
    ProxyType::Type type_ = ProxyType::HTTP;
    std::vector<std::string> bypass_;
};

} // namespace fennic::http
