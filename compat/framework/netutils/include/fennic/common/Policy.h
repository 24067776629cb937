// fennic::common::Policy: a named policy value handed to the network
// utilities' clients; policies are compared by identity.
#pragma once

#include <string>

namespace fennic::common {

class Policy {
public:
    explicit Policy(std::string name) : name_(std::move(name)) {}
    virtual ~Policy() = default;
    const std::string& getName() const { return name_; }

private:
    std::string name_;
};

} // namespace fennic::common
