// The per-thread last error, message texts for error numbers and the local heap.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <cstring>
#include <string>

#include "internal/text.h"

// Each thread keeps its own last error, starting at ERROR_SUCCESS, so a code set on one thread is
// never seen by GetLastError on another.
static thread_local DWORD lastError = ERROR_SUCCESS;

DWORD WINAPI GetLastError(void) {
    return lastError;
}
void WINAPI SetLastError(DWORD error) {
    lastError = error;
}

namespace {

// One row of the table that FORMAT_MESSAGE_FROM_SYSTEM reads: an error number and its text, stored
// without a line end because buildMessage appends one.
struct MessageText {
    DWORD code;
    const wchar_t* text;
};

// Phrased for this system; each ends with CR LF as system texts do.
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, L"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY,
     L"Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, L"An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, L"The data is invalid."},
    {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {ERROR_NO_MORE_FILES, L"There are no more files."},
    {ERROR_WRITE_FAULT, L"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, L"The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     L"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION, L"The process cannot access the file because another process has "
                           L"locked a portion of the file."},
    {ERROR_HANDLE_EOF, L"Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, L"The request is not supported."},
    {ERROR_FILE_EXISTS, L"The file exists."},
    {ERROR_DISK_FULL, L"There is not enough space on the disk."},
    {ERROR_NEGATIVE_SEEK,
     L"An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, L"The directory is not empty."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, L"The pipe has been ended."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found."},
    // What LoadLibrary sets when the file exists but does not load.
    {ERROR_BAD_EXE_FORMAT,
     L"The file is not a valid application, or something it needs cannot be found."},
    {ERROR_BAD_PATHNAME, L"The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, L"The system could not find the environment option that was entered."},
    {ERROR_MORE_DATA, L"More data is available."},
    {WAIT_TIMEOUT, L"The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, L"No more data is available."},
    {ERROR_DIRECTORY, L"The directory name is invalid."},
    {ERROR_NOT_OWNER, L"Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, L"Too many posts were made to a semaphore."},
    {ERROR_PARTIAL_COPY, L"Only part of a memory request was completed."},
    {ERROR_IO_PENDING, L"Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, L"Invalid access to memory location."},
    {ERROR_BADDB, L"The configuration registry database is corrupt."},
    {ERROR_CANTOPEN, L"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, L"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, L"The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, L"The registry is corrupted."},
    {ERROR_REGISTRY_IO_FAILED, L"An I/O operation initiated by the registry failed unrecoverably."},
    {ERROR_KEY_DELETED,
     L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_INVALID_FLAGS, L"Invalid flags."},
    {ERROR_NO_UNICODE_TRANSLATION,
     L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_DLL_INIT_FAILED, L"A dynamic link library (DLL) initialization routine failed."},
    {ERROR_NOT_FOUND, L"Element not found."},
    {ERROR_CANT_RESOLVE_FILENAME, L"The name of the file cannot be resolved by the system."},
    {ERROR_CANCELLED, L"The operation was canceled by the user."},
    {ERROR_INVALID_WINDOW_HANDLE, L"Invalid window handle."},
    {ERROR_INVALID_THREAD_ID, L"The thread identifier is invalid."},
    {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
};

// Scans the table in order and returns the first text whose code matches; a number not in the
// table gives nullptr, which buildMessage turns into ERROR_MR_MID_NOT_FOUND.
const wchar_t* findMessage(DWORD code) {
    for (const auto& entry : kMessages) {
        if (entry.code == code)
            return entry.text;
    }
    return nullptr;
}

// Expands %1..%99 (wide-string inserts), %% and the escapes %n %r %t %0.
// Narrow inserts (FormatMessageA) are ANSI strings.
bool expandInserts(const std::wstring& format, DWORD flags, va_list* arguments, bool narrow,
                   std::wstring& out) {
    // With no argument list, or with FORMAT_MESSAGE_IGNORE_INSERTS, every insert is copied through
    // unchanged, including any "!...!" type after it.
    bool ignore = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) || !arguments;
    for (size_t i = 0; i < format.size(); ++i) {
        wchar_t c = format[i];
        // A '%' that is the last character has nothing after it to escape, so it is kept as it is.
        if (c != L'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        wchar_t next = format[i + 1];
        // An insert number has one or two digits: "%12" is insert 12, while in "%123" the '3' is
        // later copied as plain text.
        if (next >= L'1' && next <= L'9') {
            size_t end = i + 2;
            unsigned index = unsigned(next - L'0');
            if (end < format.size() && format[end] >= L'0' && format[end] <= L'9')
                index = index * 10 + (format[end++] - L'0');
            // The type between the two '!' is skipped whatever it says, because every insert is
            // read as a string pointer; with no closing '!' only the number is consumed. For
            // example, "%2!s!" spans five characters.
            if (end < format.size() && format[end] == L'!') { // "!s!"-style type: strings only
                size_t close = format.find(L'!', end + 1);
                if (close != std::wstring::npos)
                    end = close + 1;
            }
            if (ignore) {
                out.append(format, i, end - i);
            } else {
                const void* text = nullptr;
                // With FORMAT_MESSAGE_ARGUMENT_ARRAY the pointer is read as an array of insert
                // pointers, so insert 2 is element 1.
                if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
                    text = reinterpret_cast<const void* const*>(arguments)[index - 1];
                } else {
                    // Walks a fresh copy of the list up to the wanted insert each time. The same
                    // insert can therefore appear twice or out of order, and *arguments itself
                    // never advances.
                    va_list copy;
                    va_copy(copy, *arguments);
                    for (unsigned k = 1; k <= index; ++k)
                        text = va_arg(copy, const void*);
                    va_end(copy);
                }
                // A null insert pointer adds nothing to the output.
                if (text && narrow)
                    out += win32::ansiToWide(static_cast<const char*>(text));
                if (text && !narrow)
                    out += static_cast<const wchar_t*>(text);
            }
            // Moves i to the last character of the insert, so the loop's ++i lands just past it.
            i = end - 1;
            continue;
        }
        // Steps over the character after '%'; the switch decides what that character becomes.
        ++i;
        switch (next) {
        // "%0" ends the text at once, and no line end is added.
        case L'0':
            return true;
        case L'n':
            out += L"\r\n";
            break;
        case L'r':
            out += L'\r';
            break;
        case L't':
            out += L'\t';
            break;
        // Any other escaped character stands for itself: "%%" gives '%' and "%x" gives 'x'.
        default:
            out += next;
            break; // %% %. %! and the like
        }
    }
    return true;
}

// Chooses the format (the caller's string or the table's text) and then expands it into out. A
// false result means nothing was produced, and both callers then return 0.
bool buildMessage(DWORD flags, LPCVOID source, DWORD messageId, va_list* arguments, bool narrow,
                  std::wstring& out) {
    std::wstring format;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source)
            return false;
        // FormatMessageA has already turned source into a wide string, so both entry points arrive
        // here with wide text.
        format = static_cast<const wchar_t*>(source);
    } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
        const wchar_t* text = findMessage(messageId);
        if (!text) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return false;
        }
        // expandInserts turns the appended "%n" into CR LF. For example, "Access is denied." comes
        // out as 19 characters.
        format = std::wstring(text) + L"%n";
    } else {
        // Neither source flag is set, so there is nothing to format.
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return expandInserts(format, flags, arguments, narrow, out);
}

// Hands the text out: into the caller's buffer, or with ALLOCATE_BUFFER into
// a LocalAlloc block whose address goes where `buffer` points.
template <class Char>
DWORD deliver(const std::basic_string<Char>& text, DWORD flags, Char* buffer, DWORD size) {
    // The returned count leaves out the terminating null, but size must include it. Without
    // allocation, a 19-character text needs size 20, and size 19 fails with
    // ERROR_INSUFFICIENT_BUFFER.
    Char* target = buffer;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really the address of a Char* that receives
    // the new block, and size becomes a minimum length in characters.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        target = static_cast<Char*>(
            LocalAlloc(LMEM_ZEROINIT, std::max<size_t>(text.size() + 1, size) * sizeof(Char)));
        if (!target)
            return 0;
        *reinterpret_cast<Char**>(buffer) = target;
    } else if (!buffer || text.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The null terminator is copied along with the text.
    std::memcpy(target, text.c_str(), (text.size() + 1) * sizeof(Char));
    return DWORD(text.size());
}

} // namespace

// The unnamed DWORD is the language id, which is not used. Counts and sizes here are in UTF-16
// characters.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer,
                            DWORD size, va_list* arguments) {
    std::wstring text;
    if (!buildMessage(flags, source, messageId, arguments, false, text))
        return 0;
    return deliver(text, flags, buffer, size);
}

// Formats in wide characters throughout and converts only at the two ends, so the count and the
// buffer size are in chars of the converted ANSI text.
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer,
                            DWORD size, va_list* arguments) {
    std::wstring wideSource;
    // wideSource is declared outside the if so it stays alive until buildMessage has read it
    // through source.
    if ((flags & FORMAT_MESSAGE_FROM_STRING) && source) {
        wideSource = win32::ansiToWide(static_cast<const char*>(source));
        source = wideSource.c_str();
    }
    std::wstring text;
    if (!buildMessage(flags, source, messageId, arguments, true, text))
        return 0;
    // The wide result is converted to ANSI before delivery, so its length is measured after
    // conversion.
    return deliver(win32::wideToAnsi(text), flags, buffer, size);
}

// A zero-byte request still gets a one-byte block, so a successful call never returns null.
// LMEM_ZEROINIT is the only flag examined, and it selects calloc.
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                           : std::malloc(bytes ? bytes : 1);
    // On failure the result is null and ERROR_NOT_ENOUGH_MEMORY is set.
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

// Releases blocks that came from LocalAlloc, including those handed out by deliver. It always
// returns null, which callers read as success.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}
