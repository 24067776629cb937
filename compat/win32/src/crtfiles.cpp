// The C run time's file calls: fopen_s, _wfopen_s, _wremove and _wmkdir.
#include <windows.h>
#include <win32/crtfiles.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/files.h"
#include "internal/text.h"

namespace win32 {
namespace {

// A C run-time mode: the stdio mode it stands for and whether it is text
// mode ("t", or neither "t" nor "b", the run time's default); false when
// the mode is unknown.
bool crtStdioMode(const std::wstring& mode, std::string& result, bool& text) {
    if (mode.empty() || (mode[0] != L'r' && mode[0] != L'w' && mode[0] != L'a'))
        return false;
    result = static_cast<char>(mode[0]);
    bool plus = false, binary = false;
    text = false;
    for (size_t i = 1; i < mode.size(); ++i) {
        switch (mode[i]) {
        case L'+':
            if (plus)
                return false;
            plus = true;
            break;
        case L'b':
            binary = true;
            break;
        case L't':
            text = true;
            break;
        default:
            return false;
        }
    }
    if (binary && text)
        return false;
    text = !binary;
    if (plus)
        result += '+';
    return true;
}

// Text mode: a stream over the file's descriptor that writes each line
// feed as a carriage return and line feed and reads a carriage return
// followed by a line feed back as the line feed alone; every other byte
// passes unchanged. The stream itself is unbuffered (the file's bytes are
// buffered here instead), so fflush reaches the file and ftell answers the
// position in the file's bytes, as the run time's text mode does.
struct TextModeFile {
    int fd;
    char buffer[4096];
    size_t at = 0, end = 0; // the unread bytes of `buffer`
};

// The next byte of the file, or -1 at its end or on an error.
int textNextByte(TextModeFile& f, bool consume) {
    if (f.at == f.end) {
        ssize_t n;
        do
            n = ::read(f.fd, f.buffer, sizeof f.buffer);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return -1;
        f.at = 0;
        f.end = static_cast<size_t>(n);
    }
    const unsigned char c = static_cast<unsigned char>(f.buffer[f.at]);
    if (consume)
        ++f.at;
    return c;
}

ssize_t textModeRead(void* cookie, char* out, size_t size) {
    auto& f = *static_cast<TextModeFile*>(cookie);
    size_t n = 0;
    // Stops when the buffered bytes are used up, so that a read never waits
    // for more than it needs.
    while (n < size && (n == 0 || f.at < f.end)) {
        errno = 0;
        int c = textNextByte(f, true);
        if (c < 0) {
            if (n == 0 && errno != 0)
                return -1;
            break;
        }
        if (c == '\r' && textNextByte(f, false) == '\n') {
            ++f.at;
            c = '\n';
        }
        out[n++] = static_cast<char>(c);
    }
    return static_cast<ssize_t>(n);
}

bool textWriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t textModeWrite(void* cookie, const char* data, size_t size) {
    auto& f = *static_cast<TextModeFile*>(cookie);
    if (f.at != f.end) {
        // Writing after reading: the file position is where the reader is.
        if (::lseek(f.fd, -static_cast<off_t>(f.end - f.at), SEEK_CUR) < 0)
            return 0;
        f.at = f.end = 0;
    }
    std::string translated;
    translated.reserve(size + size / 16 + 1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            translated += '\r';
        translated += data[i];
    }
    return textWriteAll(f.fd, translated.data(), translated.size())
               ? static_cast<ssize_t>(size)
               : 0;
}

int textModeSeek(void* cookie, off64_t* offset, int whence) {
    auto& f = *static_cast<TextModeFile*>(cookie);
    off64_t to = *offset;
    if (whence == SEEK_CUR)
        to -= static_cast<off64_t>(f.end - f.at); // bytes read ahead
    const off64_t now = ::lseek64(f.fd, to, whence);
    if (now < 0)
        return -1;
    f.at = f.end = 0;
    *offset = now;
    return 0;
}

int textModeClose(void* cookie) {
    auto* f = static_cast<TextModeFile*>(cookie);
    const int result = ::close(f->fd);
    delete f;
    return result;
}

// Opens `path` in text mode with the stdio mode `stdio`.
errno_t crtOpenTextStream(FILE** file, const std::string& path, const std::string& stdio) {
    int flags = stdio.find('+') != std::string::npos ? O_RDWR
                : stdio[0] == 'r'                    ? O_RDONLY
                                                     : O_WRONLY;
    if (stdio[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    else if (stdio[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0)
        return errno != 0 ? errno : EINVAL;
    auto* cookie = new TextModeFile{fd};
    FILE* stream = fopencookie(cookie, stdio.c_str(),
                               {textModeRead, textModeWrite, textModeSeek, textModeClose});
    if (!stream) {
        const int error = errno;
        ::close(fd);
        delete cookie;
        return error != 0 ? error : ENOMEM;
    }
    setvbuf(stream, nullptr, _IONBF, 0);
    *file = stream;
    return 0;
}

errno_t crtOpenStream(FILE** file, const std::string& path, const std::wstring& mode) {
    *file = nullptr;
    std::string stdio;
    bool text = false;
    if (!crtStdioMode(mode, stdio, text))
        return EINVAL;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return EACCES; // a folder does not open as a file
    if (text)
        return crtOpenTextStream(file, path, stdio);
    FILE* stream = std::fopen(path.c_str(), stdio.c_str());
    if (!stream)
        return errno != 0 ? errno : EINVAL;
    *file = stream;
    return 0;
}

} // namespace
} // namespace win32

using namespace win32;

errno_t fopen_s(FILE** file, const char* fileName, const char* mode) {
    if (!file)
        return EINVAL;
    *file = nullptr;
    if (!fileName || !mode)
        return EINVAL;
    // Narrow names are in the ANSI code page, as on Windows.
    return crtOpenStream(file, nativePath(ansiToWide(fileName).c_str()), ansiToWide(mode));
}

errno_t _wfopen_s(FILE** file, const wchar_t* fileName, const wchar_t* mode) {
    if (!file)
        return EINVAL;
    *file = nullptr;
    if (!fileName || !mode)
        return EINVAL;
    return crtOpenStream(file, nativePath(fileName), mode);
}

int _wremove(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const std::string native = nativePath(path);
    struct stat st;
    if ((lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || deniesDelete(native)) {
        errno = EACCES; // a folder, or a file whose handles do not share deletion
        return -1;
    }
    return unlink(native.c_str()) == 0 ? 0 : -1;
}

int _wmkdir(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return mkdir(nativePath(path).c_str(), 0700) == 0 ? 0 : -1;
}
