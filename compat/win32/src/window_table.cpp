// The per-user window table: the windows of every process of the user that
// other processes may reach, in a shared file that lookups read without a
// lock and without asking any process (format in messaging_wire.h).
//
// Each process holds a lock on a byte of the file named by its process id
// for as long as it lives; an entry whose owner holds no such lock belongs
// to a process that has ended, and whoever meets it clears it. A process
// that is stopped keeps its lock, so its windows stay listed, as a hung
// window stays a window on Windows.
//
// Any process of the user may also cut the file short or write over it.
// Every operation first checks the file's size and header: a table cut
// short is given its size back, one whose header is not this library's is
// cleared and its header written anew (both said once in the process's
// log), and the operation then finds every entry as free. Its pages are
// mapped with a guard for a cut made between that check and the access: a
// page past the file's end reads as zeros (free entries) until the next
// operation maps the file again. An entry written over is cleared as an
// ended process's is when its owner word names no living process; a reader
// waits only on an entry that a living owner is writing. Each operation
// also lists anew those of this process's windows whose entries no longer
// hold what it wrote, so that a table emptied by a peer fills again as its
// processes use it.
//
// Each process lists at most kTableShare windows, so that one with many
// windows uses up only its own share of the table.
#include "messaging_internal.h"

#include <win32/control.h>

#include "internal/names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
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
    std::string path;
    int fd = -1;
    void* map = nullptr; // null: no table, windows stay within the process
    uint32_t me = 0;
    std::mutex mutex; // guards what follows, this process's writes and repairs
    std::map<HWND, Mine> mine;
    uint32_t mendedSeen = 0; // the header's count of mendings when last checked
    bool broken = false; // could not be mapped again: no table from then on
    bool damageSaid = false, shareSaid = false, fullSaid = false;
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

// Whether the processes one operation meets live, each asked once.
class Living {
public:
    explicit Living(SharedTable& t) : t_(t) {}
    bool operator()(uint32_t pid) {
        auto [it, added] = known_.emplace(pid, false);
        if (added)
            it->second = alive(t_, pid);
        return it->second;
    }

private:
    SharedTable& t_;
    std::map<uint32_t, bool> known_;
};

// Copies the first `words` words of entry `index` as they stood at one
// moment; false when it was being written at every try, or is being written
// by no process that another could wait for. Only a taken entry of another
// process that lives is waited for: an entry is written by its owner, one
// being taken is no window yet, and one whose owner has ended, or that a
// peer wrote over, never changes (waiting on it at every lookup gave the
// processor away dozens of times per entry).
bool copyEntry(SharedTable& t, uint32_t index, size_t words, TableEntry* out, Living& living) {
    uint64_t* w = entryWords(t, index);
    uint64_t copy[kEntryWords];
    for (int tries = 0; tries < kCopyTries; ++tries) {
        uint64_t before = word(&w[0]).load(std::memory_order_acquire);
        if (tableSequence(before) & 1) {
            const uint32_t owner = tableOwner(before);
            if (owner == 0 || owner == t.me || !living(owner))
                return false;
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

// Frees entry `index` as it stood at `state`, even one left half written
// (its sequence number odd) by a process that ended; false when it changed
// meanwhile.
bool release(SharedTable& t, uint32_t index, uint64_t state) {
    uint64_t seen = state;
    return word(&entryWords(t, index)[0])
        .compare_exchange_strong(seen, stateOf(0, (tableSequence(state) | 1) + 1),
                                 std::memory_order_acq_rel);
}

// Frees the entries of processes that have ended; with `ownToo` also those
// that carry this process's id (left by an earlier process with that id).
void sweep(SharedTable& t, bool ownToo) {
    std::map<uint32_t, bool> living;
    for (uint32_t i = 0, n = usedEntries(t); i < n; ++i) {
        const uint64_t state = word(&entryWords(t, i)[0]).load(std::memory_order_acquire);
        const uint32_t owner = tableOwner(state);
        if (owner == 0)
            continue;
        auto [it, added] = living.emplace(owner, false);
        if (added)
            it->second = owner == t.me ? !ownToo : alive(t, owner);
        if (!it->second)
            release(t, i, state);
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

// --- The guard on the mapping ---------------------------------------------------
// The table's pages, for the handler of SIGBUS: a fault inside them (the
// file was cut short after the size was checked) puts zero pages of this
// process's own in place of the pages from the fault to the end and
// returns, so the access is made again and reads a free entry; the next
// operation maps the file again. A fault anywhere else goes to the handler
// that was there before.
std::atomic<char*> g_guardedPages{nullptr};
std::atomic<bool> g_guardFired{false};
struct sigaction g_previousBusHandler;
uintptr_t g_pageSize = 4096; // set before the handler is

void onBusError(int signal, siginfo_t* info, void* context) {
    char* base = g_guardedPages.load(std::memory_order_acquire);
    char* at = static_cast<char*>(info->si_addr);
    if (base && at >= base && at < base + kTableBytes) {
        char* page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(at) & ~(g_pageSize - 1));
        if (mmap(page, size_t(base + kTableBytes - page), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            g_guardFired.store(true, std::memory_order_release);
            return;
        }
    }
    const struct sigaction& previous = g_previousBusHandler;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        // The fault happens again on return, and ends the process as it would have.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &plain, nullptr);
    }
}

void guardPages(void* map) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        g_pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
        struct sigaction handler {};
        handler.sa_sigaction = onBusError;
        handler.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&handler.sa_mask);
        sigaction(SIGBUS, &handler, &g_previousBusHandler);
    });
    g_guardedPages.store(static_cast<char*>(map), std::memory_order_release);
}

// --- Damage from peers -------------------------------------------------------------
bool headerKnown(void* map) {
    return std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(map)).load() == kTableMagic &&
           field(map, offsetof(TableHeader, entries)).load() == kTableEntries &&
           field(map, offsetof(TableHeader, entryBytes)).load() == sizeof(TableEntry);
}

// Writes a new header, every entry free (cleared unless the file is new).
// Handles go on from a random point below 2^29: those given out before are
// not known any more and must not come again soon, and handles keep the
// order of their making for the next 2^29 windows.
void writeHeader(void* map, bool clearEntries) {
    if (clearEntries) {
        auto* entries = reinterpret_cast<uint64_t*>(static_cast<char*>(map) + kTableHeaderBytes);
        for (uint32_t i = 0; i < kTableEntries; ++i)
            word(entries + size_t{i} * kEntryWords).store(0, std::memory_order_release);
    }
    uint32_t start = 0;
    if (getrandom(&start, sizeof start, 0) != sizeof start)
        start = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    field(map, offsetof(TableHeader, entries)).store(kTableEntries);
    field(map, offsetof(TableHeader, entryBytes)).store(sizeof(TableEntry));
    field(map, offsetof(TableHeader, used)).store(0);
    field(map, offsetof(TableHeader, nextHandle)).store(start & 0x1FFFFFFF);
    field(map, offsetof(TableHeader, mended)).store(start >> 29 | 1);
    std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(map)).store(kTableMagic);
}

// Whether the file holds a whole table; with its size in *size.
bool wholeFile(int fd, off_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    *size = st.st_size;
    return size_t(st.st_size) >= kTableBytes;
}

void sayOnce(SharedTable& t, bool& said, const std::string& text) {
    if (said)
        return;
    said = true;
    std::string line = "compat_win32: the window table " + t.path + " " + text + "\n";
    OutputDebugStringA(line.c_str());
}

// Mends a table a peer has cut short or written a header over (t.mutex
// held), under the lock its creation takes; false when it is past mending
// here (no table for this process from then on).
bool mend(SharedTable& t) {
    bool fired = g_guardFired.exchange(false, std::memory_order_acq_rel);
    off_t size = 0;
    if (!fired && wholeFile(t.fd, &size) && headerKnown(t.map))
        return true;
    const char* why = nullptr;
    bool repaired = false;
    if (!lockByte(t.fd, kTableCreationLock, true)) {
        why = "is being mended by a process that does not finish";
    } else {
        // A cut may have met this process's own checks above.
        fired = g_guardFired.exchange(false, std::memory_order_acq_rel) || fired;
        if (!wholeFile(t.fd, &size)) {
            repaired = true;
            if (ftruncate(t.fd, off_t(kTableBytes)) != 0)
                why = "was cut short and cannot be given its size again";
        }
        if (!why && fired &&
            mmap(t.map, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, t.fd, 0) ==
                MAP_FAILED)
            why = "cannot be mapped again";
        if (!why && !headerKnown(t.map)) {
            repaired = true;
            writeHeader(t.map, true);
        } else if (!why && repaired) {
            field(t.map, offsetof(TableHeader, mended)).fetch_add(1);
        }
        unlockByte(t.fd, kTableCreationLock);
    }
    if (why) {
        sayOnce(t, t.damageSaid, std::string(why) + "; windows of other processes are out of reach");
        t.broken = true;
        t.mine.clear();
        return false;
    }
    if (repaired)
        sayOnce(t, t.damageSaid,
                "was damaged by another process (cut short or its header overwritten); it was "
                "mended, and windows are listed again as their processes next use it");
    return true;
}

// Opens (and if need be creates) the table; false when there is none to be had.
bool openTable(SharedTable& t) {
    std::string runtime = CompatWin32_RuntimeDirectory();
    if (runtime.empty())
        return false;
    std::string folder = runtime + "/windows";
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/" + kTableFile;
    t.path = path;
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
    else
        guardPages(map);
    if (!why && !headerKnown(map)) {
        // New, or written over by a peer: made anew.
        const bool fresh = st.st_size == 0;
        if (!fresh)
            sayOnce(t, t.damageSaid, "had a header this library does not know; it was made anew");
        writeHeader(map, !fresh);
    }
    unlockByte(fd, kTableCreationLock);
    t.me = static_cast<uint32_t>(getpid());
    if (!why && !lockByte(fd, kTableLivenessLocks + t.me, false))
        why = "has this process's lock taken";
    if (why) {
        complain(path, why);
        if (map != MAP_FAILED) {
            g_guardedPages.store(nullptr);
            munmap(map, kTableBytes);
        }
        close(fd);
        return false;
    }
    t.fd = fd;
    t.map = map;
    t.mendedSeen = field(map, offsetof(TableHeader, mended)).load();
    sweep(t, true);
    return true;
}

// The table, opened on first use; null when there is none.
SharedTable* openedTable() {
    SharedTable& t = sharedTable();
    std::call_once(t.opened, [&] { openTable(t); });
    return t.map ? &t : nullptr;
}

// Takes a free entry for one of this process's windows (t.mutex held).
bool list(SharedTable& t, Mine& m) {
    TableEntry entry = encodeTableEntry(m.record);
    uint32_t index = claim(t, entry, &m.state);
    if (index == kTableEntries) {
        sayOnce(t, t.fullSaid,
                "is full; windows of this process stay out of reach of other processes");
        return false;
    }
    m.index = index;
    return true;
}

// Whether entry `index` holds what this process wrote there, every word.
bool whole(SharedTable& t, const Mine& m) {
    TableEntry found, written = encodeTableEntry(m.record);
    written.state = m.state;
    Living living(t);
    return copyEntry(t, m.index, kEntryWords, &found, living) &&
           std::memcmp(static_cast<const void*>(&found), static_cast<const void*>(&written),
                       sizeof found) == 0;
}

// The table, sound for an operation, with t.mutex held (`hold`); null when
// there is none. This process's windows whose entries were taken from them
// are listed anew; after a mending (by any process), so are those whose
// entries are no longer whole.
SharedTable* soundTable(std::unique_lock<std::mutex>& hold) {
    SharedTable* t = openedTable();
    if (!t)
        return nullptr;
    hold = std::unique_lock(t->mutex);
    if (t->broken || !mend(*t))
        return nullptr;
    const uint32_t mended = field(t->map, offsetof(TableHeader, mended)).load();
    const bool wholly = mended != t->mendedSeen;
    t->mendedSeen = mended;
    for (auto it = t->mine.begin(); it != t->mine.end();) {
        Mine& m = it->second;
        bool kept = word(&entryWords(*t, m.index)[0]).load(std::memory_order_acquire) == m.state;
        if (kept && wholly && !whole(*t, m)) {
            // Written anew in place, or listed anew if it changed meanwhile.
            TableEntry entry = encodeTableEntry(m.record);
            kept = rewrite(*t, m.index, m.state, t->me, &entry, &m.state);
        }
        if (kept || list(*t, m))
            ++it;
        else
            it = t->mine.erase(it);
    }
    return t;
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
    std::unique_lock<std::mutex> hold;
    SharedTable* t = soundTable(hold);
    uint32_t n = t ? field(t->map, offsetof(TableHeader, nextHandle)).fetch_add(1)
                   : local.fetch_add(1); // no table: unique in this process at least
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(kBase + 2 * (n % kCount)));
}

bool tablePublish(HWND hwnd, DWORD tid, WindowKind kind, const std::wstring& cls,
                  const std::wstring& title) {
    std::unique_lock<std::mutex> hold;
    SharedTable* t = soundTable(hold);
    if (!t)
        return false;
    if (t->mine.size() >= kTableShare) {
        sayOnce(*t, t->shareSaid,
                "holds " + std::to_string(kTableShare) +
                    " windows of this process, its share; its further windows stay out of reach "
                    "of other processes");
        return false;
    }
    Mine m{0, 0, recordOf(hwnd, tid, kind, cls, title)};
    if (!list(*t, m))
        return false;
    t->mine[hwnd] = std::move(m);
    return true;
}

void tableRetitle(HWND hwnd, const std::wstring& title) {
    std::unique_lock<std::mutex> hold;
    SharedTable* t = soundTable(hold);
    if (!t)
        return;
    auto it = t->mine.find(hwnd);
    if (it == t->mine.end())
        return;
    Mine& m = it->second;
    m.record.title = title;
    m.record.titleHash = tableNameHash(title);
    TableEntry entry = encodeTableEntry(m.record);
    if (!rewrite(*t, m.index, m.state, t->me, &entry, &m.state) && !list(*t, m))
        t->mine.erase(it); // taken from it meanwhile, and no room to list it anew
}

void tableWithdraw(HWND hwnd) {
    std::unique_lock<std::mutex> hold;
    SharedTable* t = soundTable(hold);
    if (!t)
        return;
    auto it = t->mine.find(hwnd);
    if (it == t->mine.end())
        return;
    rewrite(*t, it->second.index, it->second.state, 0, nullptr);
    t->mine.erase(it);
}

std::vector<WindowInfo> tableFind(const TableQuery& q) {
    std::vector<WindowInfo> found;
    std::unique_lock<std::mutex> hold;
    SharedTable* t = soundTable(hold);
    if (!t)
        return found;
    hold.unlock(); // lookups read without the lock
    const uint32_t wanted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q.hwnd));
    const uint32_t classHash = q.className ? tableNameHash(*q.className) : 0;
    const uint32_t titleHash = q.title ? tableNameHash(q.title) : 0;
    Living living(*t);
    for (uint32_t i = 0, n = usedEntries(*t); i < n; ++i) {
        TableEntry e;
        if (!copyEntry(*t, i, kHeadWords, &e, living)) {
            // Left half written by a process that ended, or written over?
            const uint64_t state = word(&entryWords(*t, i)[0]).load(std::memory_order_acquire);
            const uint32_t owner = tableOwner(state);
            if (owner != 0 && owner != t->me && !living(owner))
                release(*t, i, state);
            continue;
        }
        uint32_t owner = tableOwner(e.state);
        if (owner == 0 || owner == t->me)
            continue; // free, or this process's own (its windows are known here)
        if (q.hwnd ? e.hwnd != wanted
                   : (e.kind != static_cast<uint32_t>(q.kind) ||
                      (q.className && e.classHash != classHash) ||
                      (q.title && e.titleHash != titleHash)))
            continue;
        TableRecord r;
        if (!copyEntry(*t, i, kEntryWords, &e, living) || !decodeTableEntry(e, &r))
            continue;
        if (!living(r.pid)) {
            release(*t, i, e.state);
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
    if (!hwnd)
        return 0;
    std::unique_lock<std::mutex> hold;
    SharedTable* t = soundTable(hold);
    if (!t)
        return 0;
    hold.unlock();
    const uint32_t wanted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
    Living living(*t);
    for (uint32_t i = 0, n = usedEntries(*t); i < n; ++i) {
        TableEntry e;
        if (copyEntry(*t, i, kHeadWords, &e, living) && e.hwnd == wanted &&
            tableOwner(e.state) != 0 && tableOwner(e.state) != t->me &&
            tableOwner(e.state) <= 0x3FFFFFFF) {
            *tid = e.tid;
            return tableOwner(e.state);
        }
    }
    return 0;
}

} // namespace win32msg
