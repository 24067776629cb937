// Finds where the system the Windows test programs run on departs from
// Windows' documented behaviour in ways the tests can see. Prints one line
// per departure, "<name> <what the system does>", and nothing else; the
// stage passes the names to the tests in OSTWICK_SYSTEM_DEPARTURES, and the
// cases that depend on the documented behaviour skip themselves, saying why.
//
//   symlinks-not-made        CreateSymbolicLinkW reports success and makes
//                            no link
//   findclose-twice-succeeds a second FindClose of one search handle succeeds
//                            (Windows fails it with ERROR_INVALID_HANDLE)
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

std::wstring make_folder() {
    wchar_t temp[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH)
        return L"";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::wstring folder = std::wstring(temp) + L"ostwick-probe-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(attempt);
        if (CreateDirectoryW(folder.c_str(), nullptr))
            return folder;
    }
    return L"";
}

bool create_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

} // namespace

int main() {
    std::wstring folder = make_folder();
    if (folder.empty()) {
        std::fprintf(stderr, "probe: no folder for the probe\n");
        return 2;
    }
    const std::wstring target = folder + L"\\target", link = folder + L"\\link";
    if (!create_file(target)) {
        std::fprintf(stderr, "probe: cannot create a file\n");
        return 2;
    }

    // A link that the call reports made must be there. (A failure, as on
    // Windows without the privilege to make links, is no departure.)
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
        std::printf("symlinks-not-made CreateSymbolicLinkW reports success and makes no link\n");
    DeleteFileW(link.c_str());

    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE && FindClose(search) && FindClose(search))
        std::printf("findclose-twice-succeeds a second FindClose of one search handle "
                    "succeeds\n");

    DeleteFileW(target.c_str());
    RemoveDirectoryW(folder.c_str());
    return 0;
}
