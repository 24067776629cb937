// A program with a wWinMain: writes the command line it is given, UTF-8, to
// the file $ENTRY_ECHO_FILE and ends with 7.
#include <windows.h>

#include <cstdlib>
#include <fstream>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show) {
    std::ofstream file(std::getenv("ENTRY_ECHO_FILE"), std::ios::binary);
    int length = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, nullptr, 0, nullptr, nullptr);
    std::string text(length > 0 ? length - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, text.data(), length, nullptr, nullptr);
    file << text;
    bool sane = instance == GetModuleHandleW(nullptr) && !previous && show == SW_SHOWDEFAULT;
    return sane ? 7 : 1;
}
