// Threads, waits and named kernel objects, within a process and across processes.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define CORE_SYNC_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORE_SYNC_TEST_TSAN 1
#endif
#endif

namespace {

// Run by the arming thread's next try-take of a pthread mutex that it makes
// while nobody holds the machine-wide lock on named objects, that is, outside
// any creation step: lets a rival in at the worst moment.
thread_local std::function<void()>* t_beforeTryLock = nullptr;

#ifndef CORE_SYNC_TEST_TSAN
bool namedObjectsLocked() {
    std::string path = std::string(CompatWin32_RuntimeDirectory()) + "/objects/.lock";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
}
#endif

} // namespace

#ifndef CORE_SYNC_TEST_TSAN // ThreadSanitizer keeps this name for itself
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    static auto real =
        reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    if (t_beforeTryLock && !namedObjectsLocked())
        (*std::exchange(t_beforeTryLock, nullptr))();
    return real(mutex);
}
#endif

namespace {

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}
std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
} // ASCII names

// A name no other test program uses.
std::wstring uniqueName(const wchar_t* base) {
    return std::wstring(L"Local\\") + base + L"-" + std::to_wstring(GetCurrentProcessId());
}

} // namespace

// Child: creates the mutex named args[0] owned, signals args[1], then waits
// for args[2] and either returns holding it (args[3] == "exit") or releases it.
WIN32_TEST_CHILD(ownMutex) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, wide(args[0]).c_str());
    if (!mutex)
        return 2;
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed && WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
        return 3;
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(args[1]).c_str());
    HANDLE go = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(args[2]).c_str());
    if (!ready || !go)
        return 4;
    SetEvent(ready);
    WaitForSingleObject(go, 10000);
    if (args[3] == "release")
        ReleaseMutex(mutex);
    return existed ? 10 : 0; // ends without closing: the process's end closes it
}

// Child: once event args[1] is set, tries to take the existing mutex args[0],
// sets args[2], and after args[3] ends: 1 when it took the mutex.
WIN32_TEST_CHILD(rivalTake) {
    HANDLE go = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(args[1]).c_str());
    HANDLE tried = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(args[2]).c_str());
    HANDLE done = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(args[3]).c_str());
    if (!go || !tried || !done || WaitForSingleObject(go, 10000) != WAIT_OBJECT_0)
        return 2;
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, wide(args[0]).c_str());
    if (!mutex)
        return 3;
    DWORD result = WaitForSingleObject(mutex, 0);
    SetEvent(tried);
    WaitForSingleObject(done, 10000);
    if (result == WAIT_TIMEOUT)
        return 0;
    ReleaseMutex(mutex);
    return 1;
}

// Child: reports whether the mutex named args[0] already existed.
WIN32_TEST_CHILD(probeMutex) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(args[0]).c_str());
    if (!mutex)
        return 2;
    return GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
}

// Child: adds one to each of the first args[1] bytes of the mapping args[0].
WIN32_TEST_CHILD(touchMapping) {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide(args[0]).c_str());
    if (!mapping)
        return 2;
    auto* bytes = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!bytes)
        return 3;
    for (int i = 0; i < std::stoi(args[1]); ++i)
        ++bytes[i];
    UnmapViewOfFile(bytes);
    CloseHandle(mapping);
    return 0;
}

TEST(CoreThreads, ExitCodeIdAndWait) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static std::atomic<DWORD> seenId{0};
    static HANDLE gate;
    gate = go;
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            seenId = GetCurrentThreadId();
            WaitForSingleObject(gate, INFINITE);
            return DWORD(reinterpret_cast<uintptr_t>(parameter));
        },
        reinterpret_cast<LPVOID>(uintptr_t(42)), 0, &id);
    ASSERT_NE(nullptr, thread);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(DWORD(STILL_ACTIVE), code);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
    SetEvent(go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(42u, code);
    EXPECT_EQ(id, seenId.load());
    EXPECT_EQ(id, GetThreadId(thread));
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(go));
    EXPECT_FALSE(CloseHandle(go));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(CoreThreads, IdsAreDistinctAmongLiveThreadsAndStableWithinOne) {
    constexpr int kThreads = 8;
    struct Seen {
        DWORD first = 0, later = 0;
    };
    static Seen seen[kThreads];
    static HANDLE gate;
    gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[kThreads];
    DWORD ids[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                Seen& mine = seen[reinterpret_cast<uintptr_t>(parameter)];
                mine.first = GetCurrentThreadId();
                WaitForSingleObject(gate, INFINITE); // all alive at once
                mine.later = GetCurrentThreadId();
                return 0;
            },
            reinterpret_cast<LPVOID>(uintptr_t(i)), 0, &ids[i]);
        ASSERT_NE(nullptr, threads[i]);
    }
    SetEvent(gate);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kThreads, threads, TRUE, 10000));
    std::set<DWORD> distinct{GetCurrentThreadId()};
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(0u, seen[i].first) << i;
        EXPECT_EQ(seen[i].first, seen[i].later) << i;
        EXPECT_EQ(ids[i], seen[i].first) << i;
        EXPECT_EQ(ids[i], GetThreadId(threads[i])) << i;
        distinct.insert(seen[i].first);
        CloseHandle(threads[i]);
    }
    EXPECT_EQ(size_t(kThreads + 1), distinct.size());
    CloseHandle(gate);
}

TEST(CoreThreads, SuspendedAndCRunTimeStarts) {
    static std::atomic<int> runs{0};
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return DWORD(++runs); }, nullptr, CREATE_SUSPENDED,
        nullptr);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(thread, 20));
    EXPECT_EQ(0, runs.load());
    EXPECT_EQ(1u, ResumeThread(thread));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);

    unsigned id = 0;
    auto ex = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0, [](void*) -> unsigned { return 7; }, nullptr, 0, &id));
    ASSERT_NE(nullptr, ex);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ex, 10000));
    DWORD code = 0;
    GetExitCodeThread(ex, &code);
    EXPECT_EQ(7u, code);
    CloseHandle(ex);
}

TEST(CoreWaits, EventsAndSemaphoresAcrossThreads) {
    HANDLE autoReset = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(autoReset, 0));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(autoReset, 0)); // taken by the first wait

    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
    ResetEvent(manual);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(manual, 0));

    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 2, nullptr);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(0, previous);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
    EXPECT_EQ(DWORD(ERROR_TOO_MANY_POSTS), GetLastError());

    // A waiter on several objects wakes for the one another thread signals.
    HANDLE objects[] = {manual, autoReset};
    std::thread signaller([&] {
        Sleep(20);
        SetEvent(autoReset);
    });
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, objects, FALSE, 10000));
    signaller.join();

    // Waiting for all takes nothing unless it can take everything.
    HANDLE both[] = {semaphore, manual};
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForMultipleObjects(2, both, TRUE, 10));
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 0 + 1, &previous) == FALSE); // still 2 of 2
    SetEvent(manual);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 0));
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(1, previous);

    for (HANDLE h : {autoReset, manual, semaphore})
        CloseHandle(h);
}

TEST(CoreMutex, RecursiveOwnershipAndNotOwner) {
    std::wstring name = uniqueName(L"recursive");
    for (const wchar_t* named : {static_cast<const wchar_t*>(nullptr), name.c_str()}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        HANDLE mutex = CreateMutexW(nullptr, TRUE, named);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)); // recursive for its owner
        HANDLE twice[] = {mutex, mutex};
        EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(1, twice, TRUE, 0)); // three takes
        std::thread other([&] {
            EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0));
            EXPECT_FALSE(ReleaseMutex(mutex));
            EXPECT_EQ(DWORD(ERROR_NOT_OWNER), GetLastError());
        });
        other.join();
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_TRUE(ReleaseMutex(mutex));
        std::thread stillHeld(
            [&] { EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0)); });
        stillHeld.join();
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(DWORD(ERROR_NOT_OWNER), GetLastError());
        std::thread free([&] {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
            EXPECT_TRUE(ReleaseMutex(mutex));
        });
        free.join();
        CloseHandle(mutex);
    }
}

TEST(CoreMutex, CreatedOwnedIsOwnedBeforeAnotherProcessCanTakeIt) {
    std::wstring suffix = std::to_wstring(GetCurrentProcessId());
    std::wstring mutexName = L"Local\\created-owned-" + suffix, goName = L"rival-go-" + suffix,
                 triedName = L"rival-tried-" + suffix, doneName = L"rival-done-" + suffix;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, goName.c_str());
    HANDLE tried = CreateEventW(nullptr, TRUE, FALSE, triedName.c_str());
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, doneName.c_str());
    auto rival = win32testing::spawnChild(
        "rivalTake", {narrow(mutexName), narrow(goName), narrow(triedName), narrow(doneName)});
    bool rivalLetIn = false;
    std::function<void()> letRivalIn = [&] {
        rivalLetIn = true;
        SetEvent(go);
        WaitForSingleObject(tried, 10000);
    };
    // Should the new mutex be taken only after its creation step, the rival
    // gets its chance just before.
    t_beforeTryLock = &letRivalIn;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutexName.c_str());
    DWORD error = GetLastError();
    t_beforeTryLock = nullptr;
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), error);
    if (!rivalLetIn) {
        SetEvent(go);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(tried, 10000));
    }
    EXPECT_TRUE(ReleaseMutex(mutex)) << "created owned, yet not owned";
    SetEvent(done);
    EXPECT_EQ(0, rival.wait()) << "another process took a mutex created owned";
    for (HANDLE h : {mutex, go, tried, done})
        CloseHandle(h);
}

TEST(CoreMutex, AForkedChildDoesNotOwnItsParentsMutex) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, uniqueName(L"forked").c_str());
    ASSERT_NE(nullptr, mutex);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        bool owner = WaitForSingleObject(mutex, 0) != WAIT_TIMEOUT || ReleaseMutex(mutex);
        _exit(owner ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST(CoreMutex, AbandonedWhenTheOwningThreadEnds) {
    std::wstring name = uniqueName(L"abandoned-by-thread");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    std::thread owner([&] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE)); });
    owner.join();
    EXPECT_EQ(DWORD(WAIT_ABANDONED), WaitForSingleObject(mutex, 10000));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)); // healthy again
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST(CoreMutex, NamesAlreadyExistAcrossProcessesAndPrefixesAgree) {
    std::wstring bare = L"already-exists-" + std::to_wstring(GetCurrentProcessId());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + bare).c_str());
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    std::string bareName = narrow(bare);
    for (std::string name : {"Local\\" + bareName, "Global\\" + bareName, bareName}) {
        EXPECT_EQ(1, win32testing::spawnChild("probeMutex", {name}).wait()) << name;
    }
    HANDLE second = CreateMutexW(nullptr, FALSE, bare.c_str());
    EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
    CloseHandle(second);
    CloseHandle(mutex);
    // Once no process holds a handle, the name is free again.
    EXPECT_EQ(0, win32testing::spawnChild("probeMutex", {bareName}).wait());
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, bare.c_str()));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
    // Another kind of object cannot take the name of a live one.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, bare.c_str());
    EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, bare.c_str()));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
}

namespace {

// Reads `size` bytes from the pipe within 30 s; whether it could.
bool readWithin(int fd, void* into, size_t size) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 30000) == 1 && read(fd, into, size) == ssize_t(size);
}

// Child: makes the named mutex (owned), event and mapping args[0..2],
// starts five threads (four asleep, one making and closing events all the
// while), writes its id to the pipe args[3], and once a byte comes from the
// pipe args[4] ends through _exit 20 ms later, holding all three.
WIN32_TEST_CHILD(busyHolder) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, wide(args[0]).c_str());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide(args[1]).c_str());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                       wide(args[2]).c_str());
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (!mutex || !event || !view)
        return 2;
    for (int i = 0; i < 4; ++i)
        std::thread([] { Sleep(INFINITE); }).detach();
    std::thread([] {
        for (;;)
            CloseHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }).detach();
    pid_t self = getpid();
    char go;
    if (write(std::stoi(args[3]), &self, sizeof self) != ssize_t(sizeof self) ||
        !readWithin(std::stoi(args[4]), &go, 1)) {
        return 3;
    }
    Sleep(20);
    _exit(0);
}

} // namespace

// As a server started for a client runs: a grandchild whose parent has
// ended. Once a wait on it returns, nothing it held is left.
TEST(CoreNamedObjects, GoWithTheLastHolderWhoseEndWasSeen) {
    // Taking the ended holder's lingering lock for a holder fails most
    // cycles (132 to 200 of 200 in the plain build, 79 of 80 under
    // AddressSanitizer, on loaded machines), so a few dozen show it; a cycle
    // may take a second on a loaded machine. Fewer under ThreadSanitizer,
    // whose slowness hides the fault anyway.
#if defined(CORE_SYNC_TEST_TSAN)
    constexpr int kCycles = 10;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr int kCycles = 20;
#else
    constexpr int kCycles = 30;
#endif
    int cyclesLeavingSome = 0;
    std::string firstLeft;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::string suffix = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(cycle);
        const std::wstring names[] = {wide("Local\\busy-mutex-" + suffix),
                                      wide("Local\\busy-event-" + suffix),
                                      wide("Local\\busy-mapping-" + suffix)};
        int ready[2], go[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(go));
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) { // starts the holder and ends at once, leaving it to run on
            auto holder = win32testing::spawnChild(
                "busyHolder", {narrow(names[0]), narrow(names[1]), narrow(names[2]),
                               std::to_string(ready[1]), std::to_string(go[0])});
            _exit(holder.pid() > 0 ? 0 : 1);
        }
        close(ready[1]);
        close(go[0]);
        int status = -1;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_t holder = 0;
        ASSERT_TRUE(readWithin(ready[0], &holder, sizeof holder)) << "cycle " << cycle;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(holder));
        ASSERT_NE(nullptr, process) << "cycle " << cycle;
        ASSERT_EQ(1, write(go[1], "g", 1));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 30000)) << "cycle " << cycle;
        CloseHandle(process);
        close(ready[0]);
        close(go[1]);

        std::string left;
        HANDLE opened[] = {OpenMutexW(SYNCHRONIZE, FALSE, names[0].c_str()),
                           OpenEventW(SYNCHRONIZE, FALSE, names[1].c_str()),
                           OpenFileMappingW(FILE_MAP_READ, FALSE, names[2].c_str())};
        const std::function<HANDLE()> create[] = {
            [&] { return CreateMutexW(nullptr, FALSE, names[0].c_str()); },
            [&] { return CreateEventW(nullptr, TRUE, FALSE, names[1].c_str()); },
            [&] {
                return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                          names[2].c_str());
            }};
        const char* what[] = {"mutex", "event", "mapping"};
        for (int i = 0; i < 3; ++i) {
            HANDLE made = create[i]();
            EXPECT_NE(nullptr, made) << what[i] << ", cycle " << cycle;
            if (opened[i])
                left += std::string(" ") + what[i] + " opened;";
            if (GetLastError() == ERROR_ALREADY_EXISTS)
                left += std::string(" ") + what[i] + " already existed;";
            CloseHandle(made);
            if (opened[i])
                CloseHandle(opened[i]);
        }
        if (!left.empty()) {
            ++cyclesLeavingSome;
            if (firstLeft.empty())
                firstLeft = "cycle " + std::to_string(cycle) + ":" + left;
        }
    }
    EXPECT_EQ(0, cyclesLeavingSome) << "of " << kCycles << " cycles; first " << firstLeft;
}

// A child made by fork() holds its parent's objects as its parent does:
// after the parent's end, or its close, the object lives while the child does.
TEST(CoreNamedObjects, AForkedChildHoldsThemAfterItsParent) {
    struct Case {
        const char* what;
        bool parentCloses;
    };
    for (Case c : {Case{"the parent ends holding it", false},
                   Case{"the parent closes it, then ends", true}}) {
        SCOPED_TRACE(c.what);
        std::wstring name =
            uniqueName(L"forked-holder") + (c.parentCloses ? L"-closed" : L"-held");
        int ready[2], go[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(go));
        pid_t parent = fork();
        ASSERT_NE(-1, parent);
        if (parent == 0) {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
            if (!event)
                _exit(2);
            pid_t child = fork();
            if (child == 0) {
                char byte;
                _exit(readWithin(go[0], &byte, 1) ? 0 : 3);
            }
            if (child < 0 || !CompatWin32_AddProcessToMachine(DWORD(child)))
                _exit(4);
            if (c.parentCloses)
                CloseHandle(event);
            _exit(write(ready[1], &child, sizeof child) == ssize_t(sizeof child) ? 0 : 5);
        }
        close(ready[1]);
        close(go[0]);
        int status = -1;
        ASSERT_EQ(parent, waitpid(parent, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_t child = 0;
        ASSERT_TRUE(readWithin(ready[0], &child, sizeof child));
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(child));
        ASSERT_NE(nullptr, process);
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        EXPECT_NE(nullptr, event) << "gone while the forked child holds it";
        CloseHandle(event);
        ASSERT_EQ(1, write(go[1], "g", 1));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 30000));
        CloseHandle(process);
        close(ready[0]);
        close(go[1]);
        EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, name.c_str())) << "outlived its holders";
    }
}

namespace {

// The exit code of a child whose namespace the machine refused.
constexpr int kNamespaceRefused = 77;

// The file of the named object `name` ("Local\x", x needing no escape).
std::string objectFile(const std::string& name) {
    return std::string(CompatWin32_RuntimeDirectory()) + "/objects/" +
           name.substr(name.find('\\') + 1);
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Leaves this process `count` free descriptors: every other number below its
// (lowered) limit is taken. The descriptors that take them.
std::vector<int> leaveFreeDescriptors(int count) {
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            highest = fd;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = rlim_t(highest + 1 + count);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    for (int i = 0; i < count && !taken.empty(); ++i) {
        close(taken.back());
        taken.pop_back();
    }
    return taken;
}

// Makes, opens and closes a mutex beside `name`: what a process short of
// descriptors does next has run once with enough of them. (Also for the
// sanitizers' sake: UndefinedBehaviorSanitizer checks a type's first calls
// through a pipe, which a process with one free descriptor cannot make.)
void warmUp(const std::string& name) {
    std::wstring beside = wide(name + "-before");
    HANDLE made = CreateMutexW(nullptr, FALSE, beside.c_str());
    CloseHandle(OpenMutexW(SYNCHRONIZE, FALSE, beside.c_str()));
    CloseHandle(made);
}

// Makes the mutex args[0] owned, tells the pipe args[1], and once a byte
// comes from the pipe args[2] ends holding it. With args[3] other than "-",
// a child does, made after a first use, with only that many free
// descriptors as it makes it (it lists itself anew, with what it can read).
int holdMutex(const std::vector<std::string>& args) {
    auto hold = [&args](int freeDescriptors) {
        std::vector<int> taken;
        if (freeDescriptors >= 0)
            taken = leaveFreeDescriptors(freeDescriptors);
        HANDLE mutex = CreateMutexW(nullptr, TRUE, wide(args[0]).c_str());
        bool made = mutex && GetLastError() == ERROR_SUCCESS;
        for (int fd : taken)
            close(fd);
        char byte;
        return made && write(std::stoi(args[1]), "m", 1) == 1 &&
                       readWithin(std::stoi(args[2]), &byte, 1)
                   ? 0
                   : 3;
    };
    if (args[3] == "-")
        return hold(-1);
    warmUp(args[0]);
    pid_t child = fork();
    if (child == 0)
        _exit(hold(std::stoi(args[3])));
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 98;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes (args[1] "create") or opens ("open") the mutex args[0], with only
// args[2] free descriptors unless "-": 0 when it is the existing one, which
// another process owns; 10 made anew or not found, 11 another object (not
// owned), 12 failed.
int makeOrOpenMutex(const std::vector<std::string>& args) {
    warmUp(args[0]);
    std::vector<int> taken;
    if (args[2] != "-")
        taken = leaveFreeDescriptors(std::stoi(args[2]));
    HANDLE mutex = args[1] == "open" ? OpenMutexW(SYNCHRONIZE, FALSE, wide(args[0]).c_str())
                                     : CreateMutexW(nullptr, FALSE, wide(args[0]).c_str());
    DWORD error = GetLastError();
    int code = 10;
    if (mutex && (args[1] == "open" || error == ERROR_ALREADY_EXISTS))
        code = WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT ? 0 : 11;
    else if (!mutex && (args[1] == "create" || error != ERROR_FILE_NOT_FOUND))
        code = 12;
    for (int fd : taken)
        close(fd);
    return code;
}

std::string whatMakerFound(int code) {
    switch (code) {
    case 0:
        return "the holder's mutex";
    case 10:
        return "made anew, or not found: the living holder was taken for ended";
    case 11:
        return "another mutex under the name";
    case 12:
        return "failed";
    default:
        return "exit " + std::to_string(code);
    }
}

// In a pid namespace of its own, whose first process this is: a holder of
// the mutex args[0] ends while this process keeps the object's file locked,
// as the kernel may for an ended process a while; then the holder is left a
// zombie (args[1] "zombie"), or reaped ("free"), and its id given to another
// process ("reused"; "reused-3": and this process has three free descriptors
// as it makes the name). 0 when the name is made anew; 10 when the ended
// holder was taken for alive (or 20 and above: the scene could not be set).
int endedHolder(const std::vector<std::string>& args) {
    const std::wstring name = wide(args[0]);
    const std::string row = args[1];
    warmUp(args[0]);
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return 20;
    // Clock ticks since boot, the unit of a process's start time.
    auto ticks = [] {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return (now.tv_sec * 1000000000ll + now.tv_nsec) / (1000000000ll / sysconf(_SC_CLK_TCK));
    };
    pid_t holder = fork();
    const long long holderStarted = ticks(); // no earlier than the holder's start
    if (holder == 0) {
        HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
        char made = mutex && GetLastError() == ERROR_SUCCESS, byte;
        (void)!write(ready[1], &made, 1);
        _exit(readWithin(go[0], &byte, 1) ? 0 : 3);
    }
    char made = 0;
    if (holder < 0 || !readWithin(ready[0], &made, 1) || !made)
        return 21;
    int lingering = open(objectFile(args[0]).c_str(), O_RDONLY | O_CLOEXEC);
    if (lingering < 0 || flock(lingering, LOCK_SH) != 0 || write(go[1], "g", 1) != 1)
        return 22;
    siginfo_t info{};
    if (waitid(P_PID, holder, &info, WEXITED | (row == "zombie" ? WNOWAIT : 0)) != 0)
        return 23;
    pid_t other = -1;
    int stay[2] = {-1, -1};
    if (row.rfind("reused", 0) == 0) {
        FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!last)
            return kNamespaceRefused;
        bool set = std::fprintf(last, "%d", int(holder) - 1) > 0;
        if (std::fclose(last) != 0 || !set)
            return kNamespaceRefused;
        if (pipe(stay) != 0)
            return 24;
        while (ticks() <= holderStarted) // a start time of its own, as when an id comes round
            usleep(1000);
        other = fork();
        if (other == 0) {
            char byte;
            close(stay[1]);
            _exit(read(stay[0], &byte, 1) >= 0 ? 0 : 1);
        }
        close(stay[0]);
        if (other != holder)
            return 25;
    }
    std::vector<int> taken;
    if (row == "reused-3")
        taken = leaveFreeDescriptors(3);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    DWORD error = GetLastError();
    for (int fd : taken)
        close(fd);
    if (other > 0) {
        close(stay[1]);
        waitpid(other, nullptr, 0);
    }
    if (row == "zombie")
        waitpid(holder, nullptr, 0);
    return !mutex ? 12 : error == ERROR_ALREADY_EXISTS ? 10 : 0;
}

WIN32_TEST_CHILD(holdMutex) {
    return holdMutex(args);
}
WIN32_TEST_CHILD(makeOrOpenMutex) {
    return makeOrOpenMutex(args);
}

// Runs the mode args[1] (holdMutex, makeOrOpenMutex or endedHolder) with
// args[2...] in a child in a new pid namespace with a /proc of its own
// (args[0] "pid") or in a new time namespace whose boot clock is 1000 s ahead
// ("time").
WIN32_TEST_CHILD(inNamespace) {
    const bool pid = args[0] == "pid";
    if (unshare(pid ? CLONE_NEWPID | CLONE_NEWNS : CLONE_NEWTIME) != 0) {
        std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
        return kNamespaceRefused;
    }
    if (!pid) {
        FILE* offsets = std::fopen("/proc/self/timens_offsets", "w");
        bool set = offsets && std::fprintf(offsets, "boottime 1000 0\n") > 0;
        if (!offsets || std::fclose(offsets) != 0 || !set)
            return kNamespaceRefused;
    }
    pid_t child = fork();
    if (child == 0) {
        if (pid && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
            _exit(kNamespaceRefused);
        std::vector<std::string> rest(args.begin() + 2, args.end());
        _exit(args[1] == "holdMutex"         ? holdMutex(rest)
              : args[1] == "makeOrOpenMutex" ? makeOrOpenMutex(rest)
                                             : endedHolder(rest));
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 98;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the child `mode` in this process's namespaces (`ns` empty) or in a
// new one ("pid", "time").
win32testing::Process startIn(const std::string& ns, const std::string& mode,
                              std::vector<std::string> args) {
    if (ns.empty())
        return win32testing::spawnChild(mode, args);
    args.insert(args.begin(), {ns, mode});
    return win32testing::spawnChild("inNamespace", args);
}

// A holder of a mutex that lives on while another process makes or opens it.
struct Meeting {
    std::string holderIn, makerIn; // "" here, "pid" or "time": a new namespace
    std::string action = "create"; // or "open"
    std::string makerFree = "-";   // free descriptors the maker has left
    std::string holderFree = "-";  // the holder has left at its first use
};

// Runs the meeting over the mutex `name`: what the maker found (its exit
// code), or kNamespaceRefused. The object's file stays the holder's.
int meet(const Meeting& m, const std::string& name) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        ADD_FAILURE() << "pipe";
        return -1;
    }
    auto holder = startIn(m.holderIn, "holdMutex",
                          {name, std::to_string(ready[1]), std::to_string(go[0]), m.holderFree});
    close(ready[1]);
    close(go[0]);
    char byte;
    int found = -1;
    if (!readWithin(ready[0], &byte, 1)) {
        int code = holder.wait();
        if (code != kNamespaceRefused)
            ADD_FAILURE() << "the holder did not make the mutex: exit " << code;
        found = code == kNamespaceRefused ? kNamespaceRefused : -1;
    } else {
        const ino_t made = inodeOf(objectFile(name));
        found = startIn(m.makerIn, "makeOrOpenMutex", {name, m.action, m.makerFree}).wait();
        EXPECT_EQ(made, inodeOf(objectFile(name))) << "the living holder's file was unlinked";
        EXPECT_EQ(1, write(go[1], "g", 1));
        EXPECT_EQ(0, holder.wait()) << "the holder";
    }
    close(ready[0]);
    close(go[1]);
    return found;
}

} // namespace

// A holder in another pid or time namespace than the process judging it
// counts as alive: its id, or its start time, means another process there.
// Whichever side the holder is on, a process that makes the name gets the
// holder's mutex and one that opens it finds it; nothing is unlinked.
TEST(CoreNamedObjects, AHolderInAnotherNamespaceCountsAsAlive) {
    std::vector<std::string> refused;
    int n = 0;
    for (std::string ns : {"pid", "time"}) {
        for (bool holderInside : {true, false}) {
            for (std::string action : {"create", "open"}) {
                std::string what = "holder " + std::string(holderInside ? "in" : "outside") +
                                   " a new " + ns + " namespace, " + action;
                SCOPED_TRACE(what);
                Meeting m;
                (holderInside ? m.holderIn : m.makerIn) = ns;
                m.action = action;
                std::string name =
                    "Local\\ns-holder-" + std::to_string(getpid()) + "-" + std::to_string(++n);
                int found = meet(m, name);
                if (found == kNamespaceRefused)
                    refused.push_back(what);
                else
                    EXPECT_EQ(0, found) << whatMakerFound(found);
            }
        }
    }
    if (!refused.empty()) {
        std::string list;
        for (const auto& each : refused)
            list += "\n  " + each;
        GTEST_SKIP() << "the machine refused a new namespace (unshare needs privileges); not run:"
                     << list;
    }
}

// A holder whose state this process cannot read counts as alive: this
// process has two or three free descriptors (for /proc, a pidfd), or the
// holder could not read its own start time (it had two free descriptors).
TEST(CoreNamedObjects, AHolderWhoseStateCannotBeReadCountsAsAlive) {
    struct Case {
        const char* what;
        std::string makerFree, holderFree;
    };
    int n = 0;
    for (const Case& c : {Case{"the maker has two free descriptors", "2", "-"},
                          Case{"the maker has three free descriptors", "3", "-"},
                          Case{"the holder is listed without its start time", "-", "2"}}) {
        SCOPED_TRACE(c.what);
        for (std::string action : {"create", "open"}) {
            Meeting m;
            m.action = action;
            m.makerFree = c.makerFree;
            m.holderFree = c.holderFree;
            std::string name =
                "Local\\unread-holder-" + std::to_string(getpid()) + "-" + std::to_string(++n);
            int found = meet(m, name);
            EXPECT_EQ(0, found) << action << ": " << whatMakerFound(found);
        }
    }
}

// A holder has ended once its id is free, a wait on it would return (a
// zombie), or its id is another process's (also with three free
// descriptors): the name is made anew although its file is still locked.
// In a pid namespace of its own, where an id can be handed out again.
TEST(CoreNamedObjects, AHolderWhoseIdIsFreeOrAnotherProcesssHasEnded) {
    std::vector<std::string> refused;
    for (std::string row : {"free", "zombie", "reused", "reused-3"}) {
        SCOPED_TRACE(row);
        std::string name = "Local\\ended-holder-" + std::to_string(getpid()) + "-" + row;
        int code = startIn("pid", "endedHolder", {name, row}).wait();
        if (code == kNamespaceRefused) {
            refused.push_back(row);
            continue;
        }
        EXPECT_EQ(0, code) << (code == 10 ? "the ended holder was taken for alive"
                               : code == 12
                                   ? "failed"
                                   : "the scene could not be set: " + std::to_string(code));
    }
    if (!refused.empty()) {
        std::string list;
        for (const auto& each : refused)
            list += " " + each;
        GTEST_SKIP() << "the machine refused a new pid namespace or its ns_last_pid (needs "
                        "privileges); not run:"
                     << list;
    }
}

namespace {

// The system call the thread `tid` of this process waits in, or -1.
long waitingIn(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    return in >> call ? call : -1;
}

// A thread that runs `body` and tells its id.
struct Actor {
    std::atomic<pid_t> tid{0};
    std::thread thread;
    explicit Actor(std::function<void()> body)
        : thread([this, body] {
              tid = pid_t(syscall(SYS_gettid));
              body();
          }) {}
    // Whether it comes to wait in the system call `call` (within 30 s).
    bool waitsIn(long call) {
        return win32testing::eventually([&] { return tid != 0 && waitingIn(tid) == call; });
    }
};

} // namespace

// A thread opens the object as another closes the process's last handle to
// it (the close's reference is gone, its bookkeeping not yet done): the
// opener holds the object, so it stays listed and keeps its name, and
// another process finds it. The scene: while this thread holds the machine-
// wide lock, a third thread's open waits for it inside the process's own
// lock, the opener waits for that first, then the closer.
TEST(CoreNamedObjects, AnOpenAsTheLastHandleClosesKeepsTheName) {
    const std::string name = "Local\\open-as-closed-" + std::to_string(getpid());
    const std::wstring wideName = wide(name);
    HANDLE last = CreateMutexW(nullptr, FALSE, wideName.c_str());
    ASSERT_NE(nullptr, last);
    const ino_t made = inodeOf(objectFile(name));
    int global = open((std::string(CompatWin32_RuntimeDirectory()) + "/objects/.lock").c_str(),
                      O_RDWR | O_CLOEXEC);
    ASSERT_EQ(0, flock(global, LOCK_EX));
    HANDLE opened = nullptr;
    Actor third(
        [&] { CloseHandle(OpenMutexW(SYNCHRONIZE, FALSE, (wideName + L"-other").c_str())); });
    bool set = third.waitsIn(SYS_flock);
    std::unique_ptr<Actor> opener, closer;
    if (set) {
        opener = std::make_unique<Actor>(
            [&] { opened = OpenMutexW(SYNCHRONIZE, FALSE, wideName.c_str()); });
        set = opener->waitsIn(SYS_futex);
    }
    if (set) {
        closer = std::make_unique<Actor>([&] { CloseHandle(last); });
        set = closer->waitsIn(SYS_futex);
    }
    close(global);
    third.thread.join();
    if (opener)
        opener->thread.join();
    if (closer)
        closer->thread.join();
    else
        CloseHandle(last);
    ASSERT_TRUE(set) << "a thread did not come to wait where the scene needs it";
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(made, inodeOf(objectFile(name))) << "the held object lost its name";
    EXPECT_EQ(1, win32testing::spawnChild("probeMutex", {name}).wait())
        << "another process made the name anew";
    CloseHandle(opened);
}

TEST(CoreMutex, AbandonedWhenTheOwningProcessEndsAndHandedOverOnRelease) {
    struct Case {
        const char* how;
        DWORD expected;
    };
    for (Case c : {Case{"exit", DWORD(WAIT_ABANDONED)}, Case{"release", DWORD(WAIT_OBJECT_0)}}) {
        std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"-" + wide(c.how);
        std::wstring mutexName = L"Local\\owned-" + suffix, readyName = L"ready-" + suffix,
                     goName = L"go-" + suffix;
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, goName.c_str());
        auto child = win32testing::spawnChild(
            "ownMutex", {narrow(mutexName), narrow(readyName), narrow(goName), c.how});
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 10000)) << c.how;
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str());
        ASSERT_NE(nullptr, mutex);
        EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0)) << c.how;
        SetEvent(go);
        EXPECT_EQ(c.expected, WaitForSingleObject(mutex, 10000)) << c.how;
        EXPECT_EQ(0, child.wait());
        // The object outlives its creator while this process holds a handle.
        EXPECT_TRUE(ReleaseMutex(mutex));
        HANDLE again = CreateMutexW(nullptr, FALSE, mutexName.c_str());
        EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
        for (HANDLE h : {again, mutex, ready, go})
            CloseHandle(h);
    }
}

TEST(CoreWaits, NamedEventAndSemaphoreShareState) {
    std::wstring name = uniqueName(L"shared-semaphore");
    HANDLE first = CreateSemaphoreW(nullptr, 0, 1, name.c_str());
    HANDLE second = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(second, 0));
    EXPECT_TRUE(ReleaseSemaphore(first, 1, nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));
    CloseHandle(first);
    CloseHandle(second);
}

TEST(CoreTime, ScaledTimeSourceRunsSleepsAndTimeoutsFast) {
    CompatWin32_SetTimeScale(1000); // a simulated second per real millisecond
    ULONGLONG start = GetTickCount64();
    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    Sleep(5000);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(event, 3000));
    HANDLE objects[] = {event, event};
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForMultipleObjects(2, objects, FALSE, 2000));
    GetSystemTimeAsFileTime(&after);
    CompatWin32_SetTimeScale(1);
    EXPECT_GE(GetTickCount64() - start, 10000u);
    auto ticks = [](const FILETIME& t) {
        return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    EXPECT_GE(ticks(after) - ticks(before), 10000u * 10000u); // 100-ns units
    CloseHandle(event);
}

TEST(CoreMapping, NamedMappingIsSharedAndLivesWhileHeld) {
    std::wstring name = uniqueName(L"HWNDMapping{62B7E648}");
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 640, name.c_str());
    ASSERT_NE(nullptr, mapping);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    auto* bytes =
        static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 640));
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0, bytes[0]);
    EXPECT_EQ(0, bytes[639]);
    bytes[0] = 41;
    bytes[639] = 7;
    EXPECT_EQ(0, win32testing::spawnChild("touchMapping", {narrow(name), "640"}).wait());
    EXPECT_EQ(42, bytes[0]);
    EXPECT_EQ(8, bytes[639]);
    // Creating it again opens it, at its own size.
    HANDLE again =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name.c_str());
    EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
    auto* view = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 640));
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(8, view[639]);
    EXPECT_EQ(nullptr, MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 641));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(bytes));
    EXPECT_FALSE(UnmapViewOfFile(bytes));
    CloseHandle(again);
    CloseHandle(mapping);
    EXPECT_EQ(2, win32testing::spawnChild("touchMapping", {narrow(name), "1"})
                     .wait()); // gone with its last handle
}

namespace {

// Writes to args[0] the runtime folder this process got ("folder <path>")
// and what creating a named mutex answered ("mutex <created|failed> <error>").
WIN32_TEST_CHILD(reportRuntimeFolder) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\RuntimeFolderProbe");
    DWORD error = GetLastError();
    FILE* out = std::fopen(args[0].c_str(), "w");
    if (!out)
        return 2;
    std::fprintf(out, "folder %s\nmutex %s %lu\n", CompatWin32_RuntimeDirectory(),
                 mutex ? "created" : "failed", static_cast<unsigned long>(error));
    std::fclose(out);
    return 0;
}

TEST(CoreRuntimeFolder, OnlyAFolderOfThisUserClosedToOthersIsUsed) {
    struct Case {
        const char* what;
        std::function<bool(const std::string& base)> prepare; // false: cannot be staged here
        bool usable;
    };
    auto folder = [](mode_t mode) {
        return [mode](const std::string& base) {
            return mkdir(base.c_str(), 0700) == 0 && chmod(base.c_str(), mode) == 0;
        };
    };
    const Case cases[] = {
        {"made afresh", [](const std::string&) { return true; }, true},
        {"ours, readable by others", folder(0755), true},
        {"ours, open to others", folder(0777), false},
        {"ours, writable by the group", folder(0770), false},
        {"a link to a private folder",
         [](const std::string& base) {
             std::string real = base + ".real";
             return mkdir(real.c_str(), 0700) == 0 && symlink(real.c_str(), base.c_str()) == 0;
         },
         false},
        {"a file",
         [](const std::string& base) {
             int fd = creat(base.c_str(), 0600);
             return fd >= 0 && close(fd) == 0;
         },
         false},
        {"another user's",
         [](const std::string& base) {
             return geteuid() == 0 && mkdir(base.c_str(), 0700) == 0 &&
                    chown(base.c_str(), 65534, 65534) == 0;
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string xdg = win32testing::machineRoot() + "/xdg-" + std::to_string(++n);
        ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
        std::string base = xdg + "/ostwick";
        if (!c.prepare(base)) {
            std::printf("skipped: %s cannot be staged here\n", c.what);
            continue;
        }
        std::string report = xdg + ".report";
        auto child =
            win32testing::spawnChild("reportRuntimeFolder", {report}, {{"XDG_RUNTIME_DIR", xdg}});
        ASSERT_EQ(child.wait(), 0);
        std::ifstream in(report);
        std::string folderLine, mutexLine;
        ASSERT_TRUE(std::getline(in, folderLine) && std::getline(in, mutexLine));
        if (c.usable) {
            EXPECT_EQ(folderLine.rfind("folder " + base + "/", 0), 0u) << folderLine;
            EXPECT_EQ(mutexLine.rfind("mutex created", 0), 0u) << mutexLine;
            struct stat st {};
            ASSERT_EQ(lstat(base.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_EQ(folderLine, "folder ");
            EXPECT_EQ(mutexLine, "mutex failed " + std::to_string(ERROR_ACCESS_DENIED));
        }
    }
}

} // namespace
