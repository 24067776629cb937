// Fuzzes the command-line hand-off as the window receives it from a second
// start of the program: any bytes as the copy data's UTF-16 text, with the
// window's tag. The text is read only within the bytes given, the contact
// list taken from it holds no '>' (each contact ends at one), and the
// requests waiting for the user interface thread (which never runs them
// here) stay within their bound.
#include "CommandLineWindow.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the bytes given (rounded up to whole units), so a
    // read past them is caught.
    std::vector<char16_t> units((size + 1) / sizeof(char16_t));
    if (size)
        std::memcpy(units.data(), data, size);
    COPYDATASTRUCT copy{kCommandLineTag, DWORD(size), units.empty() ? nullptr : units.data()};
    if (commandLineWindowProc(nullptr, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)) != 0)
        std::abort();
    if (waitingCommandLineRequests() > kMaxWaitingCommandLineRequests)
        std::abort();

    // The same text as wide characters, through the parsing steps.
    std::wstring text;
    for (size_t i = 0; i < size / sizeof(char16_t) && units[i] != u'\0'; ++i)
        text.push_back(wchar_t(units[i]));
    const std::wstring switchName = findCommandSwitch(text);
    const std::wstring list = extractContactList(text, switchName);
    if (list.find(L'>') != std::wstring::npos || (switchName.empty() && !list.empty()))
        std::abort();
    return 0;
}
