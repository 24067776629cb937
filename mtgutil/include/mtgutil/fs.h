// Temporary names, whole-file reading and writing, directory enumeration, a
// recursive directory walk and recursive removal, on wide paths.
#pragma once

#include <string>

#include <windows.h>

#include <mtgutil/export.h>

// One directory entry being enumerated. An empty cFileName means that there
// is no (further) entry.
struct ATDir {
    HANDLE handle; // INVALID_HANDLE_VALUE when there is no search
    WIN32_FIND_DATAW data;
};

typedef void (*ATSearchCallback)(const ATDir* entry, int depth, int* stop, void* context);

// The temporary folder, ending with the path separator.
MTGUTIL_C_API const wchar_t* at_fs_tmppath();
// Writes a unique temporary name ("%s%s%s%lx%lx.tmp": folder, separator
// '\\' unless the folder is empty or ends with one, prefix, process id,
// counter) into name (MAX_PATH units); with create the file is made, empty,
// exclusively and for its owner only. Returns the length,
// -1 for a name that had to be cut, 0 when no file could be made.
MTGUTIL_C_API int at_fs_tmpfile(wchar_t* name, const wchar_t* folder, const wchar_t* prefix,
                                int create);
// Reads the whole file: 1 on success, 0 (content unchanged) when it cannot
// be opened or read.
MTGUTIL_API int at_fs_read(const wchar_t* path, std::string& content);
// Replaces the file's content with size bytes (the file is made when missing): the number of bytes
// written, 0 when the file cannot be opened.
MTGUTIL_C_API int at_fs_write(const wchar_t* path, const void* data, int size);
// Starts enumerating a folder: 1 with the first entry in entry, 0 otherwise.
// The search continues with FindNextFileW(entry->handle) and ends with
// FindClose(entry->handle).
MTGUTIL_C_API int at_fs_find_first(ATDir* entry, const wchar_t* path);
// Walks the tree below path. Entry names are relative to the folder being
// walked; the process's current directory is never changed. Symbolic links
// are reported, never followed.
MTGUTIL_C_API void at_fs_search(const wchar_t* path, ATSearchCallback callback, void* context);
// Removes the tree at path. Symbolic links inside are removed as links; a
// path that is itself a symbolic link is left alone.
MTGUTIL_C_API void at_fs_rmdirs(const wchar_t* path);

namespace AT {

// A directory walk whose entries reach a derived class's OnEntry.
class MTGUTIL_API CSearchDir {
public:
    CSearchDir();
    CSearchDir(const CSearchDir& other);
    CSearchDir& operator=(const CSearchDir& other);

    void Search(const wchar_t* path);
    virtual void OnEntry(const ATDir* entry, int depth, int* stop) = 0;

protected:
    ~CSearchDir() = default;

private:
    static void _Search(const ATDir* entry, int depth, int* stop, void* context);
};

} // namespace AT
