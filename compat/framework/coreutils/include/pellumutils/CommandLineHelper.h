// The client utilities' keeper of the program's command line.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace pellumutils {

class TORVICOREUTILS_API CommandLineHelper {
public:
    // Keeps the command line for the framework's components. With `replace`
    // true it takes the place of a line submitted earlier; with false an
    // earlier line stays.
    static void submitCommandLine(std::wstring& line, bool replace);
    // The line submitted; empty when none was.
    static std::wstring getCommandLine();
};

} // namespace pellumutils
