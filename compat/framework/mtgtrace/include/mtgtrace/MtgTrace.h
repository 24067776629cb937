// The trace component: its exports, looked up by name by the modules that
// write through it, and the record of written lines that tests read back.
#pragma once

#include <string>
#include <vector>

#define MTGTRACE_API __attribute__((visibility("default")))
#define MTGTRACE_C_API extern "C" MTGTRACE_API

// A line and its optional tag at a level. The flags are kept as given.
// Every writing export gives 1 when the line was kept, 0 when its level is
// below the current trace level or the text is null.
MTGTRACE_C_API int ZORVEXTRACE(int level, const wchar_t* text);
MTGTRACE_C_API int ZORVEXTRACERAW(int level, int flags, const wchar_t* tag, const wchar_t* text);
// The same for UTF-8 texts.
MTGTRACE_C_API int ZORVEXTRACEA(int level, const char* text);
MTGTRACE_C_API int ZORVEXTRACERAWA(int level, int flags, const char* tag, const char* text);

// From now on every kept line is also appended to the file (UTF-8, one line
// each); 1 when the file could be opened. ZorvexDumpFileClose ends that.
MTGTRACE_C_API int ZorvexDumptoFile(const wchar_t* path);
MTGTRACE_C_API int ZorvexDumpFileClose(void);
// There is no debug mode here: always 0.
MTGTRACE_C_API int ZorvexIsDebugMode(void);

// The trace level: lines below it are not kept. It starts at 1.
// Setting gives the previous level.
MTGTRACE_C_API int ZORVEXSETTRACELEVEL(int level);
MTGTRACE_C_API int ZORVEXGETTRACELEVEL(void);

// A function that also receives every kept line (null: none); the tag is
// null for an untagged line. Gives 1.
typedef void (*ZorvexExternalLogger)(int level, const wchar_t* tag, const wchar_t* text);
MTGTRACE_C_API int setExternalLoggerHandler(ZorvexExternalLogger handler);
// Nothing to set up: gives 1.
MTGTRACE_C_API int InitZorvexTrace(void);

namespace mtgtrace {

struct Record {
    int level = 0;
    int flags = 0;
    bool tagged = false;
    std::wstring tag;
    std::wstring text;
};

// The lines kept so far, oldest first (at most the latest 4096); the record
// is emptied.
MTGTRACE_API std::vector<Record> takeRecords();

} // namespace mtgtrace
