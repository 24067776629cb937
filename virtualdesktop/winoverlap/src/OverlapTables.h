// OverlapTables.h - the two tables the library shares with other processes
// and the hook programs, as raw bytes of fixed layout.
//
// Every field is a little-endian signed 64-bit value, whatever the width of
// this process's pointers and handles.
//   HWND table, 640 bytes: 20 entries of 32 bytes, entry i at 32 * i:
//     the registered window (0: entry free), then listener windows 1 to 3
//     (0: slot free). Window handles are stored sign-extended from their
//     32 bits and compared as stored.
//   PID table, 240 bytes: value 0 is the number of processes recorded,
//     values 1 to 29 their ids, zero-extended from 32 bits (0: free).
// The functions here change only the bytes given; their callers hold the
// table's mutex.
#ifndef WINOVERLAP_OVERLAPTABLES_H
#define WINOVERLAP_OVERLAPTABLES_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

namespace winoverlap {

const size_t kHwndTableBytes = 640;
const size_t kHwndEntries = 20;
const size_t kHwndEntryValues = 4; // window, then three listener slots
const size_t kPidTableBytes = 240;
const size_t kPidSlots = 29; // values 1 to 29

// The 64-bit value number `index` (8 bytes each) of a table.
int64_t tableValue(const unsigned char* table, size_t index);
void setTableValue(unsigned char* table, size_t index, int64_t value);

// How handles and process ids are stored.
int64_t storedHandle(HWND window);
int64_t storedProcessId(DWORD processId);

// HWND table. Enters `window` with `listener` in its first free slot into the
// first free entry: false when none is free.
bool addWindowEntry(unsigned char* table, int64_t window, int64_t listener);
// Clears the first entry of `window`: false when there is none.
bool removeWindowEntry(unsigned char* table, int64_t window);
// Clears every listener slot that holds `listener`; an entry left with no
// listener at all by this is freed.
void removeListenerSlots(unsigned char* table, int64_t listener);

// PID table.
typedef bool (*ProcessRunning)(DWORD processId);
// Drops the ids of processes that no longer run (but `self`'s, which runs)
// and sets value 0 to the number of ids left.
void dropEndedProcesses(unsigned char* table, DWORD self, ProcessRunning running);
// Whether an id other than `self` is recorded.
bool recordsOtherProcess(const unsigned char* table, DWORD self);
// Records `processId` unless it is there: false when the table is full.
bool addProcessId(unsigned char* table, DWORD processId);
// Clears the id's slots; false when it was not recorded.
bool removeProcessId(unsigned char* table, DWORD processId);
// Value 0 made the number of recorded ids.
void recountProcesses(unsigned char* table);

} // namespace winoverlap

#endif // WINOVERLAP_OVERLAPTABLES_H
