// The process table of the simulated machine: which processes belong to the
// machine of this process (the one its machine root names).
//
// A process belongs to a machine once it has used that machine (fixed its
// machine root), or when the process that started it added it: CreateProcessW
// adds the processes it starts. The table is a folder "processes" in the
// machine's runtime folder with one empty file per process, named
// "<pid>.<start time>" (the start time from /proc, so that a reused process
// id never counts as the process that had it before); files of processes that
// have ended are removed when the table is listed.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace win32 {

// Reads a small file of /proc (one read, as the kernel hands such a file
// whole) into `text` and ends it with a NUL; false when it cannot be read or
// is empty.
bool readProcFile(const char* path, char* text, size_t size);

// When a process started, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat): with its id, it names the process for good, since an
// id is reused and a start time with it is not. False when there is no such
// process (a zombie still has one).
bool processStartTime(pid_t pid, unsigned long long& start);
// Adds a running (or not yet reaped) process to this process's machine.
bool addMachineProcess(pid_t pid);
// Adds this process to its machine, once; called when the machine root is
// first used.
void enterMachine();

} // namespace win32
