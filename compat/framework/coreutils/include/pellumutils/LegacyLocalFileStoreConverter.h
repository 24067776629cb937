// Conversion of the framework's local file store from its legacy layout.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

namespace pellumutils {

class TORVICOREUTILS_API LegacyLocalFileStoreConverter {
public:
    // Brings a local file store of the legacy layout to the current one.
    // This framework has only ever kept the current layout, so there is
    // nothing to convert: true.
    static bool convertLegacyLocalFileStore();
};

} // namespace pellumutils
