// The core utilities' file operations over the simulated machine's folders.
#include <pellumutils/FileUtils.h>
#include <torvicoreutils/FileUtils.h>

#include <win32/control.h>
#include <win32/profiles.h>

#include <filesystem>
#include <system_error>

namespace TorviCoreUtils {

std::string getConfigDirectory() {
    std::filesystem::path folder =
        std::filesystem::path(CompatWin32_MachineRoot()) / "fennic" / "config";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder.string();
}

const std::string& FileSeparator() {
    static const std::string separator = "/";
    return separator;
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

bool removeFile(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::remove(path, ignored);
}

void FstreamUtils::open(std::ofstream& stream, const std::string& path, std::ios::openmode mode) {
    stream.open(path, mode | std::ios::out);
}

void FstreamUtils::open(std::ifstream& stream, const std::string& path, std::ios::openmode mode) {
    stream.open(path, mode | std::ios::in);
}

} // namespace TorviCoreUtils

namespace pellumutils {

std::string FileUtils::getUserRoamingDir() {
    std::filesystem::path folder = compat::win32::userRoamingFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder.string() + "/";
}

} // namespace pellumutils
