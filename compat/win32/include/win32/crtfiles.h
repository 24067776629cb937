// The C run time's secure and wide file calls (fopen_s, _wfopen_s, _wremove,
// _wmkdir), which Windows declares in <stdio.h>, <wchar.h> and <direct.h>;
// code reaches them through <stdio.h> and <direct.h>. Paths follow the
// Windows rules of the other file calls: '\' and '/' separate, a relative
// path is taken from the current directory. C and C++; includes only the C
// library's <stdio.h> and <stddef.h>, as every user of <stdio.h> reads it.
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifndef _ERRNO_T_DEFINED
#define _ERRNO_T_DEFINED
typedef int errno_t;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens the file with a C run-time mode ("r", "w", "a", each with an
// optional "+", and "b" or "t" in any place after the first letter). "b"
// is binary; "t", or neither, is text mode, the run time's default: a line
// feed written goes to the file as a carriage return and line feed, and a
// carriage return followed by a line feed reads back as the line feed
// alone (every other byte passes unchanged; positions are those of the
// file's bytes). The stream goes to *file; on failure *file is null and the
// result is the errno value (EINVAL for a null argument or an unknown mode,
// also one with both "b" and "t"). A file that "w" or "a" creates is
// readable and writable by everyone the umask lets in, as CreateFileW makes
// it.
__attribute__((visibility("default"))) errno_t fopen_s(FILE** file, const char* fileName,
                                                       const char* mode);
__attribute__((visibility("default"))) errno_t _wfopen_s(FILE** file, const wchar_t* fileName,
                                                         const wchar_t* mode);
// Deletes a file (a symbolic link as the link, never a folder): 0, or -1
// with errno set (EACCES for a folder or a file whose open handles do not
// share deletion, ENOENT when there is nothing).
__attribute__((visibility("default"))) int _wremove(const wchar_t* path);
// Makes a folder: 0, or -1 with errno set (EEXIST when the name is taken,
// also by a link; ENOENT when the parent folder is missing). The folder is
// kept to its owner (mode 0700), as the folders a program makes under the
// user's own profile are on Windows.
__attribute__((visibility("default"))) int _wmkdir(const wchar_t* path);

#ifdef __cplusplus
}
#endif
