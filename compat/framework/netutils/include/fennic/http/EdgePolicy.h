// fennic::http::EdgePolicy: whether a client may reach servers through the
// framework's edge relay. This build reaches every server directly; a client
// keeps the policy it was given and reports it.
#pragma once

#include <fennic/common/Policy.h>

#include <memory>

namespace fennic::http {

struct EdgePolicy {
    static const std::shared_ptr<common::Policy> USE_EDGE_IF_REQUIRED_POLICY;
    static const std::shared_ptr<common::Policy> NEVER_USE_EDGE_POLICY;
};

} // namespace fennic::http
