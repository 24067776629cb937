// fennic::netutils::NetUtilsFactory: makes the network utilities' clients.
#pragma once

#include <fennic/http/MultiHttpClient.h>

#include <memory>

namespace fennic::netutils {

class NetUtilsFactory {
public:
    // A new client with its own thread, pipelining on and the edge policy
    // USE_EDGE_IF_REQUIRED_POLICY; the thread ends with the client.
    std::shared_ptr<http::MultiHttpClient> createMultiHttpClient();
};

} // namespace fennic::netutils
