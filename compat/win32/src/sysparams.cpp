// The session's system parameters (SystemParametersInfoW): a small file of
// the runtime folder, read and rewritten under an exclusive lock so that
// the session's processes see one set of values.
#include <windows.h>

#include <win32/control.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The four switches, in the file's order.
enum SessionParameter { MinAnimate, MenuAnimation, TooltipAnimation, TooltipFade, ParameterCount };

struct SessionParameters {
    int values[ParameterCount] = {1, 1, 1, 1};
};

std::string sessionParametersPath() {
    const std::string folder = CompatWin32_RuntimeDirectory();
    return folder.empty() ? std::string() : folder + "/system_parameters";
}

// Runs `change` on the session's values with the file locked and writes them
// back when it answers true. False when the file cannot be used.
template <typename Change>
bool withSessionParameters(Change change) {
    const std::string path = sessionParametersPath();
    if (path.empty())
        return false;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = flock(fd, LOCK_EX) == 0;
    SessionParameters parameters;
    if (ok) {
        char text[64] = {};
        const ssize_t got = pread(fd, text, sizeof text - 1, 0);
        int read[ParameterCount];
        if (got > 0 && std::sscanf(text, "%d %d %d %d", &read[0], &read[1], &read[2], &read[3]) ==
                           ParameterCount)
            for (int k = 0; k < ParameterCount; ++k)
                parameters.values[k] = read[k];
        if (change(parameters)) {
            char out[64];
            const int length = std::snprintf(out, sizeof out, "%d %d %d %d\n", parameters.values[0],
                                             parameters.values[1], parameters.values[2],
                                             parameters.values[3]);
            ok = ftruncate(fd, 0) == 0 && pwrite(fd, out, size_t(length), 0) == length;
        }
    }
    close(fd);
    return ok;
}

bool readParameter(SessionParameter which, int* value) {
    return withSessionParameters([&](SessionParameters& parameters) {
        *value = parameters.values[which];
        return false;
    });
}

bool writeParameter(SessionParameter which, int value) {
    return withSessionParameters([&](SessionParameters& parameters) {
        parameters.values[which] = value;
        return true;
    });
}

BOOL parameterResult(bool ok) {
    if (!ok)
        SetLastError(ERROR_ACCESS_DENIED);
    return ok ? TRUE : FALSE;
}

} // namespace

BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT) {
    SessionParameter which;
    bool get;
    switch (uiAction) {
    case SPI_GETANIMATION:
    case SPI_SETANIMATION: {
        auto* info = static_cast<ANIMATIONINFO*>(pvParam);
        if (!info || uiParam != sizeof(ANIMATIONINFO) || info->cbSize != sizeof(ANIMATIONINFO)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (uiAction == SPI_GETANIMATION)
            return parameterResult(readParameter(MinAnimate, &info->iMinAnimate));
        return parameterResult(writeParameter(MinAnimate, info->iMinAnimate ? 1 : 0));
    }
    case SPI_GETMENUANIMATION: which = MenuAnimation; get = true; break;
    case SPI_SETMENUANIMATION: which = MenuAnimation; get = false; break;
    case SPI_GETTOOLTIPANIMATION: which = TooltipAnimation; get = true; break;
    case SPI_SETTOOLTIPANIMATION: which = TooltipAnimation; get = false; break;
    case SPI_GETTOOLTIPFADE: which = TooltipFade; get = true; break;
    case SPI_SETTOOLTIPFADE: which = TooltipFade; get = false; break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!get)
        return parameterResult(writeParameter(which, pvParam ? 1 : 0));
    if (!pvParam) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int value = 0;
    const bool ok = readParameter(which, &value);
    if (ok)
        *static_cast<BOOL*>(pvParam) = value ? TRUE : FALSE;
    return parameterResult(ok);
}
