// The agent's logging settings from outside: the registry value
// "LoggingLevel" and the redirect file "%TEMP%\harnetlog.loc". The first
// byte gives how many of the next bytes are the value (as many as there
// are, when fewer); the rest is the file. Both are decoded from their bytes
// and read as the agent reads them, from the registry and the disk of a
// private machine.
//
// Whatever the bytes, nothing may fault, and: the level is one of log4cxx's
// eight, the one whose name the value spells in any case, else TRACE, and
// the agent reads the same one (TRACE for a value too long for its
// buffer); the log's path is the redirect file's first line as a folder,
// without blanks around it, cut at a NUL, followed by
// "Virtualisation\dovrel_settings.log", and the agent reads the same path.
#include "AgentProgram.h"
#include "FuzzCheck.h"
#include "TextMode.h"

#include <windows.h>
#include <win32_testing.h>

#include <log4cxx/level.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char kSuffix[] = "Virtualisation\\dovrel_settings.log";

bool sameLetters(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 'a' + 'A') : a[i];
        if (x != b[i])
            return false;
    }
    return i == a.size() && !b[i];
}

void checkLevel(const std::string& value, HKEY key) {
    // In a buffer of its own size, so a read past it faults.
    const std::vector<char> bytes(value.begin(), value.end());
    const log4cxx::LevelPtr level =
        loggingLevelFrom(bytes.empty() ? "" : bytes.data(), DWORD(bytes.size()));
    const std::string text = value.substr(0, value.find('\0'));
    const log4cxx::LevelPtr levels[] = {
        log4cxx::Level::getOff(),  log4cxx::Level::getFatal(), log4cxx::Level::getError(),
        log4cxx::Level::getWarn(), log4cxx::Level::getInfo(),  log4cxx::Level::getDebug(),
        log4cxx::Level::getTrace(), log4cxx::Level::getAll()};
    const char* names[] = {"OFF", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "ALL"};
    log4cxx::LevelPtr expected = log4cxx::Level::getTrace();
    for (size_t k = 0; k < 8; ++k) {
        if (sameLetters(text, names[k]))
            expected = levels[k];
    }
    check(level == expected);

    check(RegSetValueExA(key, "LoggingLevel", 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(value.data()), DWORD(value.size())) ==
          ERROR_SUCCESS);
    check(readLoggingLevel() == (value.size() <= 64 ? level : log4cxx::Level::getTrace()));
}

void checkRedirect(const std::string& bytes, const std::string& file) {
    const std::string text = textModeText(bytes);
    const std::string path = logPathFromRedirect(text);
    const std::string suffix = kSuffix;
    check(path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(),
                                                       suffix) == 0);
    std::string folder = path.substr(0, path.size() - suffix.size());
    check(folder.find_first_of(std::string("\n\0", 2)) == std::string::npos);
    if (!folder.empty()) {
        check(folder.back() == '\\' || folder.back() == '/');
        const std::string line = text.substr(0, text.find_first_of(std::string("\n\0", 2)));
        // The line's own separator, or one added after it.
        if (line.find(folder) == std::string::npos)
            folder.pop_back();
        check(!folder.empty() && line.find(folder) != std::string::npos);
        check(folder.front() != ' ' && folder.front() != '\t');
        const char last = folder.back();
        check(last != ' ' && last != '\t' && last != '\r');
    }

    FILE* out = std::fopen(file.c_str(), "wb");
    check(out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
    check(std::fclose(out) == 0);
    check(agentLogFilePath() == path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = [] {
        const std::string temp = win32testing::machineRoot() + "/temp";
        std::filesystem::create_directories(temp);
        check(setenv("TEMP", temp.c_str(), 1) == 0);
        return temp + "/harnetlog.loc";
    }();
    static const HKEY key = [] {
        HKEY made = nullptr;
        check(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Korvane Systems, Inc.\\Virtualisation", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                              nullptr) == ERROR_SUCCESS);
        return made;
    }();
    if (size < 1)
        return 0;
    const size_t valueSize = std::min<size_t>(data[0], size - 1);
    const std::string value(reinterpret_cast<const char*>(data + 1), valueSize);
    const std::string redirect(reinterpret_cast<const char*>(data + 1 + valueSize),
                               size - 1 - valueSize);
    checkLevel(value, key);
    checkRedirect(redirect, file);
    return 0;
}
