// Writes the host program folder WinOverlap finds for this program, as
// UTF-8, to the file argv[1]; run from folders of any length.
#include <fstream>
#include <string>

#include "WinOverlapImpl.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::wstring folder = winoverlap::WinOverlapImpl::hostProgramFolder();
    std::string text;
    for (wchar_t c : folder)
        text += c < 0x80 ? char(c) : '?';
    std::ofstream(argv[1]) << text;
    return 0;
}
