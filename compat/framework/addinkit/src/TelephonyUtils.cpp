// Telephony helpers: the framework's video setting for new calls.
#include <addinkit/TelephonyUtils.h>

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <pellumutils/StringUtils.h>

namespace addinkit {

const wchar_t* const TelephonyUtils::kStartCallWithVideoKey = L"StartCallWithVideo";

bool TelephonyUtils::getStartCallWithVideo(FennicUnified::ServiceFactory* factory) {
    if (!factory)
        return false;
    auto config = factory->getServiceByType<FennicUnified::ConfigService>();
    if (!config)
        return false;
    auto value = config->getConfigValue(kStartCallWithVideoKey);
    if (!value || !value->isSet())
        return false;
    return pellumutils::toBool(pellumutils::toLowercase(value->getValueText()), false);
}

} // namespace addinkit
