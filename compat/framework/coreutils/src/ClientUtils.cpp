// The client utilities' start-up helpers: logging set-up, the command line,
// the program's folder and the local file store's conversion.
#include <pellumutils/CommandLineHelper.h>
#include <pellumutils/EnvironmentUtils.h>
#include <pellumutils/LegacyLocalFileStoreConverter.h>
#include <pellumutils/Logger.h>

#include <FennicLogControl.h>

#include <windows.h>

#include <mutex>
#include <vector>

namespace pellumutils {

namespace {

struct SubmittedLine {
    std::mutex lock;
    bool submitted = false;
    std::wstring line;
};

SubmittedLine& submittedLine() {
    static SubmittedLine* line = new SubmittedLine; // used until the process ends
    return *line;
}

} // namespace

void Logger::Init() {
    fenniclogger::reconfigure();
}

void CommandLineHelper::submitCommandLine(std::wstring& line, bool replace) {
    SubmittedLine& kept = submittedLine();
    std::lock_guard lock(kept.lock);
    if (kept.submitted && !replace)
        return;
    kept.line = line;
    kept.submitted = true;
}

std::wstring CommandLineHelper::getCommandLine() {
    SubmittedLine& kept = submittedLine();
    std::lock_guard lock(kept.lock);
    return kept.line;
}

std::wstring EnvironmentUtils::getLocationOfExecutable() {
    std::vector<WCHAR> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return std::wstring();
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            size_t separator = path.find_last_of(L"\\/");
            if (separator == std::wstring::npos)
                return std::wstring();
            return path.substr(0, separator == 0 ? 1 : separator);
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool LegacyLocalFileStoreConverter::convertLegacyLocalFileStore() {
    return true;
}

} // namespace pellumutils
