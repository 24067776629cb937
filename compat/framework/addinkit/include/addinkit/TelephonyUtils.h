// The plugin utilities' telephony helpers: how the framework's settings
// shape the calls plugins start.
#pragma once

#include <addinkit/QwilLocalizationHelper.h>

namespace FennicUnified {
class ServiceFactory;
}

namespace addinkit {

class ADDINKIT_API TelephonyUtils {
public:
    // The configuration key that holds the choice.
    static const wchar_t* const kStartCallWithVideoKey; // "StartCallWithVideo"
    // True when calls are to start with video: the configuration value
    // kStartCallWithVideoKey read as a boolean ("true", "1", "yes", in any
    // letter case). False without a factory, a configuration service or a
    // value.
    static bool getStartCallWithVideo(FennicUnified::ServiceFactory* factory);
};

} // namespace addinkit
