// The agent's program in child processes: the command line with its exit
// codes, boxes and registration; the refusals of a normal run; the log's
// file, level and first lines; and the real program started by COM from a
// client process.
#include "AgentProgram.h"

#include "SettingsTestSupport.h"
#include "dovrelsettings.pb.h"

#include <DovrelCommunication.h>
#include <DovrelSettings.h>
#include <vdi/ThinClient.h>
#include <vdi/control.h>

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using settingstest::eventually;
using settingstest::readFile;
using settingstest::writeFile;

const char kClsidKey[] = "CLSID\\{FCF9AA41-8CC3-4591-ABA8-D78673144F64}";
// The mutex the client in the desktop owns from its start and never releases.
const wchar_t kClientMutex[] = L"Local\\KorvaneDovrelCIntegrationProcessRunning";

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text)
        out += static_cast<char>(*text);
    return out;
}

bool classRegistered() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kClsidKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The folder TEMP names for every agent of the test (the redirect file's
// folder).
std::string tempFolder() {
    return win32testing::machineRoot() + "/temp";
}

// The log in the user's local application data.
std::string profileLogPath() {
    char folder[MAX_PATH] = {};
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder),
              S_OK);
    return std::string(folder) + "/Korvane/Unified Communications/Virtualisation/dovrel_settings.log";
}

// "LEVEL text" of each whole line of a log file in the agent's pattern (the
// agent may be writing the last).
std::vector<std::string> logLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line) && !in.eof();) {
        // [date] [LEVEL] [thread] [file:line] - text
        const size_t level = line.find("] [");
        const size_t text = line.find(" - ");
        if (level == std::string::npos || text == std::string::npos)
            continue;
        const size_t levelEnd = line.find(']', level + 3);
        std::string name = line.substr(level + 3, levelEnd - level - 3);
        name.erase(name.find_last_not_of(' ') + 1);
        out.push_back(name + " " + line.substr(text + 3));
    }
    return out;
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t k = 0; k < lines.size(); ++k) {
        if (lines[k] == line)
            return k;
    }
    return lines.size();
}

class AgentProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tempFolder());
        setenv("TEMP", tempFolder().c_str(), 1);
        fs::remove(tempFolder() + "/harnetlog.loc");
        fs::remove(profileLogPath());
        CompatVdi_SetHostEnvironment(2);
    }
    void TearDown() override {
        CompatVdi_SetHostEnvironment(2);
        // Unregistered by a child: this program's process gets the rights
        // the children had.
        win32testing::spawnChild("runLine", {"/uq", "", ""}).wait();
    }
};

struct Box {
    std::string caption, text;
    UINT icon;
};

// Runs the agent's wWinMain in a child with `line`; the child's boxes come
// back in `boxes`. Writes to the user's classes are denied, or only those
// to the key `deniedClass` below them.
int runLine(const std::string& line, bool denyRegistryWrites, std::vector<Box>* boxes,
            const std::string& deniedClass = "") {
    const std::string result = win32testing::machineRoot() + "/boxes.txt";
    fs::remove(result);
    const std::string deny = denyRegistryWrites  ? "deny"
                             : deniedClass.empty() ? ""
                                                   : "deny:" + deniedClass;
    auto child = win32testing::spawnChild("runLine", {line, deny, result});
    const int code = child.wait();
    std::ifstream in(result);
    for (std::string caption, text, icon;
         std::getline(in, caption) && std::getline(in, text) && std::getline(in, icon);)
        boxes->push_back(Box{caption, text, UINT(std::stoul(icon))});
    return code;
}

TEST_F(AgentProgramTest, TheCommandLineRegistersUnregistersOrRefusesWithItsExitCodeAndBox) {
    const std::string usage =
        "Command line:\\n  /r    - Register COM Server (/rq for quiet mode)\\n"
        "  /u    - Unregister COM Server (/uq for quiet mode)\\n";
    const struct {
        const char* line;
        int environment;
        bool registeredBefore, denyWrites;
        int exitCode;
        const char* caption; // null: no box
        std::string text;
        UINT icon;
        bool registeredAfter;
    } cases[] = {
        // The quiet switches act on any machine and show nothing.
        {"/REGSERVER", 1, false, false, 0, nullptr, "", 0, true},
        {"-regserver", 0, false, false, 0, nullptr, "", 0, true},
        {"/rq", 2, false, true, 1, nullptr, "", 0, false},
        {"-uq", 1, true, false, 0, nullptr, "", 0, false},
        {"-uq", 2, false, false, 0, nullptr, "", 0, false}, // nothing there: done
        {"/UnregServer", 2, true, false, 0, nullptr, "", 0, false},
        // The others only in a hosted desktop.
        {"/?", 2, false, false, 0, "Empty command line", usage, MB_ICONWARNING, false},
        {"/r", 2, false, false, 0, "COM Server", "Successfully registered", MB_ICONINFORMATION, true},
        {"/R", 2, false, true, 1, "COM Server", "Registration failed", MB_ICONERROR, false},
        {"/u", 2, true, false, 0, "COM Server", "Successfully unregistered", MB_ICONINFORMATION,
         false},
        {"/r", 1, false, false, 1, nullptr, "", 0, false},
        {"/?", 0, false, false, 1, nullptr, "", 0, false},
        {"", 3, false, false, 1, nullptr, "", 0, false},
        {"-Embedding ", 2, false, false, 1, "Dovrel Settings", "Invalid command line", MB_ICONERROR,
         false},
        {"/r /u", 2, false, false, 1, "Dovrel Settings", "Invalid command line", MB_ICONERROR,
         false},
    };
    for (const auto& c : cases) {
        const std::string name = std::string("\"") + c.line + "\" on " + std::to_string(c.environment);
        std::vector<Box> boxes;
        if (c.registeredBefore) {
            ASSERT_EQ(runLine("/rq", false, &boxes), 0);
        }
        ASSERT_EQ(classRegistered(), c.registeredBefore) << name;
        CompatVdi_SetHostEnvironment(c.environment);
        EXPECT_EQ(runLine(c.line, c.denyWrites, &boxes), c.exitCode) << name;
        CompatVdi_SetHostEnvironment(2);
        if (c.caption) {
            ASSERT_EQ(boxes.size(), 1u) << name;
            EXPECT_EQ(boxes[0].caption, c.caption) << name;
            EXPECT_EQ(boxes[0].text, c.text) << name;
            EXPECT_EQ(boxes[0].icon & 0xF0u, c.icon) << name;
        } else {
            EXPECT_TRUE(boxes.empty()) << name << ": " << boxes.front().text;
        }
        EXPECT_EQ(classRegistered(), c.registeredAfter) << name;
        runLine("/uq", false, &boxes);
    }
}

// The default value of HKEY_CLASSES_ROOT\<key>, or "<none>" without the key.
std::string classesValue(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return "<none>";
    char value[1024] = {};
    DWORD size = sizeof value - 1;
    RegQueryValueExA(handle, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(handle);
    return value;
}

// A registration that fails at one key (its writes denied) takes back what
// it wrote before it, and nothing an earlier registration wrote.
TEST_F(AgentProgramTest, AFailedRegistrationTakesBackOnlyWhatItWrote) {
    const std::string clsid = kClsidKey;
    const struct {
        const char* what;
        bool registeredBefore;
        const char* denied; // below HKEY_CURRENT_USER\Software\Classes
        std::vector<std::string> keysAfter;
    } cases[] = {
        {"the ProgID key of an earlier registration", true, "Component.DovrelSettings.1",
         {"Dovrel Settings", "Component.DovrelSettings.1", "Dovrel Settings", "Dovrel Settings",
          clsid.substr(6)}},
        {"the last key of a first registration", false, "Component.DovrelSettings.1\\CLSID",
         {"<none>", "<none>", "<none>", "<none>", "<none>"}},
        {"the version-independent ProgID of a first registration", false,
         "Component.DovrelSettings", {"<none>", "<none>", "<none>", "<none>", "<none>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Box> boxes;
        runLine("/uq", false, &boxes);
        if (c.registeredBefore) {
            ASSERT_EQ(runLine("/rq", false, &boxes), 0);
        }
        const std::string localServer = classesValue(clsid + "\\LocalServer32");
        EXPECT_EQ(runLine("/rq", false, &boxes, c.denied), 1);
        EXPECT_EQ(classRegistered(), c.registeredBefore);
        EXPECT_EQ((std::vector<std::string>{
                      classesValue(clsid), classesValue(clsid + "\\ProgID"),
                      classesValue("Component.DovrelSettings"),
                      classesValue("Component.DovrelSettings.1"),
                      classesValue("Component.DovrelSettings\\CLSID")}),
                  c.keysAfter);
        EXPECT_EQ(classesValue(clsid + "\\LocalServer32"), localServer);
        // Clients still find the earlier registration's class.
        for (const wchar_t* progId : {L"Component.DovrelSettings", L"Component.DovrelSettings.1"}) {
            CLSID found{};
            EXPECT_EQ(CLSIDFromProgID(progId, &found) == S_OK &&
                          IsEqualCLSID(found, CLSID_DovrelSettings),
                      c.registeredBefore);
        }
    }
}

TEST_F(AgentProgramTest, ANormalRunRefusesASecondInstanceAndATakenStream) {
    {
        HANDLE first = CreateMutexW(nullptr, TRUE, L"Local\\KorvaneDovrelSettingsProcessRunning");
        ASSERT_NE(first, nullptr);
        std::vector<Box> boxes;
        EXPECT_EQ(runLine("", false, &boxes), 1);
        CloseHandle(first);
        const auto lines = logLines(profileLogPath());
        const size_t warned = indexOf(lines, "WARN Another instance is running.");
        ASSERT_LT(warned, lines.size());
        EXPECT_EQ(indexOf(lines, "WARN Exiting"), warned + 1);
        EXPECT_TRUE(boxes.empty());
    }
    {
        // Another process of the user has the settings stream open.
        DovrelCommunication::IStream* taken = nullptr;
        ASSERT_EQ(CreateStream(&taken, "DovrelSettingsQ", 0, 0, 1), 0);
        std::vector<Box> boxes;
        EXPECT_EQ(runLine("-Embedding", false, &boxes), 3);
        ReleaseStream(taken);
        const auto lines = logLines(profileLogPath());
        EXPECT_LT(indexOf(lines, "ERROR Couldn't open Dovrel stream. This is a fatal error, code:183"),
                  lines.size());
    }
}

TEST_F(AgentProgramTest, AComServerThatCannotStartEndsTheRunWithTwo) {
    // On a machine of its own, whose COM cannot offer classes to other
    // processes.
    auto child = win32testing::spawnChildOnItsOwnMachine("runWithoutComOffers");
    EXPECT_EQ(child.wait(), 2);
}

TEST_F(AgentProgramTest, TheLoggingLevelAppliesAfterTheTwoStartLines) {
    const char kKey[] = "Software\\Korvane Systems, Inc.\\Virtualisation";
    RegDeleteKeyA(HKEY_CURRENT_USER, kKey);
    EXPECT_EQ(readLoggingLevel()->toString(), "TRACE"); // no key
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(readLoggingLevel()->toString(), "TRACE"); // no value
    const std::string full(64, 'W'); // fills the buffer: no terminator
    const struct {
        std::string value;
        const char* level;
    } cases[] = {
        {"warn", "WARN"},
        {"Error", "ERROR"},
        {"loud", "TRACE"},
        {full, "TRACE"},
        {full + "X", "TRACE"}, // too long for the buffer
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RegSetValueExA(key, "LoggingLevel", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(c.value.data()),
                                 DWORD(c.value.size())),
                  ERROR_SUCCESS);
        EXPECT_EQ(readLoggingLevel()->toString(), c.level) << c.value;
    }

    // A run at WARN: both start lines, then only warnings and worse.
    RegSetValueExA(key, "LoggingLevel", 0, REG_SZ, reinterpret_cast<const BYTE*>("warn"), 5);
    RegCloseKey(key);
    auto child = win32testing::spawnChild("configureAndLog", {""});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(logLines(profileLogPath()),
              (std::vector<std::string>{
                  "INFO *---------------------------------------------------------*",
                  "INFO Logging Started. (WARN)", "WARN a warning"}));
    RegDeleteKeyA(HKEY_CURRENT_USER, kKey);
}

TEST_F(AgentProgramTest, TheLogGoesToTheProfileOrWhereTheRedirectFileSays) {
    const std::string work = win32testing::machineRoot() + "/work";
    // A drive's folder of the simulated machine, never the current directory.
    const std::string drive = std::string(CompatWin32_MachineRoot()) + "/drives/D";
    const std::string redirected = drive + "/Logs/Virtualisation/dovrel_settings.log";
    const struct {
        std::optional<std::string> redirect; // none: no redirect file
        std::string file;
    } cases[] = {
        {std::nullopt, profileLogPath()},
        {"D:\\Logs\\\r\nnot this\r\n", redirected},
        {"D:\\Logs", redirected},
        {"  D:\\Logs \t\r\n", redirected},
        {"\r\nD:\\Logs\r\n", work + "/Virtualisation/dovrel_settings.log"},
        // The path's text ends at a NUL, however long the line.
        {std::string("D:\\Logs\0", 8) + std::string(300, 'x') + "\r\n", redirected},
    };
    for (const auto& c : cases) {
        fs::remove_all(work);
        fs::remove_all(drive);
        fs::create_directories(work);
        fs::remove(profileLogPath());
        if (c.redirect)
            writeFile(tempFolder() + "/harnetlog.loc", *c.redirect);
        else
            fs::remove(tempFolder() + "/harnetlog.loc");
        const std::string label = c.redirect ? c.redirect->substr(0, 20) : "<none>";
        auto child = win32testing::spawnChild("configureAndLog", {work});
        EXPECT_EQ(child.wait(), 0) << label;
        const auto lines = logLines(c.file);
        EXPECT_LT(indexOf(lines, "INFO Logging Started. (TRACE)"), lines.size()) << label;
        EXPECT_LT(indexOf(lines, "WARN a warning"), lines.size()) << label;
        EXPECT_FALSE(fs::exists(work + "/D:")) << label;
    }
}

// The next authentication report the agent sends the thin client, as
// settingstest::describe writes it; empty when none comes within a minute.
std::string nextAuthReport(vdi::ThinClient& thinClient) {
    for (;;) {
        auto block = thinClient.receive(std::chrono::seconds(60));
        if (!block)
            return std::string();
        DovsMessage message;
        message.ParseFromArray(block->data(), int(block->size()));
        if (message.has_authenticationinfo())
            return settingstest::describe(message);
    }
}

// The agent ends: its settings stream goes, and so does its instance mutex.
void expectTheAgentEnded(vdi::ThinClient& thinClient) {
    EXPECT_TRUE(thinClient.waitDisconnected(std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([] {
        HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KorvaneDovrelSettingsProcessRunning");
        if (running)
            CloseHandle(running);
        return running == nullptr;
    }, std::chrono::seconds(60)));
}

const char kSignedIn[] = "auth AUTHENTICATED SEP0011 10.0.0.7 srtp";
const char kSignedOut[] = "auth NOT_AUTHENTICATED   srtp";

// Set by the test once its thin client holds the settings stream: the
// client process reports its user only then, so that the report goes out
// at once and the call answers S_OK (before, the agent keeps it for the
// stream's start and answers S_FALSE).
const wchar_t kClientMayCall[] = L"Local\\DovrelSettingsTestClientMayCall";

// A named manual-reset event the test sets for its client process.
class ClientEvent {
public:
    explicit ClientEvent(const wchar_t* name)
        : handle_(CreateEventW(nullptr, TRUE, FALSE, name)) {}
    ~ClientEvent() {
        if (handle_)
            CloseHandle(handle_);
    }
    ClientEvent(const ClientEvent&) = delete;
    ClientEvent& operator=(const ClientEvent&) = delete;
    bool made() const { return handle_ != nullptr; }
    void set() { SetEvent(handle_); }

private:
    HANDLE handle_;
};

// The client's mutex, held by the test from when the client has made it.
// The agent's health watch looks for the mutex every half second and sees
// the client's end as the mutex abandoned; a client that ended before the
// watch's first look would leave no mutex to find, and the agent would run
// on. Held here, the mutex outlives the client and the watch finds it
// abandoned whenever it looks.
class HeldClientMutex {
public:
    HeldClientMutex() {
        eventually([this] {
            handle_ = OpenMutexW(SYNCHRONIZE, FALSE, kClientMutex);
            return handle_ != nullptr;
        }, std::chrono::seconds(60));
    }
    ~HeldClientMutex() {
        if (handle_)
            CloseHandle(handle_);
    }
    HeldClientMutex(const HeldClientMutex&) = delete;
    HeldClientMutex& operator=(const HeldClientMutex&) = delete;
    bool held() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// The client's session in the desktop: the client process creates the
// agent's class, reports its user once the thin client holds the settings
// stream, and ends without releasing its mutex (`clientArgs` as comClient
// takes them); the agent then ends.
void playClientSession(vdi::ThinClient& thinClient, const std::vector<std::string>& clientArgs) {
    ClientEvent mayCall(kClientMayCall);
    ASSERT_TRUE(mayCall.made());
    auto client = win32testing::spawnChild("comClient", clientArgs);
    ASSERT_EQ(thinClient.connect(std::chrono::seconds(60)), vdi::ThinClient::Connect::Connected);
    HeldClientMutex clientMutex;
    ASSERT_TRUE(clientMutex.held());
    mayCall.set();
    EXPECT_EQ(nextAuthReport(thinClient), kSignedIn);
    EXPECT_EQ(nextAuthReport(thinClient), kSignedOut);
    EXPECT_EQ(client.wait(), 0);
    expectTheAgentEnded(thinClient);
}

TEST_F(AgentProgramTest, AClientStartsTheProgramThroughComAndItsEndEndsTheAgent) {
    auto registration = win32testing::spawnProgram(DOVRELSETTINGS_PATH, {"/rq"});
    ASSERT_EQ(registration.wait(), 0);
    ASSERT_TRUE(classRegistered());

    vdi::ThinClient thinClient("DovrelSettingsQ");
    playClientSession(thinClient, {});

    // The full start-up and shut-down, in order.
    const auto lines = logLines(profileLogPath());
    size_t at = 0;
    for (const char* step : {
             "INFO Logging Started. (TRACE)",
             "DEBUG isAnotherInstanceRunning = false",
             "DEBUG DovrelSettingsComThreadProc starting",
             "DEBUG  About to create UCClientHealthStatusThreadProc",
             "DEBUG Waiting for COM thread to exit",
             "DEBUG Exiting application",
             "DEBUG Waiting for DovrelSettingsClientPreferHeadThreadProc thread to exit",
         }) {
        const auto found = std::find(lines.begin() + long(at), lines.end(), step);
        EXPECT_NE(found, lines.end()) << step;
        if (found != lines.end())
            at = size_t(found - lines.begin());
    }
    // The health watch's line, from its own thread: after the watch was
    // started and before the agent exits, whenever the main thread wrote
    // its waiting line.
    const size_t clientEnded = indexOf(lines, "INFO Pellum process was terminated");
    EXPECT_LT(indexOf(lines, "DEBUG  About to create UCClientHealthStatusThreadProc"), clientEnded);
    EXPECT_LT(clientEnded, indexOf(lines, "DEBUG Exiting application"));
    // Unregistered by the program that registered, with its rights: the
    // children of the other tests may not write the machine's classes.
    EXPECT_EQ(win32testing::spawnProgram(DOVRELSETTINGS_PATH, {"/uq"}).wait(), 0);
}

// The client's session beside an agent that the test starts (the child
// `mode` with `args` runs its normal run; COM starts no program, only this
// agent answers); the agent then ends with 0.
void playClientSessionWithAgent(const std::string& mode, const std::vector<std::string>& args) {
    std::vector<Box> boxes;
    ASSERT_EQ(runLine("/rq", false, &boxes), 0);
    settingstest::pointLocalServerNowhere();
    vdi::ThinClient thinClient("DovrelSettingsQ");
    auto agent = win32testing::spawnChild(mode, args);
    playClientSession(thinClient, {"wait for the class"});
    ASSERT_TRUE(agent.endsWithin(std::chrono::seconds(60)));
    EXPECT_EQ(agent.wait(), 0);
}

// The log file on a full disk (its name a link to /dev/full, which takes
// no byte: every write fails with "No space left on device", as on a full
// file system, without the rights to make one): the agent loses its lines
// with one report, answers its client through COM and ends in order.
TEST_F(AgentProgramTest, OnAFullDiskTheAgentAnswersItsCallsAndEndsInOrder) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    fs::create_directories(fs::path(profileLogPath()).parent_path());
    fs::remove(profileLogPath());
    fs::create_symlink("/dev/full", profileLogPath());

    const std::string errors = win32testing::machineRoot() + "/agent-errors.txt";
    playClientSessionWithAgent("runAgent", {errors});
    const std::string reported = readFile(errors);
    size_t lines = 0;
    for (size_t at = reported.find("cannot write"); at != std::string::npos;
         at = reported.find("cannot write", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << reported;
    EXPECT_NE(reported.find("No space left on device"), std::string::npos) << reported;
    fs::remove(profileLogPath());
}

// A client quicker than the health watch: its object comes and goes before
// the watch has made its own server reference (the watch's call is held
// back until then). The agent's server lives on, and the watch still
// sees the client's end and tells the thin client.
TEST_F(AgentProgramTest, AClientGoneBeforeTheWatchHasItsReferenceIsStillReportedGone) {
    playClientSessionWithAgent("runAgentWithLateWatch", {});
}

// Where an agent of the tests below writes its process id as it starts, and
// its exit code as it ends.
std::string agentIdFile() {
    return win32testing::machineRoot() + "/agent-id.txt";
}
std::string agentExitFile() {
    return win32testing::machineRoot() + "/agent-exit.txt";
}

// Set by the test for its agentClient: the client may release its object.
const wchar_t kClientMayRelease[] = L"Local\\DovrelSettingsTestClientMayRelease";

// The process of the agent that wrote agentIdFile(), opened once the file is
// there (within a minute); null when it could not be opened.
HANDLE openAgentProcess() {
    std::string id;
    eventually([&] {
        id = readFile(agentIdFile());
        return !id.empty();
    }, std::chrono::seconds(60));
    return id.empty() ? nullptr
                      : OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(std::stoul(id)));
}

// The exit code the agent of `process` wrote, once the process has ended
// (within a minute); "running" for one that runs on, which is then ended.
std::string agentEnd(HANDLE process) {
    const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(process, 1);
    CloseHandle(process);
    return ended ? readFile(agentExitFile()) : std::string("running");
}

const char kNoWatchReference[] =
    "ERROR Could not secure a reference to Dovrel Settings interface. Error: 8007000e";

// An agent whose health watch gets no server reference goes on without the
// watch and ends with its last client. Started by COM, it serves the client
// that started it and ends once that client has released its object:
// whether the object is made after the start-up has given back its own
// reference, or has gone before the watch failed.
TEST_F(AgentProgramTest, WithoutAWatchReferenceTheAgentComStartedServesItsClientAndEndsWithIt) {
    std::vector<Box> boxes;
    ASSERT_EQ(runLine("/rq", false, &boxes), 0); // this program, which COM starts
    const struct {
        const char* what;
        const char* agent;
    } orders[] = {
        {"the client's object made after the start-up gave back its reference",
         "runAgentWatchFailsAtOnce"},
        {"the client's object gone before the watch failed", "runAgentWatchFailsLate"},
    };
    for (const auto& order : orders) {
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE(std::string(order.what) + ", run " + std::to_string(run));
            fs::remove(agentIdFile());
            fs::remove(agentExitFile());
            fs::remove(profileLogPath());
            ClientEvent mayRelease(kClientMayRelease);
            ASSERT_TRUE(mayRelease.made());
            auto client = win32testing::spawnChild("agentClient", {order.agent});
            HANDLE agent = openAgentProcess();
            ASSERT_NE(agent, nullptr);
            mayRelease.set();
            EXPECT_EQ(client.wait(), 0);
            EXPECT_EQ(agentEnd(agent), "0");
            const auto lines = logLines(profileLogPath());
            EXPECT_LT(indexOf(lines, kNoWatchReference), lines.size());
        }
    }
}

// Started by hand, an agent whose health watch gets no server reference
// waits for its clients: still running seconds after its start-up, it
// serves the first client and ends once that client has released it.
TEST_F(AgentProgramTest, WithoutAWatchReferenceTheAgentStartedByHandWaitsForItsClients) {
    std::vector<Box> boxes;
    ASSERT_EQ(runLine("/rq", false, &boxes), 0);
    settingstest::pointLocalServerNowhere(); // only the agent of this test answers
    auto agent = win32testing::spawnChild("runAgentWatchFailsAtOnce", {""});
    // The start-up has given back its own reference by the time it waits;
    // the watch says it has none on a thread of its own.
    ASSERT_TRUE(eventually([] {
        const auto lines = logLines(profileLogPath());
        return indexOf(lines, "DEBUG Waiting for COM thread to exit") < lines.size() &&
               indexOf(lines, kNoWatchReference) < lines.size();
    }, std::chrono::seconds(60)));
    EXPECT_FALSE(agent.endsWithin(std::chrono::seconds(3)));

    ClientEvent mayRelease(kClientMayRelease);
    ASSERT_TRUE(mayRelease.made());
    mayRelease.set();
    EXPECT_EQ(win32testing::spawnChild("agentClient").wait(), 0);
    ASSERT_TRUE(agent.endsWithin(std::chrono::seconds(60)));
    EXPECT_EQ(agent.wait(), 0);
}

} // namespace

// A normal run of wWinMain ("-Embedding") with its standard error in the
// file args[0].
WIN32_TEST_CHILD(runAgent) {
    if (!std::freopen(args.at(0).c_str(), "w", stderr))
        return 100;
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    static WCHAR embedding[] = L"-Embedding";
    return wWinMain(GetModuleHandleW(nullptr), nullptr, embedding, SW_HIDE);
}

// The agent's own CoCreateInstance of its class (the health watch's, the
// only one made in the process) in the children below. These definitions
// take the place of compat's for this program; every other call goes
// through.
namespace {

enum class Watch {
    asIs,
    late,        // made once a server reference has been given back
    failsAtOnce, // fails at once; a client's object is made only once the
                 // start-up has given back its own reference
    failsLate,   // fails once a server reference has been given back (the
                 // client's object is gone)
};
std::atomic<Watch> g_watch{Watch::asIs};
std::mutex g_referencesMutex;
std::condition_variable g_referenceGivenBack;
bool g_referencesGivenBack = false;

template <class F> F realFunction(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Waits until a server reference has been given back, for a minute at most.
void awaitAReferenceGivenBack() {
    std::unique_lock lock(g_referencesMutex);
    g_referenceGivenBack.wait_for(lock, std::chrono::seconds(60),
                                  [] { return g_referencesGivenBack; });
}

} // namespace

ULONG CoAddRefServerProcess() {
    static const auto real = realFunction<ULONG (*)()>("CoAddRefServerProcess");
    // The first is the start-up's own; the later ones are objects' and locks'.
    static std::atomic<int> taken{0};
    if (taken.fetch_add(1) > 0 && g_watch.load() == Watch::failsAtOnce)
        awaitAReferenceGivenBack();
    return real();
}

ULONG CoReleaseServerProcess() {
    static const auto real = realFunction<ULONG (*)()>("CoReleaseServerProcess");
    const ULONG left = real();
    {
        std::lock_guard lock(g_referencesMutex);
        g_referencesGivenBack = true;
    }
    g_referenceGivenBack.notify_all();
    return left;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                         LPVOID* object) {
    static const auto real =
        realFunction<HRESULT (*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*)>("CoCreateInstance");
    if (IsEqualCLSID(clsid, CLSID_DovrelSettings) && (context & CLSCTX_INPROC_SERVER)) {
        const Watch watch = g_watch.load();
        if (watch == Watch::late || watch == Watch::failsLate)
            awaitAReferenceGivenBack();
        if (watch == Watch::failsAtOnce || watch == Watch::failsLate) {
            *object = nullptr;
            return E_OUTOFMEMORY;
        }
    }
    return real(clsid, outer, context, riid, object);
}

// A normal run whose health watch makes its server reference only once a
// client's object is gone.
WIN32_TEST_CHILD(runAgentWithLateWatch) {
    g_watch.store(Watch::late);
    static WCHAR embedding[] = L"-Embedding";
    return wWinMain(GetModuleHandleW(nullptr), nullptr, embedding, SW_HIDE);
}

// A normal run whose health watch gets no server reference, with args[0]
// as its command line, or "-Embedding" without one (as COM starts this
// program, the client having set the child's mode). The agent writes its
// process id to agentIdFile() as it starts and its exit code to
// agentExitFile().
static int runAgentWithoutWatchReference(Watch watch, const std::vector<std::string>& args) {
    g_watch.store(watch);
    writeFile(agentIdFile() + ".new", std::to_string(GetCurrentProcessId()));
    fs::rename(agentIdFile() + ".new", agentIdFile());
    std::wstring line = args.empty() ? std::wstring(L"-Embedding") : widen(args[0]);
    const int code = wWinMain(GetModuleHandleW(nullptr), nullptr, line.data(), SW_HIDE);
    writeFile(agentExitFile() + ".new", std::to_string(code));
    fs::rename(agentExitFile() + ".new", agentExitFile());
    return code;
}

// The watch fails at once; a client's object is made only once the start-up
// has given back its own server reference.
WIN32_TEST_CHILD(runAgentWatchFailsAtOnce) {
    return runAgentWithoutWatchReference(Watch::failsAtOnce, args);
}

// The watch fails once a client's object is gone.
WIN32_TEST_CHILD(runAgentWatchFailsLate) {
    return runAgentWithoutWatchReference(Watch::failsLate, args);
}

// wWinMain with args[0] as the command line, registry writes for the
// user's classes denied when args[1] is "deny"; the boxes it showed go to
// the file args[2] (caption, text with line feeds as "\n", style).
WIN32_TEST_CHILD(runLine) {
    CompatWin32_SetMachineSetting("hklm.writable", "false");
    if (args.size() > 1 && args[1] == "deny")
        CompatWin32_DenyRegistryWrites(HKEY_CURRENT_USER, L"Software\\Classes");
    if (args.size() > 1 && args[1].rfind("deny:", 0) == 0)
        CompatWin32_DenyRegistryWrites(HKEY_CURRENT_USER,
                                       widen("Software\\Classes\\" + args[1].substr(5)).c_str());
    std::wstring line = widen(args.empty() ? std::string() : args[0]);
    const int code = wWinMain(GetModuleHandleW(nullptr), nullptr, line.data(), SW_HIDE);
    if (args.size() > 2 && !args[2].empty()) {
        std::ofstream out(args[2]);
        for (UINT k = 0; k < CompatWin32_MessageBoxCount(); ++k) {
            WCHAR text[512], caption[128];
            UINT type = 0;
            CompatWin32_MessageBoxAt(k, text, caption, 512, nullptr, &type);
            std::string flat;
            for (const char ch : narrow(text))
                flat += ch == '\n' ? std::string("\\n") : std::string(1, ch);
            out << narrow(caption) << "\n" << flat << "\n" << type << "\n";
        }
    }
    return code;
}

// Logging as the agent configures it, from the folder args[0] when given,
// then one line at each of DEBUG and WARN.
WIN32_TEST_CHILD(configureAndLog) {
    if (!args.empty() && !args[0].empty())
        SetCurrentDirectoryW(widen(args[0]).c_str());
    configureLogging();
    LOG4CXX_DEBUG(log4cxx::Logger::getLogger("dovrel_settings"), "a debug line");
    LOG4CXX_WARN(log4cxx::Logger::getLogger("dovrel_settings"), "a warning");
    return 0;
}

// A normal run whose COM cannot offer the class: the folder where local
// servers offer their classes is taken by a file.
WIN32_TEST_CHILD(runWithoutComOffers) {
    const std::string offers = std::string(CompatWin32_RuntimeDirectory()) + "/com";
    fs::remove_all(offers);
    writeFile(offers, "");
    static WCHAR empty[] = L"";
    return wWinMain(GetModuleHandleW(nullptr), nullptr, empty, SW_HIDE);
}

// Waits up to a minute for the test to set the named event; whether it did.
static bool testSets(const wchar_t* name) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    const bool set = event && WaitForSingleObject(event, 60000) == WAIT_OBJECT_0;
    if (event)
        CloseHandle(event);
    return set;
}

// The client in the desktop: takes its mutex, creates the agent's class
// (COM starts the program; with an argument, an agent already started
// offers it, and the client tries for a minute), reports a user once the
// test's thin client holds the settings stream (kClientMayCall) and ends
// without releasing the mutex.
WIN32_TEST_CHILD(comClient) {
    HANDLE running = CreateMutexW(nullptr, TRUE, kClientMutex);
    if (!running)
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDovrelSettings* settings = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (FAILED(CoCreateInstance(CLSID_DovrelSettings, nullptr, CLSCTX_LOCAL_SERVER,
                                   IID_IDovrelSettings, reinterpret_cast<void**>(&settings)))) {
        if (args.empty() || std::chrono::steady_clock::now() > until)
            return 2;
        Sleep(20);
    }
    if (!testSets(kClientMayCall))
        return 4;
    BSTR device = SysAllocString(L"SEP0011");
    BSTR tftp = SysAllocString(L"10.0.0.7");
    const HRESULT sent = settings->onUserAuthenticationStatusChanged(device, tftp);
    SysFreeString(device);
    SysFreeString(tftp);
    settings->Release();
    CoUninitialize();
    return sent == S_OK ? 0 : 3;
}

// A client of the agent: creates the agent's class (with args[0], COM
// starts this program in the child mode args[0]: the program COM starts
// inherits this process's environment), asks for a language, sees the
// agent's instance mutex while it holds the object, and releases it once
// the test sets kClientMayRelease. 0, or which step failed.
WIN32_TEST_CHILD(agentClient) {
    if (!args.empty())
        setenv("OSTWICK_TEST_CHILD", args[0].c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDovrelSettings* settings = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_DovrelSettings, nullptr, CLSCTX_LOCAL_SERVER,
                                             IID_IDovrelSettings,
                                             reinterpret_cast<void**>(&settings));
    if (FAILED(created) || !settings) {
        std::fprintf(stderr, "activation: %08x\n", static_cast<unsigned>(created));
        return 2;
    }
    const HRESULT called = settings->ChangeLocale(1033);
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KorvaneDovrelSettingsProcessRunning");
    if (running)
        CloseHandle(running);
    const bool mayRelease = testSets(kClientMayRelease);
    settings->Release();
    CoUninitialize();
    if (called != S_OK) {
        std::fprintf(stderr, "ChangeLocale: %08x\n", static_cast<unsigned>(called));
        return 3;
    }
    if (!running)
        return 4;
    return mayRelease ? 0 : 5;
}
