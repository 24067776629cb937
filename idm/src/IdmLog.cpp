// The identity library's one logger.
#include "IdmLog.h"

namespace fennic {
namespace idm {

FennicLogger* idmLogger() {
    static FennicLogger* const logger = FennicLogger_getLogger("fennic.idm");
    return logger;
}

} // namespace idm
} // namespace fennic
