// FennicUnified::UnifiedService and FennicUnified::UnifiedCallback: the bases of
// the framework's services and of the callbacks they report to.
#pragma once

#include <string>

namespace FennicUnified {

class UnifiedService {
public:
    virtual ~UnifiedService();
    virtual std::string getServiceName() const = 0;
};

class UnifiedCallback {
public:
    virtual ~UnifiedCallback();
    // "UnifiedCallback"; derived callbacks answer their own interface name.
    virtual std::string getInterfaceName();
};

} // namespace FennicUnified
