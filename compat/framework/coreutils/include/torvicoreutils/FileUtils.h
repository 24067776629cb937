// The core utilities' file operations: the framework's configuration folder,
// existence checks, removal and opening streams.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <fstream>
#include <ios>
#include <string>

namespace TorviCoreUtils {

// The framework's configuration folder, "<machine root>/fennic/config",
// made when missing.
TORVICOREUTILS_API std::string getConfigDirectory();
// The separator between a folder and a name in a path.
TORVICOREUTILS_API const std::string& FileSeparator();
TORVICOREUTILS_API bool fileExists(const std::string& path);
// True when the file was removed.
TORVICOREUTILS_API bool removeFile(const std::string& path);

class TORVICOREUTILS_API FstreamUtils {
public:
    // Opens `stream` on `path` with `mode`; the stream's state tells success.
    static void open(std::ofstream& stream, const std::string& path, std::ios::openmode mode);
    static void open(std::ifstream& stream, const std::string& path, std::ios::openmode mode);
};

} // namespace TorviCoreUtils
