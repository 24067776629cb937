// A service plug-in for the services tests: registers a feature set under the
// id 4242 with the factory it is handed.
#include <FennicUnified/UnifiedFactory.h>

namespace {
class Marker : public FennicUnified::FeatureSet {};
} // namespace

extern "C" void InjectTestService(std::shared_ptr<FennicUnified::UnifiedFactory> factory) {
    factory->registerFeatureSet(4242u, std::make_shared<Marker>());
}
