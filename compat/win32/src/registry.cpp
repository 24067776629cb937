// The registry over SQLite: one database per hive under the machine root.
#include <windows.h>
#include <win32/control.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "internal/object.h"
#include "internal/names.h"
#include "internal/text.h"

namespace win32 {
namespace {

enum class Hive { User, Machine };

// ---- SQLite ------------------------------------------------------------------

// A failure of a hive's database, as the error the registry call returns.
// Thrown by every SQLite call that does not succeed and caught where the
// registry call returns, so that no failure reads as "not found".
struct HiveError {
    LSTATUS status;
};

// The Win32 error for a SQLite result: a hive another process holds past the
// wait is locked, a damaged file is corrupt, a file that is no hive of ours is
// a bad database, and a file that cannot be read or written failed its I/O.
LSTATUS statusOf(int result) {
    switch (result & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_LOCK_VIOLATION;
    case SQLITE_CORRUPT:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_ERROR: // the fixed statements fail only on a foreign schema
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
        return ERROR_BADDB;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CONSTRAINT:
        return ERROR_CANTWRITE;
    default: // SQLITE_IOERR, SQLITE_FULL, SQLITE_CANTOPEN, SQLITE_PROTOCOL, ...
        return ERROR_REGISTRY_IO_FAILED;
    }
}

[[noreturn]] void fail(int result) {
    throw HiveError{statusOf(result)};
}

void check(int result) {
    if (result != SQLITE_OK)
        fail(result);
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        int result = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
        if (result != SQLITE_OK) {
            sqlite3_finalize(statement_);
            fail(result);
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& bind(int index, int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& text) {
        check(
            sqlite3_bind_text(statement_, index, text.data(), int(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindBlob(int index, const std::string& bytes) {
        check(sqlite3_bind_blob(statement_, index, bytes.data(), int(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row; false once done.
    bool step() {
        int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            fail(result);
        return false;
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
        auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return data ? std::string(data, size_t(sqlite3_column_bytes(statement_, column)))
                    : std::string();
    }
    std::string blob(int column) const {
        auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        return data ? std::string(data, size_t(sqlite3_column_bytes(statement_, column)))
                    : std::string();
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, folded TEXT NOT NULL, written INTEGER NOT NULL, UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
    " name TEXT NOT NULL, folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " UNIQUE(key, folded));";

// One connection per hive and process, opened when first used (and again
// after a failed opening); the lock keeps one transaction at a time on it.
// Other processes meet it through SQLite's own locking (WAL).
struct Store {
    std::mutex lock;
    Hive hive = Hive::User;
    sqlite3* db = nullptr; // set up and ready
};

// Whether the caller may write the hive: the user's always, the machine's
// when machine.conf's "hklm.writable" says so (read at every write, so that
// a test may change it).
bool hiveWritable(Hive hive) {
    if (hive == Hive::User)
        return true;
    std::string flag = CompatWin32_MachineSetting("hklm.writable", "false");
    return flag == "true" || flag == "1" || flag == "yes";
}

int64_t fileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

FILETIME toFileTime(int64_t value) {
    return FILETIME{DWORD(value), DWORD(uint64_t(value) >> 32)};
}

// How long a call waits for a hive another process is writing: 30 s of the
// machine's time, in short sleeps.
int waitWhileBusy(void*, int attempts) {
    constexpr int kStepMs = 5, kLimitMs = 30000;
    if (attempts >= kLimitMs / kStepMs)
        return 0;
    Sleep(kStepMs);
    return 1;
}

// Opens the store's database and sets it up, unless done; under its lock.
void prepare(Store& store) {
    if (store.db)
        return;
    std::string folder = std::string(CompatWin32_MachineRoot()) + "/registry";
    mkdir(folder.c_str(), 0700);
    std::string path = folder + (store.hive == Hive::User ? "/user.db" : "/machine.db");
    sqlite3* db = nullptr;
    int result =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto exec = [&](const char* sql) {
        if (result == SQLITE_OK)
            result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    };
    if (result == SQLITE_OK)
        result = sqlite3_busy_handler(db, waitWhileBusy, nullptr);
    // A file system without shared memory keeps the rollback journal: slower
    // between processes, but as safe. Where processes set up a new hive at
    // once, SQLite refuses the change of journal mode at once rather than
    // wait (it could deadlock): it is asked again as long as a busy hive is
    // waited for.
    for (int attempt = 0; result == SQLITE_OK; ++attempt) {
        result = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (result != SQLITE_BUSY || !waitWhileBusy(nullptr, attempt))
            break;
        result = SQLITE_OK;
    }
    exec("PRAGMA synchronous=NORMAL");
    exec("BEGIN IMMEDIATE");
    exec(kSchema);
    exec("COMMIT");
    if (result != SQLITE_OK) {
        sqlite3_close_v2(db); // a transaction left open goes with it
        fail(result);
    }
    store.db = db;
}

Store& store(Hive hive) {
    static Store* user = nullptr;
    static Store* machine = nullptr;
    static std::once_flag userOnce, machineOnce;
    if (hive == Hive::User) {
        std::call_once(userOnce, [] {
            user = new Store;
            user->hive = Hive::User;
        });
        return *user;
    }
    std::call_once(machineOnce, [] {
        machine = new Store;
        machine->hive = Hive::Machine;
    });
    return *machine;
}

// A transaction on a store, holding its lock; rolled back unless committed.
class Transaction {
public:
    Transaction(Store& store, bool write) : store_(store), guard_(store.lock) {
        prepare(store);
        check(
            sqlite3_exec(store.db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr));
        open_ = true;
    }
    ~Transaction() {
        if (open_)
            sqlite3_exec(store_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        check(sqlite3_exec(store_.db, "COMMIT", nullptr, nullptr, nullptr));
        open_ = false;
    }
    sqlite3* db() const { return store_.db; }

private:
    Store& store_;
    std::lock_guard<std::mutex> guard_;
    bool open_ = false;
};

// Runs a registry call: a hive's failure becomes its result.
template <class Call> LSTATUS guarded(Call call) {
    try {
        return call();
    } catch (const HiveError& error) {
        return error.status;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Windows' limits: a key name (one level of a path) has at most 255
// characters, a value name 16,383, and a key lies at most 512 levels below
// its hive's root. Characters are UTF-16 units.
constexpr size_t kMaxKeyName = 255, kMaxValueName = 16383, kMaxDepth = 512;

size_t utf16Length(const std::string& utf8) {
    size_t length = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80)
            length += c >= 0xF0 ? 2 : 1; // four-byte sequences need a surrogate pair
    }
    return length;
}

// ---- keys --------------------------------------------------------------------

struct Part {
    Hive hive;
    int64_t id;                       // 0: the hive's root; -1: not made yet
    std::vector<std::string> pending; // for -1: its path from the hive's root
};

class RegKey : public Object {
public:
    // Where the key lives: one part, or for a key seen through
    // HKEY_CLASSES_ROOT the user's and the machine's, the user's first.
    std::vector<Part> parts;
    REGSAM access = KEY_ALL_ACCESS;
    // Seen through HKEY_CLASSES_ROOT: its path below the Classes keys.
    bool classes = false;
    std::vector<std::string> classesPath;
};

constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE;

std::vector<std::string> splitPath(std::wstring_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(toUtf8(path.substr(start, end - start)));
        start = end + 1;
    }
    return parts;
}

// ERROR_INVALID_PARAMETER for a path with a key name beyond Windows' limit.
LSTATUS checkNames(const std::vector<std::string>& path) {
    for (const auto& name : path) {
        if (utf16Length(name) > kMaxKeyName)
            return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

std::string folded(const std::string& utf8) {
    return toUtf8(nameKey(fromUtf8(utf8)));
}

bool keyExists(sqlite3* db, int64_t id) {
    if (id == 0)
        return true;
    Statement query(db, "SELECT 1 FROM keys WHERE id = ?");
    return query.bind(1, id).step();
}

std::optional<int64_t> findChild(sqlite3* db, int64_t parent, const std::string& name) {
    Statement query(db, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
    if (query.bind(1, parent).bind(2, folded(name)).step())
        return query.integer(0);
    return std::nullopt;
}

std::optional<int64_t> walk(sqlite3* db, int64_t from, const std::vector<std::string>& path) {
    int64_t id = from;
    for (const auto& name : path) {
        auto child = findChild(db, id, name);
        if (!child)
            return std::nullopt;
        id = *child;
    }
    return id;
}

void touch(sqlite3* db, int64_t id) {
    if (id == 0)
        return;
    Statement update(db, "UPDATE keys SET written = ? WHERE id = ?");
    update.bind(1, fileTimeNow()).bind(2, id).step();
}

// Creates what is missing of the path below `from`; returns the key and
// whether it was made now.
int64_t createPath(sqlite3* db, int64_t from, const std::vector<std::string>& path, bool& created) {
    created = false;
    int64_t id = from;
    for (const auto& name : path) {
        if (auto child = findChild(db, id, name)) {
            id = *child;
            continue;
        }
        Statement insert(db, "INSERT INTO keys(parent, name, folded, written) VALUES(?, ?, ?, ?)");
        insert.bind(1, id).bind(2, name).bind(3, folded(name)).bind(4, fileTimeNow()).step();
        touch(db, id);
        id = sqlite3_last_insert_rowid(db);
        created = true;
    }
    return id;
}

// Never destroyed: threads that outlive main (a library's watcher thread)
// still resolve HKEY_CLASSES_ROOT while the process runs its exit handlers.
const std::vector<std::string>& classesPath() {
    static const auto* path = new std::vector<std::string>{"Software", "Classes"};
    return *path;
}

// The path of a key from its hive's root.
std::vector<std::string> pathOf(sqlite3* db, int64_t id) {
    std::vector<std::string> path;
    while (id > 0) {
        Statement query(db, "SELECT parent, name FROM keys WHERE id = ?");
        if (!query.bind(1, id).step())
            break;
        path.insert(path.begin(), query.text(1));
        id = query.integer(0);
    }
    return path;
}

// Predefined keys the process has mapped to another key
// (RegOverridePredefKey): HKEY_CLASSES_ROOT, HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE, in that order. Never destroyed, as classesPath.
struct Overrides {
    std::mutex lock;
    std::shared_ptr<RegKey> keys[3];
    std::atomic<bool> any{false}; // lets the common case skip the lock
};
Overrides& overrides() {
    static auto* o = new Overrides;
    return *o;
}
int overrideIndex(HKEY key) {
    if (key == HKEY_CLASSES_ROOT)
        return 0;
    if (key == HKEY_CURRENT_USER)
        return 1;
    return key == HKEY_LOCAL_MACHINE ? 2 : -1;
}

// The parts behind an HKEY: predefined roots (or the keys they are mapped
// to) or an open key.
LSTATUS resolve(HKEY key, std::shared_ptr<RegKey>& out) {
    if (int index = overrideIndex(key); index >= 0 && overrides().any.load()) {
        Overrides& o = overrides();
        std::lock_guard guard(o.lock);
        if (o.keys[index]) {
            out = o.keys[index];
            return ERROR_SUCCESS;
        }
    }
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
        out = std::make_shared<RegKey>();
        out->parts.push_back({key == HKEY_CURRENT_USER ? Hive::User : Hive::Machine, 0, {}});
        return ERROR_SUCCESS;
    }
    if (key == HKEY_CLASSES_ROOT) {
        out = std::make_shared<RegKey>();
        out->classes = true;
        for (Hive hive : {Hive::User, Hive::Machine}) {
            Transaction read(store(hive), false);
            auto id = walk(read.db(), 0, classesPath());
            // A Classes key that does not exist yet is made when first written.
            out->parts.push_back(id ? Part{hive, *id, {}} : Part{hive, -1, classesPath()});
        }
        return ERROR_SUCCESS;
    }
    out = objectFromHandleAs<RegKey>(reinterpret_cast<HANDLE>(key));
    return out ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// resolve, for a key opened with the access an operation needs.
LSTATUS resolveFor(HKEY key, REGSAM needed, std::shared_ptr<RegKey>& out) {
    LSTATUS status = resolve(key, out);
    if (status == ERROR_SUCCESS && !(out->access & needed))
        return ERROR_ACCESS_DENIED;
    return status;
}

HKEY handOut(std::shared_ptr<RegKey> key) {
    return reinterpret_cast<HKEY>(insertHandle(std::move(key)));
}

// Where a key made through HKEY_CLASSES_ROOT goes: the machine's classes
// when the machine may be written, the user's otherwise.
Hive newClassesHive() {
    return hiveWritable(Hive::Machine) ? Hive::Machine : Hive::User;
}

// The part writes to the key go to. Through HKEY_CLASSES_ROOT an existing
// key is written where it exists (the user's first); a Classes root that
// exists in neither hive is made where new keys go.
LSTATUS writablePart(RegKey& key, Part& out) {
    if (!(key.access & kWriteAccess))
        return ERROR_ACCESS_DENIED;
    size_t index = 0;
    if (key.classes) {
        auto existing = std::find_if(key.parts.begin(), key.parts.end(),
                                     [](const Part& part) { return part.id >= 0; });
        if (existing != key.parts.end()) {
            index = size_t(existing - key.parts.begin());
        } else {
            Hive hive = newClassesHive();
            auto made = std::find_if(key.parts.begin(), key.parts.end(),
                                     [&](const Part& part) { return part.hive == hive; });
            if (made == key.parts.end())
                return ERROR_KEY_DELETED;
            index = size_t(made - key.parts.begin());
        }
    }
    Part part = key.parts[index];
    if (!hiveWritable(part.hive))
        return ERROR_ACCESS_DENIED;
    if (part.id < 0) {
        Transaction write(store(part.hive), true);
        bool created;
        int64_t id = createPath(write.db(), 0, part.pending, created);
        write.commit();
        part = Part{part.hive, id, {}};
        key.parts[index] = part;
    }
    out = part;
    return ERROR_SUCCESS;
}

// Key paths whose writes CompatWin32_DenyRegistryWrites refuses, folded.
struct Denials {
    std::mutex lock;
    std::vector<std::pair<Hive, std::vector<std::string>>> keys;
};

Denials& denials() {
    static auto* d = new Denials;
    return *d;
}

std::vector<std::string> foldedPath(const std::vector<std::string>& path) {
    std::vector<std::string> out;
    out.reserve(path.size());
    for (const auto& name : path)
        out.push_back(folded(name));
    return out;
}

// Whether writes to the key at `path` of `hive` are refused.
bool writesDenied(Hive hive, const std::vector<std::string>& path) {
    std::lock_guard guard(denials().lock);
    if (denials().keys.empty())
        return false;
    auto key = foldedPath(path);
    for (const auto& [deniedHive, denied] : denials().keys) {
        if (deniedHive == hive && denied.size() <= key.size() &&
            std::equal(denied.begin(), denied.end(), key.begin()))
            return true;
    }
    return false;
}

// The path from its hive's root of the part writes to `key` go to.
std::vector<std::string> writtenPath(const Part& part) {
    if (part.id < 0)
        return part.pending;
    Transaction read(store(part.hive), false);
    return pathOf(read.db(), part.id);
}

// ---- values ------------------------------------------------------------------

bool isText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

struct Value {
    std::string name; // UTF-8
    DWORD type = REG_NONE;
    std::string data; // as stored: text as UTF-16LE
};

// Runs visit(db, part) in a read transaction on each part of the key that
// still exists, the first part first, until it returns true. Gives
// ERROR_KEY_DELETED when no part exists any more.
template <class Visit> LSTATUS readParts(const RegKey& key, Visit visit) {
    LSTATUS status = ERROR_SUCCESS;
    bool any = false;
    for (const Part& part : key.parts) {
        if (part.id < 0) { // not made yet: as good as empty
            any = true;
            continue;
        }
        Transaction read(store(part.hive), false);
        if (!keyExists(read.db(), part.id)) {
            status = ERROR_KEY_DELETED;
            continue;
        }
        any = true;
        if (visit(read.db(), part))
            break;
    }
    return any ? ERROR_SUCCESS : status;
}

std::optional<Value> readValue(const RegKey& key, const std::string& name, LSTATUS& status) {
    std::optional<Value> value;
    status = readParts(key, [&](sqlite3* db, const Part& part) {
        Statement query(db, "SELECT name, type, data FROM vals WHERE key = ? AND folded = ?");
        if (query.bind(1, part.id).bind(2, folded(name)).step()) {
            value = Value{query.text(0), DWORD(query.integer(1)), query.blob(2)};
        }
        return value.has_value();
    });
    if (!value && status == ERROR_SUCCESS)
        status = ERROR_FILE_NOT_FOUND;
    return value;
}

// All values of the key, the first part's first, in the order written.
std::vector<Value> listValues(const RegKey& key, LSTATUS& status) {
    std::vector<Value> values;
    std::vector<std::string> seen;
    status = readParts(key, [&](sqlite3* db, const Part& part) {
        Statement query(db, "SELECT name, type, data, folded FROM vals WHERE key = ? ORDER BY id");
        query.bind(1, part.id);
        while (query.step()) {
            std::string fold = query.text(3);
            if (std::find(seen.begin(), seen.end(), fold) != seen.end())
                continue;
            seen.push_back(fold);
            values.push_back(Value{query.text(0), DWORD(query.integer(1)), query.blob(2)});
        }
        return false;
    });
    return values;
}

struct SubKey {
    std::string name;
    std::string folded;
    int64_t written;
};

std::vector<SubKey> listSubKeys(const RegKey& key, LSTATUS& status) {
    std::vector<SubKey> keys;
    status = readParts(key, [&](sqlite3* db, const Part& part) {
        Statement query(db, "SELECT name, folded, written FROM keys WHERE parent = ?");
        query.bind(1, part.id);
        while (query.step()) {
            std::string fold = query.text(1);
            bool known = std::any_of(keys.begin(), keys.end(),
                                     [&](const SubKey& k) { return k.folded == fold; });
            if (!known)
                keys.push_back(SubKey{query.text(0), fold, query.integer(2)});
        }
        return false;
    });
    std::sort(keys.begin(), keys.end(), [](const SubKey& a, const SubKey& b) {
        return compareNames(fromUtf8(a.name), fromUtf8(b.name)) < 0;
    });
    return keys;
}

// Data as the caller sees it: W gives WCHARs, A gives ANSI bytes.
std::string presented(const Value& value, bool wide) {
    if (!isText(value.type))
        return value.data;
    std::wstring text = fromUtf16leBytes(value.data);
    if (!wide)
        return wideToAnsi(text);
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::string stored(DWORD type, const BYTE* data, DWORD size, bool wide) {
    if (!data || size == 0)
        return std::string();
    if (!isText(type))
        return std::string(reinterpret_cast<const char*>(data), size);
    if (!wide)
        return toUtf16leBytes(
            ansiToWide(std::string_view(reinterpret_cast<const char*>(data), size)));
    return toUtf16leBytes(
        std::wstring_view(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t)));
}

// Copies data out with the ERROR_MORE_DATA rules.
LSTATUS copyOut(const std::string& bytes, LPBYTE data, LPDWORD size) {
    if (!size)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD capacity = *size;
    *size = DWORD(bytes.size());
    if (!data)
        return ERROR_SUCCESS;
    if (capacity < bytes.size())
        return ERROR_MORE_DATA;
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

// Copies a name into a WCHAR buffer whose length counts the terminator.
LSTATUS copyName(const std::string& utf8, LPWSTR buffer, LPDWORD length) {
    if (!buffer || !length)
        return ERROR_INVALID_PARAMETER;
    std::wstring name = fromUtf8(utf8);
    if (*length < name.size() + 1)
        return ERROR_MORE_DATA;
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *length = DWORD(name.size());
    return ERROR_SUCCESS;
}

std::string valueNameOf(LPCWSTR name) {
    return name ? toUtf8(name) : std::string();
}

// ---- operations shared by the W and A forms -----------------------------------

LSTATUS openKey(HKEY parent, const std::wstring& subKey, REGSAM access, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<RegKey> from;
    if (LSTATUS status = resolve(parent, from); status != ERROR_SUCCESS)
        return status;
    auto path = splitPath(subKey);
    if (LSTATUS status = checkNames(path); status != ERROR_SUCCESS)
        return status;
    auto key = std::make_shared<RegKey>();
    key->access = access;
    key->classes = from->classes;
    if (from->classes) {
        key->classesPath = from->classesPath;
        key->classesPath.insert(key->classesPath.end(), path.begin(), path.end());
    }
    LSTATUS status = readParts(*from, [&](sqlite3* db, const Part& part) {
        if (auto id = walk(db, part.id, path))
            key->parts.push_back({part.hive, *id, {}});
        return false;
    });
    if (key->parts.empty())
        return status == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : status;
    // Writes go to the first part (through HKEY_CLASSES_ROOT: where the key
    // exists, the user's first).
    if ((access & kWriteAccess) && !hiveWritable(key->parts.front().hive))
        return ERROR_ACCESS_DENIED;
    if ((access & kWriteAccess) &&
        writesDenied(key->parts.front().hive, writtenPath(key->parts.front())))
        return ERROR_ACCESS_DENIED;
    *result = handOut(key);
    return ERROR_SUCCESS;
}

LSTATUS createKey(HKEY parent, const std::wstring& subKey, REGSAM access, PHKEY result,
                  LPDWORD disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<RegKey> from;
    if (LSTATUS status = resolve(parent, from); status != ERROR_SUCCESS)
        return status;
    auto path = splitPath(subKey);
    // An existing key is opened, as RegOpenKeyEx would (which also checks
    // the names).
    HKEY existing = nullptr;
    LSTATUS opened = openKey(parent, subKey, access, &existing);
    if (opened == ERROR_SUCCESS) {
        *result = existing;
        if (disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    if (opened != ERROR_FILE_NOT_FOUND)
        return opened;
    if (!(from->access & KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    // The key is made below `target`, along `below`.
    Part target;
    std::vector<std::string> below;
    if (from->classes) {
        // A new key through HKEY_CLASSES_ROOT: in the machine's classes when
        // they may be written, else in the user's, its parents made there
        // as needed.
        target = Part{newClassesHive(), 0, {}};
        below = classesPath();
        below.insert(below.end(), from->classesPath.begin(), from->classesPath.end());
    } else {
        RegKey writer = *from;
        if (LSTATUS status = writablePart(writer, target); status != ERROR_SUCCESS)
            return status;
    }
    below.insert(below.end(), path.begin(), path.end());
    {
        auto full = writtenPath(target);
        full.insert(full.end(), below.begin(), below.end());
        if (writesDenied(target.hive, full))
            return ERROR_ACCESS_DENIED;
    }
    Transaction write(store(target.hive), true);
    if (!keyExists(write.db(), target.id))
        return ERROR_KEY_DELETED;
    if (pathOf(write.db(), target.id).size() + below.size() > kMaxDepth)
        return ERROR_INVALID_PARAMETER;
    bool created = false;
    int64_t id = createPath(write.db(), target.id, below, created);
    write.commit();
    auto key = std::make_shared<RegKey>();
    key->access = access;
    key->parts.push_back({target.hive, id, {}});
    key->classes = from->classes;
    if (from->classes) {
        key->classesPath = from->classesPath;
        key->classesPath.insert(key->classesPath.end(), path.begin(), path.end());
    }
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = handOut(key);
    return ERROR_SUCCESS;
}

LSTATUS queryValue(HKEY handle, const std::string& name, LPDWORD type, LPBYTE data, LPDWORD size,
                   bool wide) {
    std::shared_ptr<RegKey> key;
    if (LSTATUS status = resolveFor(handle, KEY_QUERY_VALUE, key); status != ERROR_SUCCESS)
        return status;
    LSTATUS status;
    auto value = readValue(*key, name, status);
    if (!value)
        return status;
    if (type)
        *type = value->type;
    return copyOut(presented(*value, wide), data, size);
}

LSTATUS setValue(HKEY handle, const std::string& name, DWORD type, const BYTE* data, DWORD size,
                 bool wide) {
    std::shared_ptr<RegKey> key;
    if (LSTATUS status = resolve(handle, key); status != ERROR_SUCCESS)
        return status;
    if (!data && size)
        return ERROR_NOACCESS;
    if (utf16Length(name) > kMaxValueName)
        return ERROR_INVALID_PARAMETER;
    Part target;
    if (LSTATUS status = writablePart(*key, target); status != ERROR_SUCCESS)
        return status;
    std::string bytes = stored(type, data, size, wide);
    Transaction write(store(target.hive), true);
    if (!keyExists(write.db(), target.id))
        return ERROR_KEY_DELETED;
    Statement update(write.db(), "UPDATE vals SET type = ?, data = ? WHERE key = ? AND folded = ?");
    update.bind(1, type).bindBlob(2, bytes).bind(3, target.id).bind(4, folded(name)).step();
    if (sqlite3_changes(write.db()) == 0) {
        Statement insert(write.db(),
                         "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?)");
        insert.bind(1, target.id)
            .bind(2, name)
            .bind(3, folded(name))
            .bind(4, type)
            .bindBlob(5, bytes)
            .step();
    }
    touch(write.db(), target.id);
    write.commit();
    return ERROR_SUCCESS;
}

// Deletes the key `id` and everything below it (its values too); keeps the
// key itself when `keepRoot`.
void deleteTree(sqlite3* db, int64_t id, bool keepRoot) {
    const char* tree = "WITH RECURSIVE t(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN t "
                       "ON k.parent = t.id)";
    Statement values(db, (std::string(tree) + " DELETE FROM vals WHERE key IN t").c_str());
    values.bind(1, id).step();
    Statement keys(db, (std::string(tree) + " DELETE FROM keys WHERE id IN t AND id != ?").c_str());
    keys.bind(1, id).bind(2, keepRoot ? id : -1).step();
}

LSTATUS deleteKey(HKEY handle, LPCWSTR subKey, bool tree) {
    std::shared_ptr<RegKey> key;
    if (LSTATUS status = resolve(handle, key); status != ERROR_SUCCESS)
        return status;
    bool whole = !subKey || !*subKey;
    if (whole && !tree)
        return ERROR_INVALID_PARAMETER;
    auto path = splitPath(whole ? L"" : subKey);
    if (LSTATUS status = checkNames(path); status != ERROR_SUCCESS)
        return status;
    for (const Part& part : key->parts) { // the first part that holds it
        if (part.id < 0)
            continue;
        Store& hive = store(part.hive);
        Transaction write(hive, true);
        auto id = walk(write.db(), part.id, path);
        if (!id)
            continue;
        if (!hiveWritable(part.hive))
            return ERROR_ACCESS_DENIED;
        if (!tree) {
            Statement children(write.db(), "SELECT 1 FROM keys WHERE parent = ?");
            if (children.bind(1, *id).step())
                return ERROR_ACCESS_DENIED;
        }
        if (*id == 0 && !whole)
            return ERROR_ACCESS_DENIED;
        deleteTree(write.db(), *id, whole);
        write.commit();
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

} // namespace
} // namespace win32

using namespace win32;

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return guarded(
        [&]() -> LSTATUS { return openKey(key, subKey ? subKey : L"", access, result); });
}

LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return guarded([&]() -> LSTATUS {
        return openKey(key, subKey ? ansiToWide(subKey) : std::wstring(), access, result);
    });
}

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access,
                               LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    return guarded([&]() -> LSTATUS {
        if (!subKey)
            return ERROR_BAD_PATHNAME;
        return createKey(key, subKey, access, result, disposition);
    });
}

LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM access,
                               LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    return guarded([&]() -> LSTATUS {
        if (!subKey)
            return ERROR_BAD_PATHNAME;
        return createKey(key, ansiToWide(subKey), access, result, disposition);
    });
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT)
        return ERROR_SUCCESS;
    if (!objectFromHandleAs<RegKey>(reinterpret_cast<HANDLE>(key)))
        return ERROR_INVALID_HANDLE;
    removeHandle(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize) {
    return guarded([&]() -> LSTATUS {
        return queryValue(key, valueNameOf(valueName), type, data, dataSize, true);
    });
}

LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize) {
    return guarded([&]() -> LSTATUS {
        return queryValue(key, valueName ? toUtf8(ansiToWide(valueName)) : std::string(), type,
                          data, dataSize, false);
    });
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                              DWORD dataSize) {
    return guarded([&]() -> LSTATUS {
        return setValue(key, valueNameOf(valueName), type, data, dataSize, true);
    });
}

LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                              DWORD dataSize) {
    return guarded([&]() -> LSTATUS {
        return setValue(key, valueName ? toUtf8(ansiToWide(valueName)) : std::string(), type, data,
                        dataSize, false);
    });
}

LSTATUS WINAPI RegDeleteValueW(HKEY handle, LPCWSTR valueName) {
    return guarded([&]() -> LSTATUS {
        std::shared_ptr<RegKey> key;
        if (LSTATUS status = resolve(handle, key); status != ERROR_SUCCESS)
            return status;
        Part target;
        if (LSTATUS status = writablePart(*key, target); status != ERROR_SUCCESS)
            return status;
        Transaction write(store(target.hive), true);
        if (!keyExists(write.db(), target.id))
            return ERROR_KEY_DELETED;
        Statement remove(write.db(), "DELETE FROM vals WHERE key = ? AND folded = ?");
        remove.bind(1, target.id).bind(2, folded(valueNameOf(valueName))).step();
        if (sqlite3_changes(write.db()) == 0)
            return ERROR_FILE_NOT_FOUND;
        touch(write.db(), target.id);
        write.commit();
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY handle, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD,
                             LPWSTR className, LPDWORD classLength, LPFILETIME lastWriteTime) {
    return guarded([&]() -> LSTATUS {
        std::shared_ptr<RegKey> key;
        if (LSTATUS status = resolveFor(handle, KEY_ENUMERATE_SUB_KEYS, key);
            status != ERROR_SUCCESS)
            return status;
        LSTATUS status;
        auto keys = listSubKeys(*key, status);
        if (status != ERROR_SUCCESS)
            return status;
        if (index >= keys.size())
            return ERROR_NO_MORE_ITEMS;
        if (LSTATUS copied = copyName(keys[index].name, name, nameLength); copied != ERROR_SUCCESS)
            return copied;
        if (className && classLength && *classLength)
            className[0] = L'\0';
        if (classLength)
            *classLength = 0;
        if (lastWriteTime)
            *lastWriteTime = toFileTime(keys[index].written);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegEnumValueW(HKEY handle, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                             LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    return guarded([&]() -> LSTATUS {
        std::shared_ptr<RegKey> key;
        if (LSTATUS status = resolveFor(handle, KEY_QUERY_VALUE, key); status != ERROR_SUCCESS)
            return status;
        LSTATUS status;
        auto values = listValues(*key, status);
        if (status != ERROR_SUCCESS)
            return status;
        if (index >= values.size())
            return ERROR_NO_MORE_ITEMS;
        const Value& value = values[index];
        if (LSTATUS copied = copyName(value.name, valueName, valueNameLength);
            copied != ERROR_SUCCESS)
            return copied;
        if (type)
            *type = value.type;
        return copyOut(presented(value, true), data, dataSize);
    });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY handle, LPWSTR className, LPDWORD classLength, LPDWORD,
                                LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                LPDWORD securityDescriptor, LPFILETIME lastWriteTime) {
    return guarded([&]() -> LSTATUS {
        std::shared_ptr<RegKey> key;
        if (LSTATUS status = resolve(handle, key); status != ERROR_SUCCESS)
            return status;
        LSTATUS status;
        auto keys = listSubKeys(*key, status);
        if (status != ERROR_SUCCESS)
            return status;
        auto allValues = listValues(*key, status);
        if (status != ERROR_SUCCESS)
            return status;
        if (className && classLength && *classLength)
            className[0] = L'\0';
        if (classLength)
            *classLength = 0;
        if (maxClassLength)
            *maxClassLength = 0;
        if (securityDescriptor)
            *securityDescriptor = 0;
        if (subKeys)
            *subKeys = DWORD(keys.size());
        if (values)
            *values = DWORD(allValues.size());
        DWORD longestKey = 0, longestName = 0, largest = 0;
        int64_t written = 0;
        for (const auto& k : keys) {
            longestKey = std::max(longestKey, DWORD(fromUtf8(k.name).size()));
            written = std::max(written, k.written);
        }
        for (const auto& v : allValues) {
            longestName = std::max(longestName, DWORD(fromUtf8(v.name).size()));
            largest = std::max(largest, DWORD(presented(v, true).size()));
        }
        if (maxSubKeyLength)
            *maxSubKeyLength = longestKey;
        if (maxValueNameLength)
            *maxValueNameLength = longestName;
        if (maxValueLength)
            *maxValueLength = largest;
        if (lastWriteTime)
            *lastWriteTime = toFileTime(written ? written : fileTimeNow());
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    return guarded([&]() -> LSTATUS { return deleteKey(key, subKey, false); });
}

LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    return guarded([&]() -> LSTATUS {
        const std::wstring wide = subKey ? ansiToWide(subKey) : std::wstring();
        return deleteKey(key, subKey ? wide.c_str() : nullptr, false);
    });
}

LSTATUS WINAPI RegEnumKeyExA(HKEY handle, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPSTR className, LPDWORD classLength,
                             LPFILETIME lastWriteTime) {
    if (!name || !nameLength)
        return ERROR_INVALID_PARAMETER;
    // Key names hold at most 255 characters.
    WCHAR wide[256];
    DWORD wideLength = 256;
    LSTATUS status = RegEnumKeyExW(handle, index, wide, &wideLength, reserved, nullptr, nullptr,
                                   lastWriteTime);
    if (status != ERROR_SUCCESS)
        return status;
    const std::string ansi = wideToAnsi(std::wstring_view(wide, wideLength));
    if (ansi.size() + 1 > *nameLength)
        return ERROR_MORE_DATA;
    std::memcpy(name, ansi.c_str(), ansi.size() + 1);
    *nameLength = static_cast<DWORD>(ansi.size());
    if (className && classLength && *classLength)
        className[0] = '\0';
    if (classLength)
        *classLength = 0;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    return guarded([&]() -> LSTATUS { return deleteKey(key, subKey, true); });
}

LSTATUS WINAPI RegOverridePredefKey(HKEY key, HKEY newKey) {
    return guarded([&]() -> LSTATUS {
        const int index = overrideIndex(key);
        if (index < 0)
            return ERROR_INVALID_HANDLE;
        std::shared_ptr<RegKey> target;
        if (newKey) {
            // Resolved before the lock: a predefined key may stand for
            // itself or for another one's mapping.
            LSTATUS status = resolve(newKey, target);
            if (status != ERROR_SUCCESS)
                return status;
        }
        Overrides& o = overrides();
        std::lock_guard guard(o.lock);
        o.keys[index] = std::move(target);
        o.any = o.keys[0] || o.keys[1] || o.keys[2];
        return ERROR_SUCCESS;
    });
}

BOOL CompatWin32_DenyRegistryWrites(HKEY root, LPCWSTR subKey) {
    if (root != HKEY_CURRENT_USER && root != HKEY_LOCAL_MACHINE)
        return FALSE;
    auto path = foldedPath(splitPath(subKey ? subKey : L""));
    std::lock_guard guard(denials().lock);
    denials().keys.emplace_back(root == HKEY_CURRENT_USER ? Hive::User : Hive::Machine,
                                std::move(path));
    return TRUE;
}

void CompatWin32_AllowRegistryWrites(void) {
    std::lock_guard guard(denials().lock);
    denials().keys.clear();
}
