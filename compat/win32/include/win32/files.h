// Files and folders: opening, reading and writing files through handles,
// deleting, folders, attributes, the temporary folder and directory
// enumeration (FindFirstFileW and friends).
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED; // never used here

// Paths take '\' and '/' alike; a relative path is taken from the current
// directory. Letter case is not forgiven: the file system here tells it apart.
//
// Sharing modes hold between every handle on a file in every process of the
// machine, as on Windows: an open that wants an access (read, write, delete)
// another handle does not share, or does not share an access another handle
// has, fails with ERROR_SHARING_VIOLATION, and so does DeleteFileW while a
// handle does not share deletion; a refused CREATE_ALWAYS or
// TRUNCATE_EXISTING leaves the file as it was. A handle without read, write
// or delete access takes no part; a file the process may not read is not
// guarded by its write-only handles.
//
// A file CreateFileW makes is readable and writable by everyone the
// process's umask lets in, except with
// FILE_ATTRIBUTE_TEMPORARY, which keeps it to its owner (as a file in the
// user's temporary folder is on Windows). CREATE_NEW never follows a
// symbolic link planted under the name. A folder opens only with
// FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED). CREATE_ALWAYS and
// OPEN_ALWAYS report ERROR_ALREADY_EXISTS when the file was there. The
// handle goes with CloseHandle.
WIN32_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                    LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                                    DWORD flagsAndAttributes, HANDLE templateFile);
// Synchronous only (overlapped must be null). ReadFile returns fewer bytes
// than asked only at the end of the file (0 there, with TRUE); WriteFile
// writes everything or fails.
WIN32_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                               LPOVERLAPPED overlapped);
WIN32_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                LPDWORD bytesWritten, LPOVERLAPPED overlapped);
WIN32_API BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// The low 32 bits; the high ones go to *sizeHigh when given. A failure is
// INVALID_FILE_SIZE with an error other than ERROR_SUCCESS.
WIN32_API DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh);
// ERROR_NEGATIVE_SEEK for a position before the start.
WIN32_API BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                                       PLARGE_INTEGER newPosition, DWORD moveMethod);

// Deletes a file or a symbolic link (never what a link points to); a folder
// is ERROR_ACCESS_DENIED.
WIN32_API BOOL WINAPI DeleteFileW(LPCWSTR fileName);
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

// Moves or renames a file or folder in one step: a reader sees the old
// file or the new one, never a part. An existing target is
// ERROR_ALREADY_EXISTS unless MOVEFILE_REPLACE_EXISTING is given, which
// replaces a file (never a folder: ERROR_ACCESS_DENIED). With
// MOVEFILE_WRITE_THROUGH the call returns once the file and the move are on
// the disk. A move to another file system is ERROR_NOT_SAME_DEVICE, also
// with MOVEFILE_COPY_ALLOWED (nothing is copied here). Other flags (a move
// at the next start) are ERROR_INVALID_PARAMETER, and so is a null name.
WIN32_API BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
// ERROR_ALREADY_EXISTS when the name is taken, ERROR_PATH_NOT_FOUND when
// the parent folder is missing.
WIN32_API BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise), or a symbolic
// link to a folder as the link; a file is ERROR_DIRECTORY.
WIN32_API BOOL WINAPI RemoveDirectoryW(LPCWSTR pathName);
// The attributes of the entry itself, as FindFirstFileW reports them (a
// symbolic link is a reparse point); INVALID_FILE_ATTRIBUTES with
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when there is none.
WIN32_API DWORD WINAPI GetFileAttributesW(LPCWSTR fileName);
// The user's temporary folder, ending with a separator: $TMP, $TEMP or
// $TMPDIR when one is an absolute path, else the system's. Returns its
// length without the terminator, or, when it does not fit in `size`
// WCHARs, the size needed with the terminator.
WIN32_API DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer);

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// `pattern` is a folder, a separator ('\' or '/') and a name pattern matched
// without regard to case ('*' any run, '?' one character; "*.*" is "*").
// "." and ".." come first where they match. Entries describe themselves,
// never what a symbolic link points to: a link carries
// FILE_ATTRIBUTE_REPARSE_POINT (with FILE_ATTRIBUTE_DIRECTORY when it names
// a directory), its own size and times. Names starting with '.' are hidden.
// Fails with INVALID_HANDLE_VALUE and ERROR_PATH_NOT_FOUND (no such folder)
// or ERROR_FILE_NOT_FOUND (nothing matches). The handle is for
// FindNextFileW and FindClose only; CloseHandle refuses it.
WIN32_API HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
WIN32_API BOOL WINAPI FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not an open search.
WIN32_API BOOL WINAPI FindClose(HANDLE search);
