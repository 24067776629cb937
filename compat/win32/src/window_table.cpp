// The per-user window table: the windows of every process of the user that
// other processes may reach, in a shared file that lookups read without a
// lock and without asking any process (format in messaging_wire.h).
//
// Each process holds a lock on a byte of the file named by its process id
// for as long as it lives; an entry whose owner holds no such lock belongs
// to a process that has ended, and whoever meets it clears it. A process
// that is stopped keeps its lock, so its windows stay listed, as a hung
// window stays a window on Windows.
#include "messaging_internal.h"

#include <win32/control.h>

#include "internal/names.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

namespace win32msg {
namespace {

// How long a process waits for another to finish creating the file.
constexpr auto kCreationWait = std::chrono::seconds(2);
// How often a reader tries to copy an entry that is being written before
// it passes it over.
constexpr int kCopyTries = 64;
constexpr size_t kEntryWords = sizeof(TableEntry) / sizeof(uint64_t);
// The words before the texts: state, handle, thread, kind, flags, hashes.
constexpr size_t kHeadWords = offsetof(TableEntry, className) / sizeof(uint64_t);

uint64_t stateOf(uint32_t owner, uint32_t sequence) {
    return uint64_t{owner} << 32 | sequence;
}

std::atomic_ref<uint64_t> word(uint64_t* w) {
    return std::atomic_ref<uint64_t>(*w);
}

std::atomic_ref<uint32_t> field(void* base, size_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(base) + offset));
}

// One of this process's listed windows: its entry and the state it wrote.
struct Mine {
    uint32_t index;
    uint64_t state;
    TableRecord record;
};

struct SharedTable {
    std::once_flag opened;
    int fd = -1;
    void* map = nullptr; // null: no table, windows stay within the process
    uint32_t me = 0;
    std::mutex mutex; // guards `mine` and this process's writes
    std::map<HWND, Mine> mine;
};

SharedTable& sharedTable() {
    static SharedTable* t = new SharedTable;
    return *t;
}

uint64_t* entryWords(SharedTable& t, uint32_t index) {
    return reinterpret_cast<uint64_t*>(static_cast<char*>(t.map) + kTableHeaderBytes) +
           size_t{index} * kEntryWords;
}

void complain(const std::string& path, const char* why) {
    std::string text = "compat_win32: the window table " + path + " " + why +
                       "; windows of other processes are out of reach\n";
    OutputDebugStringA(text.c_str());
}

bool lockByte(int fd, off_t at, bool wait) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    auto until = std::chrono::steady_clock::now() + kCreationWait;
    auto pause = std::chrono::microseconds(50);
    while (fcntl(fd, F_OFD_SETLK, &l) != 0) {
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || !wait ||
            std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    return true;
}

void unlockByte(int fd, off_t at) {
    struct flock l {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &l);
}

// Whether the process `pid` (not this one) holds its liveness lock.
bool alive(SharedTable& t, uint32_t pid) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kTableLivenessLocks + pid;
    l.l_len = 1;
    if (fcntl(t.fd, F_OFD_GETLK, &l) != 0)
        return true; // cannot tell: leave it
    return l.l_type != F_UNLCK;
}

// Copies the first `words` words of entry `index` as they stood at one
// moment; false when it was being written at every try.
bool copyEntry(SharedTable& t, uint32_t index, size_t words, TableEntry* out) {
    uint64_t* w = entryWords(t, index);
    uint64_t copy[kEntryWords];
    for (int tries = 0; tries < kCopyTries; ++tries) {
        uint64_t before = word(&w[0]).load(std::memory_order_acquire);
        if (tableSequence(before) & 1) {
            std::this_thread::yield();
            continue;
        }
        copy[0] = before;
        if (tableOwner(before) != 0) {
            // Acquire loads of what release stores wrote: a word from a write
            // under way makes the state word read after it differ.
            for (size_t k = 1; k < words; ++k)
                copy[k] = word(&w[k]).load(std::memory_order_acquire);
            if (word(&w[0]).load(std::memory_order_relaxed) != before)
                continue;
        } else {
            words = 1;
        }
        *out = TableEntry{};
        std::memcpy(static_cast<void*>(out), copy, words * sizeof(uint64_t));
        return true;
    }
    return false;
}

// Rewrites entry `index` from `state` (even, as last seen) by its owner
// `owner`: with `entry` the entry is the owner's anew, without it the entry
// is free. False when the entry changed meanwhile.
bool rewrite(SharedTable& t, uint32_t index, uint64_t state, uint32_t owner, const TableEntry* entry,
             uint64_t* written = nullptr) {
    uint64_t* w = entryWords(t, index);
    uint32_t sequence = tableSequence(state);
    uint64_t seen = state;
    if (!word(&w[0]).compare_exchange_strong(seen, stateOf(tableOwner(state), sequence + 1),
                                             std::memory_order_acq_rel))
        return false;
    if (entry) {
        uint64_t words[kEntryWords];
        std::memcpy(words, static_cast<const void*>(entry), sizeof words);
        for (size_t k = 1; k < kEntryWords; ++k)
            word(&w[k]).store(words[k], std::memory_order_release);
    }
    uint64_t done = stateOf(entry ? owner : 0, sequence + 2);
    word(&w[0]).store(done, std::memory_order_release);
    if (written)
        *written = done;
    return true;
}

uint32_t usedEntries(SharedTable& t) {
    return std::min(field(t.map, offsetof(TableHeader, used)).load(), kTableEntries);
}

// Frees the entries of processes that have ended; with `ownToo` also those
// that carry this process's id (left by an earlier process with that id).
void sweep(SharedTable& t, bool ownToo) {
    std::map<uint32_t, bool> living;
    for (uint32_t i = 0, n = usedEntries(t); i < n; ++i) {
        TableEntry e;
        if (!copyEntry(t, i, 1, &e) || tableOwner(e.state) == 0)
            continue;
        uint32_t owner = tableOwner(e.state);
        auto [it, added] = living.emplace(owner, false);
        if (added)
            it->second = owner == t.me ? !ownToo : alive(t, owner);
        if (!it->second)
            rewrite(t, i, e.state, 0, nullptr);
    }
}

// Takes a free entry for `entry`; its index, or kTableEntries when full.
uint32_t claim(SharedTable& t, const TableEntry& entry, uint64_t* state) {
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < kTableEntries; ++i) {
            uint64_t s = word(&entryWords(t, i)[0]).load(std::memory_order_acquire);
            if (tableOwner(s) != 0 || (tableSequence(s) & 1) ||
                !rewrite(t, i, s, t.me, &entry, state))
                continue;
            auto used = field(t.map, offsetof(TableHeader, used));
            uint32_t seen = used.load();
            while (seen < i + 1 && !used.compare_exchange_weak(seen, i + 1)) {
            }
            return i;
        }
        sweep(t, false); // full: perhaps of processes that ended
    }
    return kTableEntries;
}

// Opens (and if need be creates) the table; false when there is none to be had.
bool openTable(SharedTable& t) {
    std::string runtime = CompatWin32_RuntimeDirectory();
    if (runtime.empty())
        return false;
    std::string folder = runtime + "/windows";
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/" + kTableFile;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        complain(path, "cannot be opened");
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        complain(path, "is not this user's file");
        close(fd);
        return false;
    }
    if (!lockByte(fd, kTableCreationLock, true)) {
        complain(path, "is being created by a process that does not finish");
        close(fd);
        return false;
    }
    void* map = MAP_FAILED;
    const char* why = nullptr;
    if (fstat(fd, &st) != 0 ||
        (size_t(st.st_size) < kTableBytes && ftruncate(fd, off_t(kTableBytes)) != 0))
        why = "cannot be given its size";
    else if ((map = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
             MAP_FAILED)
        why = "cannot be mapped";
    if (!why) {
        auto magic = std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(map));
        if (magic.load() == 0) {
            field(map, offsetof(TableHeader, entries)).store(kTableEntries);
            field(map, offsetof(TableHeader, entryBytes)).store(sizeof(TableEntry));
            magic.store(kTableMagic);
        }
        if (magic.load() != kTableMagic ||
            field(map, offsetof(TableHeader, entries)).load() != kTableEntries ||
            field(map, offsetof(TableHeader, entryBytes)).load() != sizeof(TableEntry))
            why = "has a header this library does not know";
    }
    unlockByte(fd, kTableCreationLock);
    t.me = static_cast<uint32_t>(getpid());
    if (!why && !lockByte(fd, kTableLivenessLocks + t.me, false))
        why = "has this process's lock taken";
    if (why) {
        complain(path, why);
        if (map != MAP_FAILED)
            munmap(map, kTableBytes);
        close(fd);
        return false;
    }
    t.fd = fd;
    t.map = map;
    sweep(t, true);
    return true;
}

// The table, opened on first use; null when there is none.
SharedTable* openedTable() {
    SharedTable& t = sharedTable();
    std::call_once(t.opened, [&] { openTable(t); });
    return t.map ? &t : nullptr;
}

TableRecord recordOf(HWND hwnd, DWORD tid, WindowKind kind, const std::wstring& cls,
                     const std::wstring& title) {
    TableRecord r;
    r.hwnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
    r.tid = tid;
    r.kind = static_cast<uint32_t>(kind);
    r.className = cls;
    r.title = title;
    r.classHash = tableNameHash(cls);
    r.titleHash = tableNameHash(title);
    return r;
}

} // namespace

uint32_t tableNameHash(std::wstring_view name) {
    uint32_t hash = 2166136261u; // FNV-1a of the name's key
    for (wchar_t c : win32::nameKey(name))
        hash = (hash ^ static_cast<uint32_t>(c)) * 16777619u;
    return hash;
}

HWND allocateHwnd() {
    // Even values from 0x10000 up to 0x7FFFFFFE: clear of the special
    // handles and unchanged by sign extension from 32 bits.
    constexpr uint32_t kBase = 0x10000, kCount = (0x7FFFFFFEu - kBase) / 2;
    static std::atomic<uint32_t> local{static_cast<uint32_t>(getpid()) << 12};
    SharedTable* t = openedTable();
    uint32_t n = t ? field(t->map, offsetof(TableHeader, nextHandle)).fetch_add(1)
                   : local.fetch_add(1); // no table: unique in this process at least
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(kBase + 2 * (n % kCount)));
}

bool tablePublish(HWND hwnd, DWORD tid, WindowKind kind, const std::wstring& cls,
                  const std::wstring& title) {
    SharedTable* t = openedTable();
    if (!t)
        return false;
    TableRecord record = recordOf(hwnd, tid, kind, cls, title);
    TableEntry entry = encodeTableEntry(record);
    std::lock_guard lock(t->mutex);
    uint64_t state = 0;
    uint32_t index = claim(*t, entry, &state);
    if (index == kTableEntries) {
        OutputDebugStringA("compat_win32: the window table is full; a window stays out of "
                           "reach of other processes\n");
        return false;
    }
    t->mine[hwnd] = Mine{index, state, std::move(record)};
    return true;
}

void tableRetitle(HWND hwnd, const std::wstring& title) {
    SharedTable* t = openedTable();
    if (!t)
        return;
    std::lock_guard lock(t->mutex);
    auto it = t->mine.find(hwnd);
    if (it == t->mine.end())
        return;
    Mine& m = it->second;
    m.record.title = title;
    m.record.titleHash = tableNameHash(title);
    TableEntry entry = encodeTableEntry(m.record);
    if (!rewrite(*t, m.index, m.state, t->me, &entry, &m.state)) {
        // Cleared by someone who took this process for ended: listed anew.
        uint32_t index = claim(*t, entry, &m.state);
        if (index == kTableEntries)
            t->mine.erase(it);
        else
            m.index = index;
    }
}

void tableWithdraw(HWND hwnd) {
    SharedTable* t = openedTable();
    if (!t)
        return;
    std::lock_guard lock(t->mutex);
    auto it = t->mine.find(hwnd);
    if (it == t->mine.end())
        return;
    rewrite(*t, it->second.index, it->second.state, 0, nullptr);
    t->mine.erase(it);
}

std::vector<WindowInfo> tableFind(const TableQuery& q) {
    std::vector<WindowInfo> found;
    SharedTable* t = openedTable();
    if (!t)
        return found;
    const uint32_t wanted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q.hwnd));
    const uint32_t classHash = q.className ? tableNameHash(*q.className) : 0;
    const uint32_t titleHash = q.title ? tableNameHash(q.title) : 0;
    std::map<uint32_t, bool> living;
    for (uint32_t i = 0, n = usedEntries(*t); i < n; ++i) {
        TableEntry e;
        if (!copyEntry(*t, i, kHeadWords, &e))
            continue;
        uint32_t owner = tableOwner(e.state);
        if (owner == 0 || owner == t->me)
            continue; // free, or this process's own (its windows are known here)
        if (q.hwnd ? e.hwnd != wanted
                   : (e.kind != static_cast<uint32_t>(q.kind) ||
                      (q.className && e.classHash != classHash) ||
                      (q.title && e.titleHash != titleHash)))
            continue;
        TableRecord r;
        if (!copyEntry(*t, i, kEntryWords, &e) || !decodeTableEntry(e, &r))
            continue;
        auto [it, added] = living.emplace(r.pid, false);
        if (added)
            it->second = alive(*t, r.pid);
        if (!it->second) {
            rewrite(*t, i, e.state, 0, nullptr);
            continue;
        }
        WindowInfo& info = found.emplace_back();
        info.hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(r.hwnd));
        info.pid = r.pid;
        info.tid = r.tid;
        info.kind = static_cast<WindowKind>(r.kind);
        info.className = std::move(r.className);
        info.title = std::move(r.title);
        info.classCut = r.classCut;
        info.titleCut = r.titleCut;
    }
    std::sort(found.begin(), found.end(),
              [](const WindowInfo& a, const WindowInfo& b) { return a.hwnd < b.hwnd; });
    return found;
}

DWORD tableRouteOf(HWND hwnd, DWORD* tid) {
    SharedTable* t = openedTable();
    if (!t || !hwnd)
        return 0;
    const uint32_t wanted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
    for (uint32_t i = 0, n = usedEntries(*t); i < n; ++i) {
        TableEntry e;
        if (copyEntry(*t, i, kHeadWords, &e) && e.hwnd == wanted && tableOwner(e.state) != 0 &&
            tableOwner(e.state) != t->me && tableOwner(e.state) <= 0x3FFFFFFF) {
            *tid = e.tid;
            return tableOwner(e.state);
        }
    }
    return 0;
}

} // namespace win32msg
