// The client utilities' start-up helpers: logging set-up, the command line,
// the program's folder and the local file store's conversion.
#include <pellumutils/CommandLineHelper.h>
#include <pellumutils/EnvironmentUtils.h>
#include <pellumutils/LegacyLocalFileStoreConverter.h>
#include <pellumutils/Logger.h>
#include <pellumutils/SystemUtils.h>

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

// The full path of a module; empty when unknown.
static std::wstring modulePath(HMODULE module) {
    std::vector<WCHAR> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(module, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return std::wstring();
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring EnvironmentUtils::getLocationOfExecutable() {
    std::wstring path = modulePath(nullptr);
    size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos)
        return std::wstring();
    return path.substr(0, separator == 0 ? 1 : separator);
}

std::wstring SystemUtils::GetDLLName(HMODULE module) {
    std::wstring path = modulePath(module);
    size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

bool LegacyLocalFileStoreConverter::convertLegacyLocalFileStore() {
    return true;
}

} // namespace pellumutils
