// Threads, waits and named kernel objects, within a process and across processes.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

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
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(go));
    EXPECT_FALSE(CloseHandle(go));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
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
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)); // recursive for its owner
    std::thread other([&] {
        EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0));
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(DWORD(ERROR_NOT_OWNER), GetLastError());
    });
    other.join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    std::thread stillHeld([&] { EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0)); });
    stillHeld.join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    std::thread free([&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
        EXPECT_TRUE(ReleaseMutex(mutex));
    });
    free.join();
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
