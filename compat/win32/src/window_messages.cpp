// Registered window messages: one number per name for the whole machine,
// kept in a table file of the machine's runtime folder, so every process
// agrees and a name keeps its number until the machine restarts.
//
// The file is a list of records, each a name's key (internal/names.h, UTF-8)
// after its length (two bytes, little-endian); record i is message
// 0xC000 + i. Records are only ever appended, under an exclusive lock, so a
// number once read stays right and this process keeps what it has read.
#include <windows.h>
#include <win32/control.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/names.h"
#include "internal/text.h"

namespace win32 {
namespace {

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr size_t kRegisteredMessageCount = 0x10000 - kFirstRegisteredMessage;
constexpr size_t kLongestMessageName = 255; // as for any atom

struct RegisteredMessages {
    std::mutex lock;
    std::map<std::string, UINT> numbers; // by name key
    size_t read = 0;                     // records of the file known here
    UINT nextLocal = kFirstRegisteredMessage; // without a runtime folder
};

RegisteredMessages& registeredMessages() {
    static RegisteredMessages* instance = new RegisteredMessages;
    return *instance;
}

// Reads the whole file; false when it cannot be read.
bool readMessageTable(int fd, std::string& bytes) {
    bytes.clear();
    if (lseek(fd, 0, SEEK_SET) < 0)
        return false;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, size_t(got));
    }
}

bool appendMessageRecord(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += size_t(put);
    }
    return true;
}

// Learns the records this process has not read yet; answers the length of
// the whole records (a record cut short by a crash is not one).
size_t learnRecords(RegisteredMessages& table, const std::string& bytes) {
    size_t at = 0, index = 0;
    while (at + 2 <= bytes.size()) {
        size_t length = size_t(static_cast<unsigned char>(bytes[at])) |
                        size_t(static_cast<unsigned char>(bytes[at + 1])) << 8;
        if (length == 0 || at + 2 + length > bytes.size())
            break;
        if (index >= table.read && index < kRegisteredMessageCount)
            table.numbers.emplace(bytes.substr(at + 2, length),
                                  kFirstRegisteredMessage + UINT(index));
        at += 2 + length;
        ++index;
    }
    if (index > table.read)
        table.read = index;
    return at;
}

// The message's number from the machine's table, adding the name when it is
// new; 0 with the last error set when it cannot be had.
UINT numberFromFile(RegisteredMessages& table, const std::string& key, const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    UINT number = 0;
    std::string bytes;
    if (!readMessageTable(fd, bytes)) {
        SetLastError(ERROR_READ_FAULT);
    } else {
        size_t whole = learnRecords(table, bytes);
        auto found = table.numbers.find(key);
        if (found != table.numbers.end()) {
            number = found->second;
        } else if (table.read >= kRegisteredMessageCount) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        } else {
            std::string record;
            record += char(key.size() & 0xFF);
            record += char(key.size() >> 8);
            record += key;
            if ((whole == bytes.size() || ftruncate(fd, off_t(whole)) == 0) &&
                lseek(fd, off_t(whole), SEEK_SET) >= 0 && appendMessageRecord(fd, record)) {
                number = kFirstRegisteredMessage + UINT(table.read);
                table.numbers.emplace(key, number);
                ++table.read;
            } else {
                SetLastError(ERROR_WRITE_FAULT);
            }
        }
    }
    close(fd); // and with it the lock
    return number;
}

} // namespace
} // namespace win32

using namespace win32;

UINT RegisterWindowMessageW(LPCWSTR lpString) {
    if (!lpString || !*lpString || std::wstring_view(lpString).size() > kLongestMessageName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string key = toUtf8(nameKey(lpString));
    RegisteredMessages& table = registeredMessages();
    std::lock_guard guard(table.lock);
    auto found = table.numbers.find(key);
    if (found != table.numbers.end())
        return found->second;
    std::string runtime = CompatWin32_RuntimeDirectory();
    if (runtime.empty()) { // no machine-wide folder: numbers of this process only
        if (table.nextLocal == 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        UINT number = table.nextLocal;
        table.nextLocal = number == 0xFFFF ? 0 : number + 1;
        table.numbers.emplace(key, number);
        return number;
    }
    return numberFromFile(table, key, runtime + "/window-messages");
}
