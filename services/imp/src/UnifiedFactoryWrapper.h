// FennicUnified::UnifiedFactoryWrapper and the adapter's implementation of it:
// the services a presence object reaches through the factory it was made with.
#pragma once

#include <memory>

namespace FennicUnified {

class ConfigService;
class UnifiedFactory;

class UnifiedFactoryWrapper {
public:
    virtual ~UnifiedFactoryWrapper() = default;
    virtual std::shared_ptr<ConfigService> getConfigService() = 0;
    virtual std::shared_ptr<UnifiedFactory> getUnifiedFactory() = 0;
};

class UnifiedFactoryWrapperImplOstwick : public UnifiedFactoryWrapper {
public:
    explicit UnifiedFactoryWrapperImplOstwick(std::shared_ptr<UnifiedFactory> factory);
    // The configuration service of the factory's typed lookup, or empty.
    std::shared_ptr<ConfigService> getConfigService() override;
    std::shared_ptr<UnifiedFactory> getUnifiedFactory() override;

private:
    std::shared_ptr<UnifiedFactory> factory_;
};

} // namespace FennicUnified
