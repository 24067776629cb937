// OverlapTables.cpp - reads and writes the shared tables byte by byte, so
// the layout is the same for 32-bit and 64-bit processes on any byte order.
#include "OverlapTables.h"

namespace winoverlap {
namespace {

// Index of field `field` of entry `entry` among the table's 8-byte values: with 4 values per
// entry, entry 2 slot 1 is value 9, bytes 72 to 79, inside entry 2's bytes 64 to 95.
size_t entryValue(size_t entry, size_t field) {
    return entry * kHwndEntryValues + field;
}

// Only slots 1 to 3 are checked; value 0 holds the window, not a listener.
bool entryHasListener(const unsigned char* table, size_t entry) {
    for (size_t slot = 1; slot < kHwndEntryValues; ++slot) {
        if (tableValue(table, entryValue(entry, slot)) != 0)
            return true;
    }
    return false;
}

// Zeroes the window and all three slots, so the entry is free for addWindowEntry, which looks only
// at value 0.
void clearEntry(unsigned char* table, size_t entry) {
    for (size_t field = 0; field < kHwndEntryValues; ++field)
        setTableValue(table, entryValue(entry, field), 0);
}

} // namespace

// Bytes are folded from byte 7 down to byte 0, so byte 0 is the lowest: 01 followed by seven 00
// reads as 1, and eight FF bytes read as -1 after the cast.
int64_t tableValue(const unsigned char* table, size_t index) {
    const unsigned char* bytes = table + 8 * index;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return static_cast<int64_t>(value);
}

// Writes the lowest byte first and shifts 8 bits per byte, the inverse of tableValue, so any value
// written reads back unchanged.
void setTableValue(unsigned char* table, size_t index, int64_t value) {
    unsigned char* bytes = table + 8 * index;
    uint64_t bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i, bits >>= 8)
        bytes[i] = static_cast<unsigned char>(bits & 0xFF);
}

// Only the low 32 bits are kept, so the same window compares equal whether a 32-bit or a 64-bit
// process stored it.
int64_t storedHandle(HWND window) {
    // A window handle has 32 significant bits in 32-bit and 64-bit processes
    // alike; they count as signed.
    return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(window)));
}

// Zero-extends, so 0xFFFFFFFF is stored as 4294967295 and a stored id is never negative.
int64_t storedProcessId(DWORD processId) {
    return static_cast<int64_t>(static_cast<uint32_t>(processId));
}

// The same window can be entered twice, each time in its own entry. An entry is freed only with
// all of its slots zeroed, so the listener normally lands in slot 1.
bool addWindowEntry(unsigned char* table, int64_t window, int64_t listener) {
    for (size_t entry = 0; entry < kHwndEntries; ++entry) {
        if (tableValue(table, entryValue(entry, 0)) != 0)
            continue;
        setTableValue(table, entryValue(entry, 0), window);
        for (size_t slot = 1; slot < kHwndEntryValues; ++slot) {
            if (tableValue(table, entryValue(entry, slot)) == 0) {
                setTableValue(table, entryValue(entry, slot), listener);
                break;
            }
        }
        return true;
    }
    return false;
}

// Only the first match is cleared; a second entry for the same window stays.
bool removeWindowEntry(unsigned char* table, int64_t window) {
    for (size_t entry = 0; entry < kHwndEntries; ++entry) {
        if (tableValue(table, entryValue(entry, 0)) == window) {
            clearEntry(table, entry);
            return true;
        }
    }
    return false;
}

// Listener 0 would match every free slot and could free entries that hold a window with no
// listener, so it is ignored.
void removeListenerSlots(unsigned char* table, int64_t listener) {
    if (listener == 0)
        return;
    for (size_t entry = 0; entry < kHwndEntries; ++entry) {
        // Tracked per entry, so only entries that lost a slot in this call are freed; an entry
        // that had no listener before is kept.
        bool cleared = false;
        for (size_t slot = 1; slot < kHwndEntryValues; ++slot) {
            if (tableValue(table, entryValue(entry, slot)) == listener) {
                setTableValue(table, entryValue(entry, slot), 0);
                cleared = true;
            }
        }
        // Nobody is left to be told about the window: the entry is free again.
        if (cleared && !entryHasListener(table, entry))
            clearEntry(table, entry);
    }
}

// Values 1 to 29 hold ids and value 0 the count. `self` is skipped, so the caller's own id is kept
// even when `running` would report it as ended.
void dropEndedProcesses(unsigned char* table, DWORD self, ProcessRunning running) {
    for (size_t slot = 1; slot <= kPidSlots; ++slot) {
        const int64_t id = tableValue(table, slot);
        if (id == 0 || id == storedProcessId(self))
            continue;
        // A value no process id can have is not a process that runs.
        if (id < 0 || id > 0xFFFFFFFFll || !running(static_cast<DWORD>(id)))
            setTableValue(table, slot, 0);
    }
    recountProcesses(table);
}

bool recordsOtherProcess(const unsigned char* table, DWORD self) {
    for (size_t slot = 1; slot <= kPidSlots; ++slot) {
        const int64_t id = tableValue(table, slot);
        if (id != 0 && id != storedProcessId(self))
            return true;
    }
    return false;
}

// The lowest free slot is noted, but the scan goes on to find a duplicate. With slot 1 free and
// slot 2 holding the id, the result is true and nothing is written. Value 0 is left to
// recountProcesses.
bool addProcessId(unsigned char* table, DWORD processId) {
    const int64_t id = storedProcessId(processId);
    size_t free = 0;
    for (size_t slot = 1; slot <= kPidSlots; ++slot) {
        const int64_t value = tableValue(table, slot);
        if (value == id)
            return true;
        if (value == 0 && free == 0)
            free = slot;
    }
    if (free == 0)
        return false;
    setTableValue(table, free, id);
    return true;
}

// Every slot holding the id is cleared, not just the first; the count in value 0 stays stale until
// recountProcesses.
bool removeProcessId(unsigned char* table, DWORD processId) {
    bool removed = false;
    for (size_t slot = 1; slot <= kPidSlots; ++slot) {
        if (tableValue(table, slot) == storedProcessId(processId)) {
            setTableValue(table, slot, 0);
            removed = true;
        }
    }
    return removed;
}

void recountProcesses(unsigned char* table) {
    int64_t count = 0;
    for (size_t slot = 1; slot <= kPidSlots; ++slot) {
        if (tableValue(table, slot) != 0)
            ++count;
    }
    setTableValue(table, 0, count);
}

} // namespace winoverlap
