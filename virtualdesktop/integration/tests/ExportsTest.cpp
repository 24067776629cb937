// The library as the client uses it: a client stand-in process loads it
// with LoadLibraryW and GetProcAddress and drives it while this process
// plays the thin client on both streams. The stand-in writes what each call
// answered to a transcript, which the test compares. A second process sees
// the client's process-running mutex.
//
// This program does not link the message classes: the library carries its
// own, and both would register the schema with the one protobuf run time.
#include "DovrelIntegration.h"
#include "DovrelObserverSafe.h"

#include <LogCapture.h>

#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <vdi/ThinClient.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Bound for every wait in both processes (observer events, thin-client receives, the focus poll);
// kWaitMs is the same span for the Win32 waits, which take milliseconds.
constexpr auto kWait = 30s;
constexpr DWORD kWaitMs = 30000;
// Name of the mutex the tests expect to be owned while a process has the library initialised; the
// second test opens it by this name to see who owns it.
const wchar_t kRunningMutex[] = L"Local\\KorvaneDovrelCIntegrationProcessRunning";
// All three events are manual-reset, so once set they stay set for every waiter until reset; the
// ready event is set by both child kinds, which is why the mutex test resets it first.
const wchar_t kReady[] = L"Local\\dovrel.exports.ready";       // stand-in initialised
const wchar_t kWindowsMade[] = L"Local\\dovrel.exports.windows"; // its Pellum window is up
const wchar_t kRelease[] = L"Local\\dovrel.exports.release";     // the holder may end

// Copies each char into a wchar_t one for one, so the result is right only for ASCII text such as
// the library path.
std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Creates the named manual-reset event, not yet set, or opens it when the other process made it
// first, so both sides get the same event; handles are kept until the process ends.
HANDLE namedEvent(const wchar_t* name) {
    return CreateEventW(nullptr, TRUE, FALSE, name);
}

// Every export, found by name.
struct Exports {
    // No FreeLibrary follows, so the looked-up pointers stay valid for the whole child.
    HMODULE module = nullptr;
    // Number of lookups that succeeded; the client stops unless all 31 were found, so no later
    // call goes through a null pointer.
    int found = 0;
// First pass over the list: one pointer member per export, typed from the function's declaration,
// so a call with the wrong arguments fails to compile.
#define DOVREL_EXPORT(name) decltype(&::name) name = nullptr;
#include "ExportList.h"
#undef DOVREL_EXPORT

    // Second pass over the same list: each export is looked up by its own name as text, so it must
    // be exported undecorated; a missing one stays null and is not counted.
    explicit Exports(HMODULE m) : module(m) {
#define DOVREL_EXPORT(fn)                                                                          \
    fn = reinterpret_cast<decltype(&::fn)>(GetProcAddress(module, #fn));                           \
    found += fn != nullptr;
#include "ExportList.h"
#undef DOVREL_EXPORT
    }
};

// The client's observer: availability, status and requests, waited for.
class ClientObserver : public DovrelObserver {
public:
    // Each callback becomes one text event, and the test waits for the exact text, e.g. a connect
    // reports "available 1".
    void communicationStreamAvailabilityChange(bool available) override {
        add(std::string("available ") + (available ? "1" : "0"));
    }
    // std::to_string on a bool goes through int, so a status that is not connected reads "tarnel 0
    // SEP1 100".
    void tarnelStatusUpdated(bool connected, std::string device, std::string number) override {
        add("tarnel " + std::to_string(connected) + " " + device + " " + number);
    }
    void onSrtpInfoRequired() override { add("srtp"); }
    void certificatesRequired() override { add("certificates"); }
    void onLSCRequired() override { add("lsc"); }

    // True as soon as the event is in the list, including one recorded before the call, since
    // events are never removed; false once kWait passes.
    bool waitFor(const std::string& event) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }

private:
    // Appends and wakes every waiter under the same lock, so a waiter cannot miss an event between
    // its check and its wait.
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Lines of "what: answer", written to the file the test reads.
class Transcript {
public:
    // Opening the stream truncates any transcript left by an earlier run.
    explicit Transcript(const std::string& path) : out_(path) {}
    // Writes the answer as it streams, so a bool reads 1 or 0; flushing each line keeps what was
    // written in the file even if the child crashes later.
    template <class T> void operator()(const std::string& what, const T& answer) {
        out_ << what << ": " << answer << '\n';
        out_.flush();
    }

private:
    std::ofstream out_;
};

LRESULT CALLBACK plainWindow(HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProcW(h, m, w, l);
}

HWND makeWindow(const wchar_t* title, HWND parent, DWORD style) {
    return CreateWindowExW(0, L"qwil_manager1", title, style, 0, 0, 100, 100, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

} // namespace

// The client stand-in: args[0] the transcript.
WIN32_TEST_CHILD(client) {
    // Each t call adds one line, and the order must match the first test's expected list line for
    // line.
    Transcript t(args.at(0));
    // The capture starts before the load, so every line the library logs from then on is counted.
    vdtest::LogCapture log("DovrelCIntegration");
    HMODULE module = LoadLibraryW(widen(DOVREL_INTEGRATION_PATH).c_str());
    t("loaded", module != nullptr);
    if (!module)
        return 1;
    Exports e(module);
    t("exports found", e.found);
    // Any other count ends the child with 1, which the parent sees as a failed wait and a short
    // transcript.
    if (e.found != 31)
        return 1;

    // Before any object: a null handle is refused at once, without a line.
    bool flag = true;
    // With a null handle every call is expected to answer the same code, and the capture is
    // expected to stay empty through all of them.
    const int nullResults[] = {
        e.addDovrelObserver(nullptr, nullptr),
        e.onAddressPropertyChanged(nullptr, "a"),
        e.onSelectedPhoneDevicePropertyChanged(nullptr, "a"),
        e.onHealthStatusPropertyChanged(nullptr, "a"),
        e.onMediaStartOptionPropertyChanged(nullptr, "a"),
        e.onLogLevelPropertyChanged(nullptr, "DEBUG"),
        e.onLocalePropertyChanged(nullptr, "a"),
        e.onCurrentLocalePropertyChanged(nullptr, 1033),
        e.onUcClientStartUp(nullptr, "a", "b"),
        e.onUserAuthenticationStatusChanged(nullptr, "a", "b"),
        e.onVolumeChanged(nullptr, 3),
        e.onEmCredentialsAvailable(nullptr, "a", "b", "c"),
        e.onUCClientIsPreferredHead(nullptr, true),
        e.triggerTestAudioSound(nullptr),
        e.triggerDovrelSettingsDeviceMenu(nullptr, 7),
        e.isSendIStreamAvailable(nullptr, &flag),
        e.onSrtpEvent(nullptr, "a", "b"),
        e.onSrtpEventSafe(nullptr, "a", 1, "b", 1),
        e.onCertificateEvent(nullptr, "a"),
        e.onCertificateEventSafe(nullptr, "a", 1),
        e.onRingtoneChange(nullptr, "a"),
        e.onRingtoneChangeSafe(nullptr, "a"),
        e.onMuteRingtone(nullptr, "a"),
        e.onMuteRingtoneSafe(nullptr, "a"),
        e.onDNDStateChange(nullptr, "a"),
        e.onDNDStateChangeSafe(nullptr, "a"),
    };
    std::string answers;
    // Each answer is followed by a space, so the expected text ends with one.
    for (int r : nullResults)
        answers += std::to_string(r) + " ";
    t("null handle", answers);
    t("null handle lines", log.texts().size());
    // Shutdown before any initialise is refused like a null handle.
    t("shutdown without object", e.ShutdownDovrelC());

    // The application-data path fits only with its terminator.
    char path[MAX_PATH] = {};
    t("app data path", e.getAppDataPath(path, sizeof path));
    // Length without the terminator, so this size is one byte too small.
    const unsigned length = static_cast<unsigned>(strlen(path));
    // Keeps the text from the first \Korvane on, so the user-specific start of the path stays out
    // of the transcript.
    t("ends", std::string(path).substr(std::string(path).find("\\Korvane")));
    char exact[MAX_PATH];
    // Filled with x so a call that writes nothing can be told from one that writes part of the
    // path.
    std::memset(exact, 'x', sizeof exact);
    // No room for the terminator: expected to be refused with nothing written, which the first
    // byte still being x shows.
    t("size = length", e.getAppDataPath(exact, length));
    t("untouched", exact[0] == 'x');
    // Exactly room for path and terminator; the string compare next relies on the terminator being
    // written.
    t("size = length + 1", e.getAppDataPath(exact, length + 1));
    t("same path", std::string(exact) == path);
    // A null buffer is refused even with a size given.
    t("null buffer", e.getAppDataPath(nullptr, 10));

    // The handle exists before initialise and stays the same through both initialise calls, of
    // which only the first succeeds.
    DovrelCHandle first = e.GetDovrelCHandle();
    t("handle before initialise", first != nullptr);
    t("initialise", e.initializeDovrelC());
    t("same handle", e.GetDovrelCHandle() == first);
    t("initialise again", e.initializeDovrelC());
    t("still the same handle", e.GetDovrelCHandle() == first);
    DovrelCHandle h = first;

    ClientObserver observer;
    // The observer is added before ready is set, and the parent connects the streams only after
    // ready, so the availability report cannot come before the observer.
    t("add observer", e.addDovrelObserver(h, &observer));
    SetEvent(namedEvent(kReady));
    t("thin client connected", observer.waitFor("available 1"));
    // Reset to false so a true answer proves the call wrote it.
    flag = false;
    t("send stream available", e.isSendIStreamAvailable(h, &flag));
    t("available", flag);

    // The parent waits for this address on its receiving stream before it sends the status.
    t("address", e.onAddressPropertyChanged(h, "10.0.0.1"));
    // Cleared so only the two locale calls are counted.
    log.clear();
    t("locale 1033", e.onCurrentLocalePropertyChanged(h, 1033));
    // The high word is set; both calls are expected to log the same 1033 line, which gives a count
    // of two.
    t("locale 65536 + 1033", e.onCurrentLocalePropertyChanged(h, 65536 + 1033));
    const auto texts = log.texts();
    t("locale lines", std::count(texts.begin(), texts.end(), "New locale value 1033 received."));

    // The handle is now valid, so each refusal comes from the argument: null text, a null
    // out-flag, a negative length, or a null pointer with a nonzero length.
    t("null address", e.onAddressPropertyChanged(h, nullptr));
    t("null client version", e.onUcClientStartUp(h, "client", nullptr));
    t("null available flag", e.isSendIStreamAvailable(h, nullptr));
    t("negative length", e.onSrtpEventSafe(h, "s", -1, "k", 1));
    t("null with a length", e.onCertificateEventSafe(h, nullptr, 4));
    // A null pointer with length 0 is accepted.
    t("null without length", e.onCertificateEventSafe(h, nullptr, 0));
    t("unknown log level", e.onLogLevelPropertyChanged(h, "LOUD"));
    // Expected to answer the same code as a null handle even though the handle is valid.
    t("not carried out", e.onEmCredentialsAvailable(h, "u", "p", "t"));

    // The thin client's status reaches the observer.
    t("status observed", observer.waitFor("tarnel 0 SEP1 100"));

    // The client's main window, minimised, with its search field two levels
    // down; another window of the process is in the foreground.
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = plainWindow;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"qwil_manager1";
    // The result is not checked; creating the windows below fails if the class did not register.
    RegisterClassExW(&windowClass);
    HWND other = makeWindow(L"Another", nullptr, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND pellum = makeWindow(L"Korvane Pellum", nullptr, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    // Minimised here so the checks below can see it restored after the parent's request.
    ShowWindow(pellum, SW_MINIMIZE);
    HWND pane = makeWindow(L"pane", pellum, WS_CHILD);
    // Grandchild of the main window; the poll below waits for it to be focused.
    HWND search = makeWindow(L"Pellum Search Window", pane, WS_CHILD);
    // Another window holds the foreground, so the main window reaching it is a real change.
    SetForegroundWindow(other);
    // The parent sends its request only after this, so the windows exist when it arrives.
    SetEvent(namedEvent(kWindowsMade));
    COMPAT_WINDOW_STATE state = {};
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Polls the search field's recorded state every 2 ms until it has been focused, the state
    // query fails, or kWait passes; the last state read is reported either way.
    while (CompatWin32_GetWindowState(search, &state) && state.focusCount == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    t("search field focused", state.focusCount);
    // Reuses the same struct for the main window's recorded state.
    CompatWin32_GetWindowState(pellum, &state);
    t("restored", state.lastShowCommand == SW_RESTORE && !state.iconic);
    // Both counts must be nonzero: the window was set to the foreground and brought to the top at
    // least once.
    t("to the front", state.foregroundCount > 0 && state.bringToTopCount > 0);
    t("foreground", GetForegroundWindow() == pellum);

    // The first shutdown succeeds; a second one and an initialise after it are both refused.
    t("shutdown", e.ShutdownDovrelC());
    t("shutdown again", e.ShutdownDovrelC());
    t("handle after shutdown", e.initializeDovrelC());
    // The pane and search field go with their parent window.
    DestroyWindow(pellum);
    DestroyWindow(other);
    return 0;
}

// Holds the process-running mutex until released, then ends without a
// shutdown, as a client that ends.
WIN32_TEST_CHILD(holder) {
    // Return codes 1 to 3 show through the parent's wait which step failed.
    HMODULE module = LoadLibraryW(widen(DOVREL_INTEGRATION_PATH).c_str());
    if (!module)
        return 1;
    Exports e(module);
    // After this the second test expects the process-running mutex to be owned.
    if (e.initializeDovrelC() != 0)
        return 2;
    SetEvent(namedEvent(kReady));
    // Waits until the test has checked the mutex; returning without ShutdownDovrelC ends the
    // process with the mutex still owned, so the test sees it abandoned.
    if (WaitForSingleObject(namedEvent(kRelease), kWaitMs) != WAIT_OBJECT_0)
        return 3;
    return 0;
}

namespace {

// Waits for a block equal to `expected` on `thin`: false when none came.
bool receiveBlock(vdi::ThinClient& thin, const std::string& expected) {
    // Other blocks are skipped; each receive gets its own kWait, so false means one full wait
    // passed with nothing arriving.
    for (;;) {
        auto received = thin.receive(kWait);
        if (!received)
            return false;
        // Compares raw bytes over the received size, so zero bytes inside the expected block
        // count.
        if (std::string(reinterpret_cast<const char*>(received->data()), received->size()) ==
            expected)
            return true;
    }
}

// One string per line without its newline; a missing file gives an empty list, which fails the
// comparison.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(DovrelExports, ClientStandInDrivesTheLibraryAgainstTheThinClient) {
    using namespace std::string_literals;
    // Made before the child starts; whichever process creates them first, both get the same
    // events.
    HANDLE ready = namedEvent(kReady);
    HANDLE windowsMade = namedEvent(kWindowsMade);
    const std::string transcript = win32testing::machineRoot() + "/client-transcript.txt";
    auto client = win32testing::spawnChild("client", {transcript});
    // The streams are connected only after the child has initialised and added its observer.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, kWaitMs)) << "stand-in not initialised";

    // As used here, the library's messages arrive on toThin and the test sends to it on fromThin.
    vdi::ThinClient toThin("DovrelcLibQ");
    vdi::ThinClient fromThin("DovrelQ");
    ASSERT_EQ(vdi::ThinClient::Connect::Connected, toThin.connect(kWait));
    ASSERT_EQ(vdi::ThinClient::Connect::Connected, fromThin.connect(kWait));
    // CONFIGURATION {TARNEL, "10.0.0.1"}
    EXPECT_TRUE(receiveBlock(toThin, "\x08\x01\x22\x0c\x08\x00\x12\x08" "10.0.0.1"s));
    // TARNEL_STATUS {not connected, "SEP1", "100"}
    const std::string status = "\x08\x02\x2a\x0d\x08\x01\x12\x04SEP1\x1a\x03" "100"s;
    // Sent only after the address arrived, so the library's streams are up; the child is waiting
    // for this status.
    EXPECT_EQ(0, fromThin.send(status.data(), status.size()));
    // The request below goes only once the child's windows exist.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(windowsMade, kWaitMs)) << "no window";
    // CONFIGURATION {MAKECALL}
    const std::string makeCall = "\x08\x01\x22\x02\x08\x0b"s;
    // The child waits after this for its main window to come forward with the search field
    // focused.
    EXPECT_EQ(0, fromThin.send(makeCall.data(), makeCall.size()));
    // Exit code 0 means the child reached its end and wrote the whole transcript.
    EXPECT_EQ(0, client.wait());

    const std::vector<std::string> expected = {
        "loaded: 1",
        "exports found: 31",
        "null handle: 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 6 ",
        "null handle lines: 0",
        "shutdown without object: 6",
        "app data path: 0",
        "ends: \\Korvane\\Unified Communications\\Virtualisation",
        "size = length: 24",
        "untouched: 1",
        "size = length + 1: 0",
        "same path: 1",
        "null buffer: 87",
        "handle before initialise: 1",
        "initialise: 0",
        "same handle: 1",
        "initialise again: 6",
        "still the same handle: 1",
        "add observer: 0",
        "thin client connected: 1",
        "send stream available: 0",
        "available: 1",
        "address: 0",
        "locale 1033: 0",
        "locale 65536 + 1033: 0",
        "locale lines: 2",
        "null address: 87",
        "null client version: 87",
        "null available flag: 87",
        "negative length: 87",
        "null with a length: 87",
        "null without length: 0",
        "unknown log level: 87",
        "not carried out: 6",
        "status observed: 1",
        "search field focused: 1",
        "restored: 1",
        "to the front: 1",
        "foreground: 1",
        "shutdown: 0",
        "shutdown again: 6",
        "handle after shutdown: 6",
    };
    // Compared whole, so a missing, extra or reordered line fails.
    EXPECT_EQ(expected, lines(transcript));
}

TEST(DovrelExports, ProcessRunningMutexOwnedUntilTheClientEnds) {
    HANDLE ready = namedEvent(kReady);
    HANDLE release = namedEvent(kRelease);
    // The first test may have left the manual-reset ready event set, and this process keeps it
    // open, so without the reset the wait below could return at once.
    ResetEvent(ready);
    auto holder = win32testing::spawnChild("holder");
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, kWaitMs));
    // FALSE asks for no ownership; the name opens the holder's mutex.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kRunningMutex);
    ASSERT_NE(nullptr, mutex);
    // ERROR_ALREADY_EXISTS proves the mutex was made by the holder, not here.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    // A zero wait times out because a thread of the holder owns it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0)); // owned
    SetEvent(release);
    EXPECT_EQ(0, holder.wait());
    // The holder ended without releasing it, so the wait returns abandoned and gives this process
    // ownership, which is released next.
    EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED), WaitForSingleObject(mutex, kWaitMs));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

} // namespace
