// ostwick-scenario: runs the Lync side beside a simulated Lync on a private
// simulated machine and plays a user's day through it: start-up through the
// watcher, sign-in, calls and a meeting requested from Lync's contact menu,
// a contact search, presence both ways, the user's own call and an incoming
// one with the browser pop, click-to-call from a browser in another process,
// a chat and a meeting invitation over Lync IM, a crash of the main program
// that the watcher recovers from, and an orderly shut-down. Prints an
// account of each step; exits with 1 when a step did not happen.
//
// Run with "--click-to-call <number>" it is the browser of the click-to-call
// step: it creates the click-to-call object by its ProgID and calls it by
// name, as a page's script does; its exit code tells the call's result.
#include "ScenarioMachine.h"
#include "ScenarioNames.h"

#include <addinhost/AddinHost.h>
#include <torvicoreutils/StringConversion.h>
#include <win32/control.h>

#include <objbase.h>
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Machine-wide key where prepareMachine writes InstallDir, pointing at this program's folder with
// a trailing "/"; writing it needs the writable HKEY_LOCAL_MACHINE that main asks for in
// machine.conf.
const wchar_t kInstallKey[] = L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK";
// Per-user key whose UpAndRunning DWORD productUpAndRunning reads: the start-up step waits for 2,
// and the shut-down step expects 0 right after ostwick ends. The crash step relies on a kill
// leaving it at 2.
const wchar_t kProductStateKey[] =
    L"Software\\Korvane Systems, Inc.\\Unified Communications\\Korvane Ostwick";
// The administrators' policy that the IM adapter's configuration store reads.
const wchar_t kPolicyKey[] = L"Software\\Policies\\Korvane Systems, Inc.\\Fennic\\AdminData";

// The product's plugins, as an installation lists them.
struct PluginEntry {
    // Must appear in the log as "Loaded plugin <name> " for startWatcher to count the plugin as
    // loaded.
    const char* name;
    // Written into the plugin configuration and listed, comma-joined, in the preparation step's
    // account.
    const char* library;
    const char* clsid;
};
// Each entry becomes one <plugin> element of ostwick-plugin-config.xml. startWatcher reports every
// entry without a matching load line in this run's log.
const PluginEntry kPlugins[] = {
    {"Ostwick", "OstwickPlugin.dll", "{C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0}"},
    {"DialLink", "DialLinkPlugin.dll", "{3F7757B0-FD67-4696-96F1-DDC585E7E76A}"},
    {"IMOstwick", "IMOstwickPlugin.dll", "{A32F2FBA-5E2D-40DF-9EE1-7E71674A6C3A}"},
    {"Theme", "ThemePlugin.dll", "{8CE84ABE-ADF3-4143-8AB2-50FF5538A442}"},
    {"UrlPop", "UrlPopPlugin.dll", "{5944E735-D4EE-44D0-8425-767208993B7B}"},
};
// Title of the message-only window that receiverWindow looks for. signIn and crashAndRecover take
// its appearance as the sign-in having happened.
const wchar_t kReceiverTitle[] = L"OstwickRightClickReaderHelperWindow";
// FindWindowW looks for a top-level window with this title after Bob is called, and the "press"
// command names the same window.
const wchar_t kNumbersWindowTitle[] = L"Choose Number to Call";
// Control id sent in the "press" command; the step then expects a call to Bob's work number, the
// first of his three.
const int kFirstRowCallButton = 20076;

// The people of the simulated directory.
const char kSelf[] = "sip:me@example.com";
// One phone in the state file, so "-placecall" with Anna is expected to start a call at once, with
// no choosing window.
const char kAnna[] = "sip:anna@example.com"; // one number
// Three phones (work, mobile, home), so calling Bob is expected to open the "Choose Number to
// Call" window first.
const char kBob[] = "sip:bob@example.com";   // three numbers
// Carol is the second party of the conference, the caller of the incoming call, and the owner of
// the number a web page dials.
const char kCarol[] = "sip:carol@example.com";
// The numbers below are written into the state file and expected verbatim in
// "TelephonyService.startCall number=" records. In the simulated Lync's call list they appear
// prefixed with "tel:".
const char kAnnaNumber[] = "+15550102000";
const char kBobWork[] = "+15550103001";
const char kBobMobile[] = "+15550103002";
const char kBobHome[] = "+15550103003";
const char kCarolNumber[] = "+15550104000";
// The browser pop's page and the number a web page dials through click-to-call.
const char kPopTemplate[] = "https://crm.example.com/caller?id=%ID%";
const char kCarolPage[] = "https://crm.example.com/caller?id=sip%3Acarol%40example.com";
// Spaced form passed to StartCall. The step counts it a success only when a call to kCarolNumber,
// without spaces, is recorded and opens in the simulated Lync.
const char kWebPageNumber[] = "+1 555 0104 000";

// The simulated machine's root, from openScenarioMachine; the log, the state file and the settings
// folder live under it.
std::string g_root;
// The folder this executable runs from, which also holds ostwick, lync, OstwickWatcher and the
// libraries that are registered.
std::string g_bin;
// Zero-initialised, so a null hProcess means the program was never started; start fills it, and
// cleanUp and shutDown use the handle.
PROCESS_INFORMATION g_lync{};
PROCESS_INFORMATION g_watcher{};
// Counts failed reports; main runs the first steps only while it is zero, and the exit code is 1
// when it is non-zero at the end.
int g_failures = 0;
int g_step = 0;

std::wstring wide(const std::string& text) {
    return TorviCoreUtils::StringConversion::fromUtf8(text);
}

// When the file cannot be opened nothing is copied and the result is empty; writeFile and main
// rely on that for a file that does not exist yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written whole under another name and renamed into place: scenarios on
// other machines may read the file (beside the programs) meanwhile.
bool writeFile(const std::string& path, const std::string& text) {
    // An identical file is left untouched, so nothing is renamed over it while other readers may
    // have it open.
    if (readFile(path) == text)
        return true;
    // The temporary name carries this process's id, so two scenarios writing the same file never
    // share a half-written one; pid 4242 writes "machine.conf.4242".
    const std::string part = path + "." + std::to_string(getpid());
    {
        // The inner block closes the stream before the rename, so the renamed file holds
        // everything written.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            return false;
    }
    // On POSIX the rename replaces an existing file in one step, so readers see either the old
    // text whole or the new text whole.
    return std::rename(part.c_str(), path.c_str()) == 0;
}

// Folder of the running executable, from /proc/self/exe; "/opt/x/bin/ostwick-scenario" gives
// "/opt/x/bin", and a failed readlink gives ".".
std::string programFolder() {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so the returned length builds the string; one byte less
    // than the buffer leaves room.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string self(path, size_t(length));
    return self.substr(0, self.rfind('/'));
}

// Counts occurrences, overlapping ones included, because each search resumes one character after
// the last find: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

std::string logPath() {
    return g_root + "/logs/ostwick.log";
}

// Where this run's lines begin: the log file as it stood before the run
// started anything. A kept machine's log holds earlier runs' lines too.
struct LogStart {
    dev_t device = 0;
    ino_t inode = 0;
    off_t offset = 0;
};
// An inode of zero means no log existed when the run began, and runLog then reads the current file
// whole.
LogStart g_logStart;

// Called in main before any program starts; when the log does not exist yet, g_logStart stays
// zeroed.
void markLogStart() {
    struct stat status;
    if (stat(logPath().c_str(), &status) == 0)
        g_logStart = {status.st_dev, status.st_ino, status.st_size};
}

// Matches by device and inode, not by name, so the file that was renamed to ".1" is still
// recognised. Always false when nothing was marked.
bool isLogStartFile(const std::string& path) {
    struct stat status;
    return g_logStart.inode != 0 && stat(path.c_str(), &status) == 0 &&
           status.st_dev == g_logStart.device && status.st_ino == g_logStart.inode;
}

// When the file is missing or the seek fails the stream is in a failed state and the result is
// empty.
std::string readFileFrom(const std::string& path, off_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::stringstream text;
    if (in)
        text << in.rdbuf();
    return text.str();
}

// This run's lines of the log: from where the file stood when the run
// began; once the file has rolled over, the rest of the rolled file and the
// new one.
std::string runLog() {
    // Case by case: with a 5000-byte log at the start, the same file is read from byte 5000; if it
    // rolled once to ".1", that file from byte 5000 plus the whole new log; otherwise the whole
    // current file.
    const std::string path = logPath();
    if (g_logStart.inode == 0)
        return readFile(path);
    if (isLogStartFile(path))
        return readFileFrom(path, g_logStart.offset);
    const std::string rolled = path + ".1";
    if (isLogStartFile(rolled))
        return readFileFrom(rolled, g_logStart.offset) + readFile(path);
    return readFile(path);
}

// Where the account says this run's lines are.
std::string logPlace() {
    // With offset 0 the whole file is this run's, so no byte note is added; otherwise
    // "…/logs/ostwick.log (this run's lines from byte 5000)".
    return logPath() + (g_logStart.offset > 0
                            ? " (this run's lines from byte " +
                                  std::to_string(g_logStart.offset) + ")"
                            : std::string());
}

// Waits up to `seconds` of real time for `done`; simulated time may run
// faster, never slower.
bool waitFor(const std::function<bool()>& done, double seconds = 60) {
    // `done` is tested before the deadline, so a condition that already holds returns true even
    // with a zero wait; after that it is polled every 25 ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

// Real-time length of `seconds` of simulated time.
double simulated(double seconds) {
    // A non-positive scale is taken as 1. With a scale of 4, 30 simulated seconds last 7.5 real
    // seconds.
    double scale = CompatWin32_TimeScale();
    return seconds / (scale > 0 ? scale : 1);
}

// Numbers each step, counts failures and prints the title padded to 58 columns, then each detail
// line indented below it, e.g. "[ 3] The user signs in … ok".
void report(const std::string& title, bool ok, const std::string& detail) {
    ++g_step;
    if (!ok)
        ++g_failures;
    std::printf("[%2d] %-58s %s\n", g_step, title.c_str(), ok ? "ok" : "FAILED");
    std::istringstream lines(detail);
    for (std::string line; std::getline(lines, line);)
        std::printf("       %s\n", line.c_str());
    // Flushed at once, so the account shows up step by step while the run waits on other programs.
    std::fflush(stdout);
}

// --- the simulated machine ---------------------------------------------------

bool setString(HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& value) {
    // Creates the key when it is missing; the value's size counts the terminating NUL, so "abc" is
    // stored as 8 bytes.
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS status =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// The value, or -1 when it is missing.
long readDword(HKEY root, const wchar_t* path, const wchar_t* name) {
    // Missing key, missing value and a value of another type all give -1; only exactly one DWORD
    // is read.
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return -1;
    DWORD value = 0, size = sizeof value, type = 0;
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD ? long(value) : -1;
}

long productUpAndRunning() {
    return readDword(HKEY_CURRENT_USER, kProductStateKey, L"UpAndRunning");
}

long lyncUpAndRunning() {
    return readDword(HKEY_CURRENT_USER, scenario::kLyncStateKey, L"UpAndRunning");
}

// The simulated Lync's directory: the user and three contacts, all at availability 3500, Bob with
// three phones, one "Team" group of the three contacts, and one custom state "On a Call".
std::string stateFileText() {
    // `phones` is the inner text of the phones object, already written as quoted key-value pairs.
    auto contact = [](const char* uri, const char* name, const std::string& phones) {
        return std::string("    { \"uri\": \"") + uri +
               "\", \"availability\": 3500, \"activity\": \"Available\", \"info\": { \"10\": \"" +
               name + "\" }, \"phones\": { " + phones + " } }";
    };
    return std::string("{ \"running\": true, \"clientState\": 3, \"self\": \"") + kSelf +
           "\",\n  \"contacts\": [\n" +
           contact(kSelf, "Me", std::string("\"40\": \"+15550100000\"")) + ",\n" +
           contact(kAnna, "Anna", std::string("\"40\": \"") + kAnnaNumber + "\"") + ",\n" +
           contact(kBob, "Bob",
                   std::string("\"40\": \"") + kBobWork + "\", \"41\": \"" + kBobMobile +
                       "\", \"42\": \"" + kBobHome + "\"") +
           ",\n" + contact(kCarol, "Carol", std::string("\"40\": \"") + kCarolNumber + "\"") +
           "\n  ],\n  \"groups\": [ { \"name\": \"Team\", \"members\": [ \"" + kAnna + "\", \"" +
           kBob + "\", \"" + kCarol + "\" ] } ],\n" +
           "  \"customStates\": [ { \"id\": 1, \"activity\": \"On a Call\" } ] }\n";
}

bool setDword(HKEY root, const wchar_t* path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS status =
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// Calls the registration entry of a library beside the program, as its
// installer does: false when it is missing or fails.
template <class Entry, class... Args>
bool registerLibrary(const std::string& file, const char* entry, Args... args) {
    // Entry is the function-pointer type of the export; false when the library does not load, the
    // export is missing, or the call returns a failing HRESULT.
    HMODULE module = LoadLibraryW(wide(g_bin + "/" + file).c_str());
    auto function = module ? reinterpret_cast<Entry>(GetProcAddress(module, entry)) : nullptr;
    return function && SUCCEEDED(function(args...));
}

// The client's configuration: the browser pop on, for calls that connect.
std::string clientConfigText() {
    // key = value lines; browseridtype ContactURI is what the account describes as the caller's
    // URI as the page's id.
    return std::string("browserbehavior = NewWindow\n") + "browsercontacturi = " + kPopTemplate +
           "\n" + "browserfallbackuri = https://crm.example.com/unknown-caller\n" +
           "browseridtype = ContactURI\n" + "BrowserPop = true\n";
}

bool prepareMachine(std::string* detail) {
    // The state file is written first: the simulated Lync reads it, and its path is published
    // through the environment before any program is started.
    std::string state = g_root + "/lync-state.json";
    if (!writeFile(state, stateFileText())) {
        *detail = "cannot write " + state;
        return false;
    }
    setenv("OSTWICK_LYNC_STATE_FILE", state.c_str(), 1);
    // Registered the same way as registerLibrary does, kept apart so its failure gets its own
    // message.
    HMODULE lyncsim = LoadLibraryW(wide(g_bin + "/liblyncsim.so").c_str());
    auto registerServer =
        lyncsim ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(lyncsim, "DllRegisterServer"))
                : nullptr;
    HRESULT registered = registerServer ? registerServer() : E_FAIL;
    if (FAILED(registered)) {
        *detail = "the simulated Lync (liblyncsim.so) did not register";
        return false;
    }
    // Needs the writable HKEY_LOCAL_MACHINE that main asked for in machine.conf; the message
    // points at that.
    if (!setString(HKEY_LOCAL_MACHINE, kInstallKey, L"InstallDir", wide(g_bin + "/"))) {
        *detail = "cannot write InstallDir (is HKEY_LOCAL_MACHINE writable?)";
        return false;
    }
    // One element per kPlugins entry, e.g. <plugin name="Theme" library="ThemePlugin.dll"
    // clsid="{…}"/>.
    std::string config = "<plugins>\n";
    std::string names;
    for (const auto& plugin : kPlugins) {
        config += std::string("  <plugin name=\"") + plugin.name + "\" library=\"" +
                  plugin.library + "\" clsid=\"" + plugin.clsid + "\"/>\n";
        names += std::string(names.empty() ? "" : ", ") + plugin.library;
    }
    config += "</plugins>\n";
    // Written beside the programs, which scenarios on other machines share; hence writeFile's
    // rename into place.
    if (!writeFile(g_bin + "/ostwick-plugin-config.xml", config)) {
        *detail = "cannot write the plugin configuration beside the program";
        return false;
    }
    // What else an installation brings: Internet Explorer for the browser
    // pop, the click-to-call object for web pages, the client's settings and
    // an administrator's policy.
    if (!registerLibrary<HRESULT (*)()>("libcompat_browser.so", "DllRegisterServer")) {
        *detail = "the simulated Internet Explorer (libcompat_browser.so) did not register";
        return false;
    }
    if (!registerLibrary<HRESULT (*)(BOOL, LPCWSTR)>("Korvane.ClickToCall.PhoneImpl.so",
                                                     "DllInstall", TRUE, L"user")) {
        *detail = "the click-to-call object (Korvane.ClickToCall.PhoneImpl.so) did not register";
        return false;
    }
    // mkdir's results are not checked; an existing folder is fine, and any other failure shows
    // when the configuration file is written.
    std::string settings = g_root + "/fennic/config";
    mkdir((g_root + "/fennic").c_str(), 0700);
    mkdir(settings.c_str(), 0700);
    if (!writeFile(settings + "/client-config.txt", clientConfigText())) {
        *detail = "cannot write the client's configuration " + settings + "/client-config.txt";
        return false;
    }
    // chatAndInvitation expects the meeting invitation as Lync IM text, which the step's account
    // ties to this policy being 1.
    if (!setDword(HKEY_CURRENT_USER, kPolicyKey, L"SendMeetingInviteUsingLyncIM", 1)) {
        *detail = "cannot write the administrator's policy";
        return false;
    }
    *detail = "machine root " + g_root + " (HKLM writable)\n" + "Lync registered with state file " +
              state + ":\n" + "  signed in as " + kSelf +
              "; contacts Anna (1 number), Bob (3), Carol (1); custom state \"On a Call\"\n" +
              "InstallDir " + g_bin + "/; plugin configuration names " + names + "\n" +
              "Internet Explorer and the click-to-call object registered\n" +
              "client configuration: browser pop on, page " + kPopTemplate +
              ", the caller's URI as id\n" +
              "administrator's policy: \"SendMeetingInviteUsingLyncIM\" 1";
    return true;
}

bool start(const std::string& program, PROCESS_INFORMATION* process) {
    // The path is quoted in the command line so spaces survive, and the line is passed through
    // data() because CreateProcessW needs a writable buffer.
    std::wstring path = wide(g_bin + "/" + program);
    std::wstring line = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The process and thread handles stay open in *process; cleanUp and shutDown wait on the
    // process handle later.
    return CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, process);
}

// Runs `ostwick` with the arguments and waits for its end: the exit code.
long runOstwick(const std::vector<std::string>& args) {
    std::wstring path = wide(g_bin + "/ostwick");
    std::wstring line = L"\"" + path + L"\"";
    for (const auto& arg : args)
        line += L" \"" + wide(arg) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return long(code);
}

// The main program's processes on this simulated machine, from its process
// table.
std::vector<pid_t> ostwickProcesses() {
    // Buffer of process ids, grown until EnumProcesses no longer fills it completely.
    std::vector<pid_t> found;
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    for (;;) {
        if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes))
            return found;
        // A full buffer may have cut the list short, so it doubles (1024 to 2048) and asks again;
        // fewer ids than room means the list is whole.
        if (bytes / sizeof(DWORD) < ids.size())
            break;
        ids.resize(ids.size() * 2);
    }
    for (size_t i = 0; i < bytes / sizeof(DWORD); ++i) {
        // Processes that cannot be opened are skipped. Names are compared with "ostwick.exe",
        // although the program started is g_bin + "/ostwick".
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        if (!process)
            continue;
        WCHAR name[MAX_PATH] = L"";
        GetModuleBaseNameW(process, nullptr, name, MAX_PATH);
        CloseHandle(process);
        if (std::wstring(name) == L"ostwick.exe")
            found.push_back(pid_t(ids[i]));
    }
    return found;
}

// The plugin runtime's control window in the running ostwick.
HWND runtimeWindow() {
    // Non-null once the plugin runtime has made its message-only control window, which is what
    // command() talks to.
    return FindWindowExW(HWND_MESSAGE, nullptr, addinhost::kControlClass, addinhost::kControlTitle);
}

// Searched by title only, among message-only windows.
HWND receiverWindow() {
    return FindWindowExW(HWND_MESSAGE, nullptr, nullptr, kReceiverTitle);
}

// The answer is returned even when the command did not run; `ok`, when given, tells the two apart.
std::string command(const std::string& text, bool* ok = nullptr) {
    std::string answer;
    bool ran = addinhost::sendControlCommand(text, &answer);
    if (ok)
        *ok = ran;
    return answer;
}

std::string records() {
    return command("records");
}

// A substring test over all service records, so a line that merely contains `line` also counts.
bool hasRecord(const std::string& line) {
    return records().find(line) != std::string::npos;
}

// The last service record that begins with `prefix`, or "".
std::string recordLine(const std::string& prefix) {
    // rfind(prefix, 0) == 0 is a starts-with test; later matches replace earlier ones, so the
    // newest record wins.
    std::string found;
    std::istringstream lines(records());
    for (std::string item; std::getline(lines, item);)
        if (item.rfind(prefix, 0) == 0)
            found = item;
    return found;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Counts over all records of the run; steps compare against a count taken beforehand, so records
// from earlier steps do not count.
size_t recordCount(const std::string& line) {
    return count(records(), line);
}

// A command of the simulated Lync in the running ostwick.
std::string lync(const std::string& text, bool* ok = nullptr) {
    return command("lync " + text, ok);
}

// The lines of an answer after its "OK".
std::vector<std::string> answerLines(const std::string& answer) {
    // The first line is dropped as the status line and empty lines are skipped: "OK\n3 out ringing
    // tel:+1…\n" gives one line.
    std::vector<std::string> lines;
    std::istringstream text(answer);
    std::string line;
    std::getline(text, line); // "OK"
    while (std::getline(text, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The simulated Lync's calls that have not ended, oldest first
// ("<id> in|out <state> <parties>").
std::vector<std::string> openLyncCalls() {
    // Only the first three words are parsed; every state other than "ended" counts as open.
    std::vector<std::string> open;
    for (const auto& line : answerLines(lync("calls"))) {
        std::istringstream words(line);
        std::string id, direction, state;
        words >> id >> direction >> state;
        if (state != "ended")
            open.push_back(line);
    }
    return open;
}

// The newest call of the simulated Lync with the party that has not ended, or "".
std::string lyncCall(const std::string& party) {
    // Padding with spaces makes the party match only as a whole word, and since the list is oldest
    // first the last match is the newest call.
    std::string found;
    for (const auto& line : openLyncCalls())
        if ((" " + line + " ").find(" " + party + " ") != std::string::npos)
            found = line;
    return found;
}

// The calls that have not ended, joined by "; ", or "none".
std::string openLyncCallsText() {
    std::string text;
    for (const auto& line : openLyncCalls())
        text += (text.empty() ? "" : "; ") + line;
    return text.empty() ? "none" : text;
}

// atoi reads the leading id of a call line; an empty line gives 0, which no lync command is
// expected to accept.
int callId(const std::string& call) {
    return call.empty() ? 0 : std::atoi(call.c_str());
}

// The user's own presence in the simulated Lync: "<availability> "<activity>"".
std::string selfPresence() {
    // Drops everything up to the first space at or after index 3, i.e. "OK" and the word after it:
    // "OK <word> 3500 \"Available\"" gives "3500 \"Available\"".
    std::string answer = lync("self");
    size_t space = answer.find(' ', 3);
    return space == std::string::npos ? answer : answer.substr(space + 1);
}

// A call the services placed to the party rings out in the simulated Lync,
// where nobody answers it, and the user hangs up: the account's line, and
// whether it happened.
bool hangUpPlacedCall(const std::string& party, std::string* detail) {
    std::string call;
    // Waits the default 60 s for a call with the party whose state is "out ringing"; `call` keeps
    // the last line seen, which gives the id to hang up.
    bool rang = waitFor([&] {
        call = lyncCall(party);
        return call.find(" out ringing ") != std::string::npos;
    });
    // Hanging up only counts when the simulated Lync answers exactly "OK".
    std::string answer = rang ? lync("hangup " + std::to_string(callId(call))) : std::string();
    bool ended = answer == "OK";
    *detail += rang ? "it rang out in the simulated Lync (call " + call.substr(0, call.find(' ')) +
                          ")" + (ended ? "; the user hung up" : "; hanging up failed: " + answer)
                    : "no call to " + party + " rang out in the simulated Lync";
    return rang && ended;
}

// --- the steps ---------------------------------------------------------------

void startLync() {
    // Lync gets 30 real seconds to set its UpAndRunning to 2.
    bool ok = start("lync", &g_lync) && waitFor([] { return lyncUpAndRunning() == 2; }, 30);
    report("Lync starts", ok,
           ok ? "the stand-in runs as lync.exe; Lync's \"UpAndRunning\" is 2"
              : "Lync's \"UpAndRunning\" never became 2");
}

void startWatcher() {
    bool started = start("OstwickWatcher", &g_watcher);
    // ostwick gets 30 simulated seconds plus 30 real ones to appear, then the runtime window and
    // the product's UpAndRunning of 2 get 60 s each.
    bool up = started && waitFor([] { return !ostwickProcesses().empty(); }, simulated(30) + 30) &&
              waitFor([] { return runtimeWindow() != nullptr; }, 60) &&
              waitFor([] { return productUpAndRunning() == 2; }, 60);
    // Both log lines are looked for only in this run's lines, so a kept machine's earlier runs
    // cannot satisfy them.
    bool banner = up && waitFor([] {
                      return runLog().find("Starting new instance of Ostwick") !=
                             std::string::npos;
                  });
    bool plugin =
        up && waitFor([] {
            return runLog().find("OstwickPlugin started...") != std::string::npos;
        });
    // The five plugins in one runtime, and the IM adapter in the services.
    std::string log = runLog();
    std::string missing;
    for (const auto& entry : kPlugins)
        if (log.find(std::string("Loaded plugin ") + entry.name + " ") == std::string::npos)
            missing += std::string(missing.empty() ? "" : ", ") + entry.name;
    bool adapter = log.find("Loaded service plug-in IMPOstwick.dll") != std::string::npos;
    report(
        "OstwickWatcher starts ostwick, the runtime and the plugins",
        up && banner && plugin && missing.empty() && adapter,
        std::string(started ? "" : "OstwickWatcher did not start\n") +
            (up ? "ostwick runs; the client's \"UpAndRunning\" is 2\n"
                : "ostwick did not come up with \"UpAndRunning\" 2\n") +
            (banner ? "" : "no \"Starting new instance of Ostwick\" in the log\n") +
            (missing.empty() ? "the runtime loaded the five plugins; "
                             : "the runtime did not load " + missing + "; ") +
            (plugin ? "the main client plugin started\n"
                    : "the main client plugin did not start\n") +
            (adapter ? "the services loaded the presence and IM adapter (IMPOstwick)"
                     : "the services did not load the presence and IM adapter") +
            "\nlog: " + logPlace());
}

void signIn() {
    bool ran = false;
    std::string answer = command("signin", &ran);
    // The sign-in counts only when the command ran and the receiver window appears within 30 s;
    // recents are then awaited for 30 simulated seconds plus 30 real ones.
    bool receiver = ran && waitFor([] { return receiverWindow() != nullptr; }, 30);
    // The Lync contacts become recents once the bridge sees Lync signed in.
    bool recents = receiver && waitFor([] { return hasRecord("ContactService.addRecent"); },
                                       simulated(30) + 30);
    report(
        "The user signs in", receiver && recents,
        std::string("control window: signin -> ") + answer + "\n" +
            (receiver ? "the command-line window \"OstwickRightClickReaderHelperWindow\" exists\n"
                      : "no command-line window appeared\n") +
            (recents
                 ? "the bridge saw Lync signed in: its contacts were added as recents"
                 : "no Lync contact was added as a recent (the bridge never saw Lync signed in)"));
}

void callOneNumber() {
    std::string line = std::string("Contacts=<") + kAnna + ">";
    // Both ostwick's exit code 0 and a startCall record with Anna's number are required; the
    // ringing call is then hung up so later steps start without it.
    long code = runOstwick({"-placecall", line});
    std::string expected = std::string("TelephonyService.startCall number=") + kAnnaNumber;
    bool called = waitFor([&] { return hasRecord(expected); }, 30);
    std::string detail =
        "asked: ostwick -placecall " + quoted(line) + " (exit code " + std::to_string(code) +
        ")\n" +
        (called ? "the telephony service started a call to " + std::string(kAnnaNumber) + "; "
                : "no call to " + std::string(kAnnaNumber) + " was started");
    bool ended = called && hangUpPlacedCall(std::string("tel:") + kAnnaNumber, &detail);
    report("Call a contact with one number", code == 0 && called && ended, detail);
}

void callSeveralNumbers() {
    std::string line = std::string("Contacts=<") + kBob + ">";
    long code = runOstwick({"-placecall", line});
    // The window is found by title among top-level windows within 30 s; without it the rest of the
    // step is skipped.
    bool shown = waitFor([] { return FindWindowW(nullptr, kNumbersWindowTitle) != nullptr; }, 30);
    std::string detail =
        "asked: ostwick -placecall " + quoted(line) + " (exit code " + std::to_string(code) + ")\n";
    bool called = false;
    if (shown) {
        // Each row is one of Bob's numbers.
        shown = waitFor([] {
            return runLog().find("Numbers of phones is: 3") != std::string::npos;
        });
        detail += shown ? "the multiple-numbers window \"Choose Number to Call\" opened with "
                          "Bob's 3 numbers\n"
                        : "the multiple-numbers window opened without Bob's 3 numbers\n";
        // The command names the window by its quoted title and then the control id; its answer
        // goes into the account as it stands.
        std::string press =
            "press \"Choose Number to Call\" " + std::to_string(kFirstRowCallButton);
        detail += "pressed the first row's call button: " + command(press) + "\n";
        std::string expected = std::string("TelephonyService.startCall number=") + kBobWork;
        called = waitFor([&] { return hasRecord(expected); }, 30);
        detail += called ? "the telephony service started a call to Bob's work number " +
                               std::string(kBobWork) + "; "
                         : "no call to Bob's work number " + std::string(kBobWork) + " was started";
        called = called && hangUpPlacedCall(std::string("tel:") + kBobWork, &detail);
    } else {
        detail += "no multiple-numbers window appeared";
    }
    report("Call a contact with several numbers", code == 0 && shown && called, detail);
}

void callSeveralContacts() {
    std::string line = std::string("Contacts=<") + kAnna + ">,<" + kCarol + ">";
    long code = runOstwick({"-placecall", line});
    // One conference record is expected instead of separate calls; only the leg to Carol's number
    // is awaited and hung up.
    bool conference = waitFor([] { return hasRecord("TelephonyService.startConference"); }, 30);
    std::string record = recordLine("TelephonyService.startConference");
    std::string detail = "asked: ostwick -placecall " + quoted(line) + " (exit code " +
                         std::to_string(code) + ")\n" +
                         (conference ? "the telephony service started a conference: " + record +
                                           "\nwith Anna and Carol: "
                                     : "no conference was started");
    bool ended = conference && hangUpPlacedCall(std::string("tel:") + kCarolNumber, &detail);
    report("Call several contacts: one conference", code == 0 && conference && ended, detail);
}

void requestMeeting() {
    std::string line = std::string("Contacts=<") + kAnna + ">,<" + kBob + ">";
    // Passes the option exactly as spelled here; the step needs exit code 0 and an instant-meeting
    // record.
    long code = runOstwick({"-schedualmeeting", line});
    bool meeting = waitFor([] { return hasRecord("MeetingService.startInstantMeeting"); }, 30);
    std::string record = recordLine("MeetingService.startInstantMeeting");
    report("Request a meeting with two contacts", code == 0 && meeting,
           "asked: ostwick -schedualmeeting " + quoted(line) + " (exit code " +
               std::to_string(code) + ")\n" +
               (meeting ? "the meeting service started an instant meeting: " + record
                        : "no meeting was started"));
}

void searchContacts() {
    std::string detail;
    bool ok = true;
    // Typed letter by letter: each text is a new search.
    for (const char* typed : {"an", "ann"}) {
        bool ran = false;
        std::string answer = command(std::string("search ") + typed, &ran);
        auto found = answerLines(answer);
        bool anna = found.size() == 1 && found[0] == "anna@example.com\tAnna";
        ok = ok && ran && anna;
        detail += std::string("typed \"") + typed + "\": " +
                  (anna ? "the contact service found Anna (anna@example.com) in the Lync record "
                          "source"
                        : "found " + std::to_string(found.size()) + " contacts (" + answer + ")") +
                  "\n";
    }
    // The trailing space selects the search for "ann" and not one for a longer text such as
    // "anna"; that record must name Anna as the only result.
    std::string record = recordLine("ContactService.search text=ann ");
    ok = ok && record == "ContactService.search text=ann found=anna@example.com";
    report("Search the contacts as the user types", ok, detail + "record: " + record);
}

void presenceFromLync() {
    std::string changed = "PresenceService.presenceChanged anna@example.com state=";
    const std::string subscribed = "Subscibe successfull for contact: 'sip:anna@example.com'";
    // Anna is watched (shown by the search): her presence arrived once.
    bool watched = waitFor([&] { return hasRecord(changed + "Available"); });
    // Every watch asked for her (the meeting's, each search's) is a Lync
    // search whose end renews the subscription: ended, then begun again. A
    // change in between reaches nobody, so the change waits for each renewal.
    size_t asked = recordCount("PresenceService.watchContact anna@example.com watch=1");
    bool renewed = watched && waitFor([&] { return count(runLog(), subscribed) >= asked; });
    bool ran = false;
    // Sets Anna's availability to 15500 with activity "Away" in the simulated Lync; the presence
    // service must then record her as Away.
    std::string answer = lync(std::string("presence ") + kAnna + " 15500 Away", &ran);
    bool away = ran && waitFor([&] { return hasRecord(changed + "Away"); });
    report("A contact's presence changes in Lync", watched && renewed && away,
           std::string(watched ? "the presence service watches Anna through the IM adapter "
                                 "(feature set 1200): she is Available\n"
                               : "Anna's presence never reached the presence service\n") +
               (watched && !renewed
                    ? "of " + std::to_string(asked) + " watches of Anna, " +
                          std::to_string(count(runLog(), subscribed)) + " subscribed her in Lync\n"
                    : std::string()) +
               "in Lync, Anna goes Away (15500): " + answer + "\n" +
               (away ? "the change reached the presence service: " + recordLine(changed + "Away")
                     : "the change did not reach the presence service"));
}

void ownCallAndDoNotDisturb() {
    std::string detail;
    // Earlier calls have settled: the user is Available.
    bool settled = waitFor([] { return selfPresence() == "3500 \"Available\""; });
    if (!settled)
        detail += "before the call the user's presence in Lync stays " + selfPresence() +
                  ", not Available; calls not ended in the simulated Lync: " + openLyncCallsText() +
                  "\n";
    std::string line = std::string("Contacts=<") + kAnna + ">";
    // Counted beforehand, because earlier steps already called Anna; the new call needs one more
    // record and an open call in the simulated Lync.
    size_t before = recordCount(std::string("TelephonyService.startCall number=") + kAnnaNumber);
    long code = runOstwick({"-placecall", line});
    std::string call;
    bool placed =
        code == 0 && waitFor([&] {
            return recordCount(std::string("TelephonyService.startCall number=") + kAnnaNumber) >
                       before &&
                   !(call = lyncCall(std::string("tel:") + kAnnaNumber)).empty();
        });
    detail += "the user calls Anna: ostwick -placecall " + quoted(line) + " (exit code " +
              std::to_string(code) + ")" + (placed ? "; it rings out in the simulated Lync" : "") +
              "\n";
    bool answered = placed && lync("answer " + std::to_string(callId(call))) == "OK";
    bool onThePhone =
        answered && waitFor([] { return selfPresence() == "6500 \"On a Call\""; });
    detail += std::string(answered ? "Anna answers; " : "the call could not be answered; ") +
              "the user's presence in Lync: " + selfPresence() + "\n";
    // The call ends whatever the presence did: one left up would change what
    // the later steps see.
    bool hungUp = placed && lync("hangup " + std::to_string(callId(call))) == "OK";
    bool back = hungUp && waitFor([] { return selfPresence() == "3500 \"Available\""; });
    detail += std::string(hungUp ? "the call ends; " : "") +
              "the user's presence in Lync: " + selfPresence() +
              (hungUp && !back ? "; calls not ended in the simulated Lync: " + openLyncCallsText()
                               : std::string()) +
              "\n";
    // Do not disturb, set in Lync, reaches the framework's setting.
    bool ranDnd = false, ranBack = false;
    // Counted first, so only a "LyncDND=false" record made after Do not disturb is set counts as
    // it being cleared.
    size_t dndOff = recordCount("ConfigService.setConfigValue LyncDND=false");
    // Sets the user's own availability to 9500 and then back to 3500, each with no activity word.
    lync(std::string("presence ") + kSelf + " 9500", &ranDnd);
    bool dnd = ranDnd && waitFor([] { return hasRecord("ConfigService.setConfigValue LyncDND=true"); });
    lync(std::string("presence ") + kSelf + " 3500", &ranBack);
    bool dndCleared = ranBack && waitFor([&] {
                          return recordCount("ConfigService.setConfigValue LyncDND=false") > dndOff;
                      });
    detail += std::string("the user sets Do not disturb in Lync: ") +
              (dnd ? "\"LyncDND\" became true" : "\"LyncDND\" was not set") +
              "; back to Available: " + (dndCleared ? "\"LyncDND\" became false" : "not cleared");
    report("The user's own call: on-the-phone presence, do not disturb",
           settled && placed && onThePhone && back && dnd && dndCleared, detail);
}

void incomingCallPops() {
    std::string detail;
    bool ran = false;
    // The answer is expected to be "OK <id>"; the id is read from index 3, so "OK 7" gives 7. A
    // failed command leaves 0, which skips the rest.
    std::string answer = lync(std::string("call ") + kCarol, &ran);
    int call = ran ? std::atoi(answer.c_str() + 3) : 0;
    detail += "Carol calls; the call rings in the simulated Lync: " + answer + "\n";
    bool answered = call && lync("answer " + std::to_string(call)) == "OK";
    bool popped = answered && waitFor([] {
                      // The browser command lists the pages opened; Carol's page must appear among
                      // them.
                      return command("browser").find(kCarolPage) != std::string::npos;
                  });
    detail += std::string(answered ? "the user answers; " : "the call could not be answered; ") +
              (popped ? "the browser pop opened " + std::string(kCarolPage)
                      : "no browser opened Carol's page") +
              "\n";
    // Held and resumed: the call does not pop again.
    auto connectedNotices = [] {
        return count(runLog(), "UrlPopPlugin::OnCallStateChange - CallType: 3 "
                                          "CallState: 5");
    };
    size_t notices = connectedNotices();
    bool resumed = popped && lync("hold " + std::to_string(call)) == "OK" &&
                   lync("answer " + std::to_string(call)) == "OK" &&
                   waitFor([&] { return connectedNotices() > notices; });
    // Exactly one page may have been opened in all, so the reconnection must not have popped
    // Carol's page again.
    size_t pages = count(command("browser"), "url=https://crm.example.com/");
    bool once = resumed && pages == 1;
    detail += std::string(resumed ? "held and resumed: " : "") + "the browser opened " +
              std::to_string(pages) + " page(s)\n";
    // Checked and hung up whatever happened before, so no open call is left for the later steps.
    bool onThePhone = waitFor([] { return selfPresence() == "6500 \"On a Call\""; });
    bool hungUp = lync("hangup " + std::to_string(call)) == "OK";
    bool back = hungUp && waitFor([] { return selfPresence() == "3500 \"Available\""; });
    detail += std::string("the user's presence was ") + (onThePhone ? "On a Call" : "not On a Call") +
              " during the call, " + (back ? "Available after it" : "not Available after it");
    report("An incoming call pops the caller's page", popped && once && onThePhone && back,
           detail);
}

void clickToCallFromABrowser() {
    std::string expected = std::string("TelephonyService.startCall number=") + kCarolNumber;
    size_t before = recordCount(expected);
    // Starts this same program as the browser, in a process of its own, and waits for its exit
    // code without a time limit.
    std::wstring path = wide(g_bin + "/ostwick-scenario");
    std::wstring line =
        L"\"" + path + L"\" --click-to-call \"" + wide(kWebPageNumber) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    long code = -1;
    if (CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD exit = 0;
        GetExitCodeProcess(process.hProcess, &exit);
        code = long(exit);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The child's exit code 0 alone is not enough: a new startCall record for Carol's number and
    // an open call to her are both required.
    bool called = code == 0 && waitFor([&] {
                      return recordCount(expected) > before &&
                             !lyncCall(std::string("tel:") + kCarolNumber).empty();
                  });
    std::string detail = std::string("a web page in another process creates ") +
                         "\"INemraExtensionProvider.Phone\" and calls StartCall(" +
                         quoted(kWebPageNumber) + "): " +
                         (code == 0 ? "S_OK" : "failed (exit code " + std::to_string(code) + ")") +
                         "\n" +
                         (called ? "through the extension provider's local server the telephony "
                                   "service started a call to " +
                                       std::string(kCarolNumber) + "; "
                                 : "no call to " + std::string(kCarolNumber) + " was started");
    bool ended = called && hangUpPlacedCall(std::string("tel:") + kCarolNumber, &detail);
    report("Click-to-call from a browser in another process", called && ended, detail);
}

// The command id of the chat menu item, from what the plugins asked of the host.
std::string chatCommandId() {
    std::istringstream lines(command("host-records"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string menu, add, number, id, name, command;
        words >> menu >> add >> number >> id >> name >> command;
        if (menu == "menu" && add == "add" && command == "StartChat")
            return id;
    }
    return {};
}

void chatAndInvitation() {
    std::string detail;
    // Conversation lines that contain a space followed by the contact's URI.
    auto conversationsWith = [](const std::string& who) {
        std::vector<std::string> found;
        for (const auto& line : answerLines(lync("conversations")))
            if (line.find(" " + who) != std::string::npos)
                found.push_back(line);
        return found;
    };
    // Counted first, so only a conversation opened by this step counts.
    size_t before = conversationsWith(kBob).size();
    bool menu = false, ran = false;
    // Bob's contact menu is asked for first; the chat item's id is then taken from what the
    // plugins added to the host, and the item is run only when both worked.
    command("menu ContactMenu bob@example.com", &menu);
    std::string id = chatCommandId();
    if (menu && !id.empty())
        command("command " + id, &ran);
    bool chat = ran && waitFor([&] { return conversationsWith(kBob).size() > before; });
    detail += "the user chooses \"Chat\" on Bob's contact menu (command " +
              (id.empty() ? std::string("missing") : id) + "): " +
              (chat ? "a Lync conversation with Bob opened: " + conversationsWith(kBob).back()
                    : "no Lync conversation with Bob opened") +
              "\n";
    // Counted again, so the invitation is recognised as a newer line than the chat.
    size_t conversations = conversationsWith(kBob).size();
    bool invited = false;
    command("invite bob@example.com", &invited);
    const std::string text = "You are invited to a following meeting: https://meetings.example.com/";
    std::string received;
    // The newest line must hold the invitation text and end with " [sent]".
    bool arrived = invited && waitFor([&] {
                       auto now = conversationsWith(kBob);
                       if (now.size() <= conversations)
                           return false;
                       received = now.back();
                       return received.find(text) != std::string::npos &&
                              received.ends_with(" [sent]");
                   });
    detail += std::string("the user invites Bob to the meeting in progress; with ") +
              "\"SendMeetingInviteUsingLyncIM\" on it " +
              (arrived ? "was sent as Lync IM text (lines joined by |): " +
                             received.substr(received.find(": ") + 2)
                       : "did not arrive as Lync IM text");
    report("A chat and a meeting invitation over Lync IM", chat && arrived, detail);
}

void crashAndRecover() {
    auto before = ostwickProcesses();
    // Exactly one ostwick must run, so the process killed and the one started again can be told
    // apart.
    if (before.size() != 1) {
        report("ostwick ends abruptly; the watcher restarts it", false,
               std::to_string(before.size()) + " ostwick processes run on this machine");
        return;
    }
    ::kill(before[0], SIGKILL);
    bool gone = waitFor([&] {
        auto now = ostwickProcesses();
        return now.empty() || now[0] != before[0];
    });
    // The watcher looks every 5 s (simulated) and restarts the program
    // because the client's "UpAndRunning" was left at 2.
    bool back =
        gone && waitFor(
                    [&] {
                        auto now = ostwickProcesses();
                        return now.size() == 1 && now[0] != before[0] && runtimeWindow() != nullptr;
                    },
                    simulated(75) + 30);
    // The control channel must answer a command before sign-in is sent again.
    bool runtime = back && waitFor([] {
                       bool ok = false;
                       command("state", &ok);
                       return ok;
                   });
    bool ran = false;
    if (runtime)
        command("signin", &ran);
    bool receiver = ran && waitFor([] { return receiverWindow() != nullptr; }, 30);
    // Exactly two starts in this run's log: the first one and the watcher's restart.
    size_t banners = count(runLog(), "Starting new instance of Ostwick");
    report("ostwick ends abruptly; the watcher restarts it", back && receiver && banners == 2,
           "killed ostwick (process " + std::to_string(before[0]) + ")\n" +
               (back ? "OstwickWatcher started it again (process " +
                           std::to_string(ostwickProcesses().empty() ? 0 : ostwickProcesses()[0]) +
                           "); the log shows " + std::to_string(banners) + " starts\n"
                     : "the watcher did not start it again\n") +
               (receiver ? "the user signed in again" : "the user could not sign in again"));
}

void shutDown() {
    std::string answer = command("shutdown");
    bool ended = waitFor([] { return ostwickProcesses().empty(); }, 30);
    // Read right after ostwick ended; an orderly shut-down must have set it to 0.
    long flag = productUpAndRunning();
    // Three watcher periods pass without a restart.
    bool stayed = true;
    if (ended) {
        // Sixteen simulated seconds, a little over three 5-second watcher periods; at a scale of 4
        // that is 4 real seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(long(simulated(16) * 1000)));
        stayed = ostwickProcesses().empty();
    }
    bool lyncDown = false;
    // Lync is asked to quit through its named event; it must end within 30 s and leave its
    // UpAndRunning at 0.
    HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, scenario::kLyncQuitEvent);
    if (quit) {
        SetEvent(quit);
        CloseHandle(quit);
        lyncDown =
            waitFor([] { return WaitForSingleObject(g_lync.hProcess, 0) == WAIT_OBJECT_0; }, 30) &&
            lyncUpAndRunning() == 0;
    }
    bool logged = runLog().find("Ostwick is shutting down") != std::string::npos;
    report("Orderly shut-down", ended && flag == 0 && stayed && lyncDown && logged,
           "control window: shutdown -> " + answer + "\n" +
               (ended ? "ostwick ended" : "ostwick did not end") +
               "; the client's \"UpAndRunning\" is " + std::to_string(flag) + "\n" +
               (stayed ? "the watcher did not restart it\n" : "the watcher restarted it\n") +
               (logged ? "the log ends with \"Ostwick is shutting down\"\n"
                       : "no \"Ostwick is shutting down\" in the log\n") +
               (lyncDown ? "Lync quit; its \"UpAndRunning\" is 0" : "Lync did not quit"));
}

// How long a program still running at the end is given to end by itself
// before it is killed. One that stopped answering may be writing a
// sanitizer's report, which then ends it; symbolising that report on a
// loaded machine takes a while, and a report cut off is a fault lost.
constexpr double kGraceSeconds = 120;

// Ends whatever of the scenario still runs: the watcher first, so that it
// starts nothing again; then ostwick and Lync are asked to end and given
// kGraceSeconds each before they are killed.
void cleanUp() {
    // The watcher goes first, so it cannot start ostwick again while ostwick is being ended.
    if (g_watcher.hProcess) {
        TerminateProcess(g_watcher.hProcess, 0);
        WaitForSingleObject(g_watcher.hProcess, 10000);
    }
    if (!ostwickProcesses().empty()) {
        // Asked to shut down only when the control window exists; either way ostwick gets
        // kGraceSeconds to end.
        if (runtimeWindow())
            command("shutdown");
        if (!waitFor([] { return ostwickProcesses().empty(); }, kGraceSeconds))
            std::printf("ostwick did not end within %g s: killed\n", kGraceSeconds);
    }
    // Whatever still runs after the grace period is killed.
    for (pid_t pid : ostwickProcesses())
        ::kill(pid, SIGKILL);
    // Lync is asked to quit only while it still runs, and killed when it has not ended within
    // kGraceSeconds.
    if (g_lync.hProcess && WaitForSingleObject(g_lync.hProcess, 0) != WAIT_OBJECT_0) {
        if (HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, scenario::kLyncQuitEvent)) {
            SetEvent(quit);
            CloseHandle(quit);
        }
        if (WaitForSingleObject(g_lync.hProcess, DWORD(kGraceSeconds * 1000)) != WAIT_OBJECT_0) {
            std::printf("Lync did not end within %g s: killed\n", kGraceSeconds);
            TerminateProcess(g_lync.hProcess, 0);
            WaitForSingleObject(g_lync.hProcess, 10000);
        }
    }
}

} // namespace

// The browser of the click-to-call step: a page's script creates the object
// by its ProgID and calls StartCall by name. Exit code 0 when the call was
// accepted, 2 when the object could not be made, 3 when the call failed.
int clickToCall(const std::string& number) {
    // The ProgID is turned into a class id and the object created for IDispatch; either failure
    // gives exit code 2.
    CoInitialize(nullptr);
    CLSID clsid{};
    IDispatch* phone = nullptr;
    if (FAILED(CLSIDFromProgID(L"INemraExtensionProvider.Phone", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&phone)))) {
        CoUninitialize();
        return 2;
    }
    // Copied into a wstring because GetIDsOfNames takes a non-const name pointer.
    std::wstring name = L"StartCall";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    HRESULT hr = phone->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (SUCCEEDED(hr)) {
        VARIANT argument;
        VariantInit(&argument);
        argument.vt = VT_BSTR;
        argument.bstrVal = SysAllocString(wide(number).c_str());
        // One positional argument and no named ones.
        DISPPARAMS parameters{&argument, nullptr, 1, 0};
        VARIANT result;
        VariantInit(&result);
        hr = phone->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &parameters, &result, nullptr,
                           nullptr);
        // VariantClear frees the BSTR made for the number.
        VariantClear(&argument);
        VariantClear(&result);
    }
    phone->Release();
    CoUninitialize();
    // hr holds either GetIDsOfNames's failure or Invoke's result, so a missing StartCall also
    // gives 3.
    return SUCCEEDED(hr) ? 0 : 3;
}

int main(int argc, char** argv) {
    // Only the exact form "--click-to-call <number>" enters the browser mode; any other argument
    // prints the usage and exits with 2.
    if (argc == 3 && std::string(argv[1]) == "--click-to-call")
        return clickToCall(argv[2]);
    if (argc > 1) {
        std::fprintf(stderr,
                     "Usage: %s\n\nRuns the end-to-end scenario on the simulated machine "
                     "$OSTWICK_MACHINE_ROOT (a new temporary one when unset).\n",
                     argv[0]);
        return 2;
    }
    // The machine is prepared before anything reads it.
    g_root = e2e::openScenarioMachine("ostwick-scenario");
    if (g_root.empty())
        return 1;
    // The installer's writes need a writable HKEY_LOCAL_MACHINE; other
    // settings of an existing machine stay as they are.
    std::string conf = g_root + "/machine.conf";
    std::string settings = readFile(conf);
    // Appended only when missing, with a newline first when the file does not end in one: "a = 1"
    // becomes "a = 1\nhklm.writable = true\n".
    if (settings.find("hklm.writable = true") == std::string::npos)
        settings += (settings.empty() || settings.back() == '\n' ? "" : "\n") +
                    std::string("hklm.writable = true\n");
    if (!writeFile(conf, settings)) {
        std::fprintf(stderr, "ostwick-scenario: cannot write %s/machine.conf\n", g_root.c_str());
        return 1;
    }
    // Needed before prepareMachine, which loads and writes files in this folder.
    g_bin = programFolder();
    // Marked before any program starts, so runLog leaves out the lines of earlier runs on a kept
    // machine.
    markLogStart();
    std::printf("Ostwick beside a simulated Lync (time runs %gx)\n", CompatWin32_TimeScale());

    std::string detail;
    bool prepared = prepareMachine(&detail);
    report("Prepare the simulated machine", prepared, detail);
    if (prepared) {
        startLync();
        if (!g_failures)
            startWatcher();
        if (!g_failures)
            signIn();
        // Past sign-in the steps run one after another even when some of them fail; each report
        // counts its own result.
        if (!g_failures) {
            callOneNumber();
            callSeveralNumbers();
            callSeveralContacts();
            requestMeeting();
            searchContacts();
            presenceFromLync();
            ownCallAndDoNotDisturb();
            incomingCallPops();
            clickToCallFromABrowser();
            chatAndInvitation();
            crashAndRecover();
            shutDown();
        }
    }
    // Runs even when preparation failed, so nothing started by the run is left behind.
    cleanUp();
    std::printf("%s: %d step%s, %d failed. Log: %s\n", g_failures ? "FAILED" : "DONE", g_step,
                g_step == 1 ? "" : "s", g_failures, logPlace().c_str());
    return g_failures ? 1 : 0;
}
