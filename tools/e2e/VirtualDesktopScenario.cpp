// vd-scenario: the virtual-desktop scenario on a private simulated machine.
// The machine is prepared as a hosted desktop and the settings agent
// registered ("dovrelsettings.exe /rq"); the thin-client simulator
// (dovrel-thinclient) opens the thin client's ends of the seven streams; the
// client stand-in (vd-client) loads the integration library, whose
// dispatcher makes COM start the agent with "-Embedding". The scenario then
// checks, from the blocks the simulator received: the client's state, again
// after the thin client announces its start; the agent's authentication
// message; the thin client's devices in the agent's tray menu and the
// user's choice sent back; credentials that reach the protected file and
// come back after the settings stream reconnects; and the end of the
// client, which the agent reports and after which it ends, with exit code 0
// (the scenario takes in the processes its children leave behind, so the
// agent, which outlives the client that COM started it from, ends as its
// child). Prints one line per step, "ok" or "FAILED", with what was asked
// and what the system did; exits with 1 when a step failed. A child that has
// ended (the simulator or the client) fails the step that writes to it,
// saying so, and the scenario stops there (its test sets
// VD_SCENARIO_TEST_END_THIN_CLIENT to end the simulator after step 4).
//
// A machine may be given again (OSTWICK_MACHINE_ROOT): each check reads only
// what this run caused. The menu the machine's screen showed last, the
// settings file and the agent's stored credentials stay from the run before,
// so the menu is read only once a menu without the thin client's devices
// was seen, the file must unseal to this run's user (another than the one
// it held), and each message is looked for among those that follow what
// asked for it.
//
// The children's output (the agent's, which COM starts from the client, with
// the client's) is kept in the machine root: vd-register.txt,
// vd-thinclient.txt, vd-client.txt.
#include "DeviceManagerMessages.pb.h"
#include "DovrelCMessage.pb.h"
#include "dovrels_config_store.pb.h"
#include "dovrelsettings.pb.h"
#include "ScenarioMachine.h"

#include <vdi/control.h>
#include <win32/control.h>

#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace vc = KorvaneUCClientsVC;
namespace dm = DeviceManagerVC;

// What the user gives the agent: a password (never printed) and the TFTP
// address; the user's name differs from run to run (credentialsUser).
const char kPassword[] = "s3cret-pw";
const char kTftp[] = "10.0.0.8";

int g_step = 0;
int g_failures = 0;
std::string g_root;
std::string g_bin;

void report(const std::string& title, bool ok, const std::string& detail = "") {
    ++g_step;
    if (!ok)
        ++g_failures;
    std::printf("[%2d] %-62s %s\n", g_step, title.c_str(), ok ? "ok" : "FAILED");
    std::istringstream lines(detail);
    for (std::string line; std::getline(lines, line);)
        std::printf("       %s\n", line.c_str());
    std::fflush(stdout);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole lines of `text`: a last line still being written (no line feed
// yet) is left for a later read.
std::vector<std::string> wholeLines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// `lines` from the `from`th on.
std::vector<std::string> from(const std::vector<std::string>& lines, size_t first) {
    return first < lines.size() ? std::vector<std::string>(lines.begin() + first, lines.end())
                                : std::vector<std::string>();
}

// How many of `lines` hold `part`.
size_t countHaving(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(part) != std::string::npos;
    return n;
}

// The lines one a line, each after `indent`; "(nothing)" for none.
std::string listed(const std::vector<std::string>& lines, const std::string& indent = "  ") {
    if (lines.empty())
        return indent + "(nothing)\n";
    std::string out;
    for (const std::string& line : lines)
        out += indent + line + "\n";
    return out;
}

std::string joined(const std::vector<std::string>& lines, const std::string& separator) {
    std::string out;
    for (const std::string& line : lines)
        out += (out.empty() ? "" : separator) + line;
    return out;
}

// Polls `done` every 10 ms for at most `seconds` (generous: sanitizer
// builds on a loaded machine).
bool waitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A program of the build folder with a pipe to its standard input and its
// standard output (and errors) in a file.
class Child {
public:
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::string& output) {
        program_ = program;
        output_ = output;
        // Close-on-exec: the programs the child starts (the agent, which COM
        // starts from the client) must not keep the pipe open.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // This process ignores SIGPIPE (a child that has ended fails the
        // step that writes to it); the child gets the default back.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const std::string path = g_bin + "/" + program;
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        input_ = fds[1];
        return spawned == 0;
    }
    // Writes a line to its standard input. False when it cannot take it,
    // for the reason why() gives (it has ended: the write fails with EPIPE).
    bool say(const std::string& line) {
        const std::string text = line + "\n";
        for (size_t written = 0; written < text.size();) {
            const ssize_t n =
                input_ >= 0 ? write(input_, text.data() + written, text.size() - written) : -1;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why_ = program_ + " did not take \"" + line + "\": " +
                       (input_ < 0 ? std::string("its input is closed")
                        : errno == EPIPE ? std::string("it has ended")
                                         : std::string(std::strerror(errno))) +
                       " (its output: " + output_.substr(output_.find_last_of('/') + 1) + ")";
                return false;
            }
            written += size_t(n);
        }
        return true;
    }
    const std::string& why() const { return why_; }
    // Kills it and waits for its end; its input stays open, as a child
    // that fails leaves it.
    void end() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    std::string output() const { return readFile(output_); }
    // Whether a whole line of its output begins with `text`.
    bool says(const std::string& text) const {
        for (const std::string& line : wholeLines(output()))
            if (line.rfind(text, 0) == 0)
                return true;
        return false;
    }
    // Closes its input and waits for its end: the exit code, or -1.
    int finish(int seconds = 60) {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
        int status = 0;
        const bool ended = waitFor(
            [&] { return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() {
        if (pid_ > 0)
            finish(5);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string program_;
    std::string output_;
    std::string why_;
};

// Tells a child a line for the step `title`. When the child cannot take it
// (it has ended), the step is reported failed with why, after `detail`, and
// the scenario cannot go on: false.
bool tell(Child& child, const std::string& line, const std::string& title,
          const std::string& detail = "") {
    if (child.say(line))
        return true;
    report(title, false, detail + child.why());
    return false;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The blocks the simulator printed for `stream`, in order.
std::vector<std::string> blocks(const Child& simulator, const std::string& stream) {
    std::vector<std::string> out;
    const std::string prefix = "block " + stream + " ";
    for (const std::string& line : wholeLines(simulator.output())) {
        if (line.rfind(prefix, 0) == 0) {
            const auto bytes = fromHex(line.substr(prefix.size()));
            out.emplace_back(bytes.begin(), bytes.end());
        }
    }
    return out;
}

// The client's messages as "TYPE value" lines (configuration: its type
// name and value).
std::vector<std::string> clientMessages(const Child& simulator) {
    std::vector<std::string> out;
    for (const std::string& block : blocks(simulator, "DovrelcLibQ")) {
        vc::DovrelCMessage message;
        if (!message.ParseFromString(block))
            continue;
        if (message.has_configuration())
            out.push_back(vc::ConfigurationType_Name(message.configuration().type()) + " " +
                          message.configuration().value());
        else
            out.push_back(vc::DovrelCMessageType_Name(message.type()));
    }
    return out;
}

// The account's words for the parts of an agent's message.
std::string authenticationText(const std::string& status, const std::string& device) {
    return "authentication " + status + (device.empty() ? "" : ", device " + device);
}

// "credentials of <user>, TFTP <address>, the password given" (or "another
// password").
std::string credentialsText(const std::string& user, const std::string& tftp = kTftp,
                            bool passwordGiven = true) {
    return "credentials of " + user + ", TFTP " + tftp +
           (passwordGiven ? ", the password given" : ", another password");
}

// The agent's messages on "DovrelSettingsQ" as the account shows them, one
// a block: "authentication AUTHENTICATED, device SEP0011, ...", "credentials
// of <user>, TFTP <address>, the password given" (or "another password"),
// "preferred head yes|no", joined by "; ".
std::vector<std::string> agentMessages(const Child& simulator) {
    std::vector<std::string> out;
    for (const std::string& block : blocks(simulator, "DovrelSettingsQ")) {
        DovsMessage message;
        if (!message.ParseFromString(block))
            continue;
        std::vector<std::string> parts;
        if (message.has_authenticationinfo()) {
            const AuthenticationInfo& info = message.authenticationinfo();
            parts.push_back(
                authenticationText(AuthenticationStatus_Name(info.authenticationstatus()),
                                   info.devicename()) +
                (info.tftpaddress().empty() ? "" : ", TFTP " + info.tftpaddress()));
        }
        if (message.has_emcredentials()) {
            const EmCredentials& credentials = message.emcredentials();
            parts.push_back(credentialsText(credentials.username(), credentials.tftpaddress(),
                                            credentials.password() == kPassword));
        }
        if (message.has_ucclientispreferredhead())
            parts.push_back(std::string("preferred head ") +
                            (message.ucclientispreferredhead() ? "yes" : "no"));
        out.push_back(joined(parts, "; "));
    }
    return out;
}

// The device manager's messages as the account shows them: "eSetDevice
// Headset (hw-hs-1)".
std::vector<std::string> deviceMessages(const Child& simulator, const std::string& stream) {
    std::vector<std::string> out;
    for (const std::string& block : blocks(simulator, stream)) {
        dm::DeviceManagerMessage message;
        if (!message.ParseFromString(block))
            continue;
        std::string line = dm::DeviceMessageType_Name(message.type());
        for (const dm::Device& device : message.devices())
            line += " " + device.name() + " (" + device.hwid() + ")";
        out.push_back(line);
    }
    return out;
}

bool agentRunning() {
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KorvaneDovrelSettingsProcessRunning");
    if (running)
        CloseHandle(running);
    return running != nullptr;
}

// The program a process runs, or "".
std::string programOf(pid_t pid) {
    char exe[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
    return std::string(exe, length > 0 ? size_t(length) : 0);
}

// A process's command line, its words joined by blanks.
std::string commandLineOf(pid_t pid) {
    std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    while (!line.empty() && line.back() == '\0')
        line.pop_back();
    for (char& c : line)
        c = c == '\0' ? ' ' : c;
    return line;
}

// The child of `parent` that runs a dovrelsettings.exe (the agent COM
// started for the client), or -1.
pid_t agentProcess(pid_t parent) {
    DIR* processes = opendir("/proc");
    if (!processes)
        return -1;
    pid_t found = -1;
    while (dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        // "pid (name) state ppid ...": the parent follows the last ')'.
        const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size() ||
            std::atol(stat.c_str() + close + 4) != parent)
            continue;
        const std::string program = programOf(pid_t(pid));
        if (program.size() >= 19 && program.compare(program.size() - 19, 19, "/dovrelsettings.exe") == 0) {
            found = pid_t(pid);
            break;
        }
    }
    closedir(processes);
    return found;
}

// Waits for the end of `pid`, a child of this process: its exit code,
// 128 + the signal that ended it, or -1 (not a child, or not ended in time).
int exitCodeOf(pid_t pid) {
    int status = 0;
    if (pid <= 0 || !waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string roamingSettingsFile() {
    char folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return std::string();
    return std::string(folder) + "/Korvane/Unified Communications/Virtualisation/dovrel_settings.cfg";
}

// The credentials the protected settings file holds, unsealed with the
// user's data-protection key as the agent reads them. False, with why, when
// there is no file or it holds none.
bool storedCredentials(EmCredentials* credentials, std::string* why) {
    const std::string sealed = readFile(roamingSettingsFile());
    if (sealed.empty()) {
        *why = "no settings file";
        return false;
    }
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB plain{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &plain)) {
        *why =
            "it does not unseal with the user's key (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DovsConfigStore store;
    const bool parsed = store.ParseFromArray(plain.pbData, static_cast<int>(plain.cbData)) &&
                        store.has_emcredentials();
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    if (!parsed) {
        *why = "it unseals, but holds no credentials";
        return false;
    }
    *credentials = store.emcredentials();
    return true;
}

// This run's user: another than the one the settings file holds from an
// earlier run, so that what the agent sends and stores for this run cannot
// be taken for what it kept.
std::string credentialsUser(const std::string& stored) {
    return stored == "alice" ? "bob" : "alice";
}

// One item of the machine's last tracked menu.
struct MenuItem {
    unsigned id = 0;
    unsigned flags = 0;
    std::string text;
};

// The machine's last tracked menu (from "<id> <flags> <text>" lines).
std::vector<MenuItem> machineMenu() {
    std::vector<char> records(16384);
    if (CompatWin32_LastMachineMenu(records.data(), int(records.size())) <= 0)
        return {};
    std::vector<MenuItem> items;
    std::istringstream lines(records.data());
    for (std::string line; std::getline(lines, line);) {
        MenuItem item;
        char* end = nullptr;
        item.id = unsigned(std::strtoul(line.c_str(), &end, 10));
        item.flags = unsigned(std::strtoul(end, &end, 10));
        item.text = *end == ' ' ? std::string(end + 1) : std::string(end);
        items.push_back(item);
    }
    return items;
}

bool menuShows(const std::vector<MenuItem>& menu, const std::string& text) {
    for (const MenuItem& item : menu) {
        if (!(item.flags & MF_SEPARATOR) && item.text == text)
            return true;
    }
    return false;
}

// A menu as its user reads it, one line an item: a rule for a separator,
// "[ ]" before an item to choose ("[x]" when checked), labels (grayed) as
// they stand.
std::vector<std::string> readableMenu(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const MenuItem& item : menu) {
        const bool checked = item.flags & MF_CHECKED;
        if (item.flags & MF_SEPARATOR)
            out.push_back("------------");
        else if (item.flags & (MF_GRAYED | MF_DISABLED))
            out.push_back((checked ? "[x] " : "") + item.text);
        else
            out.push_back((checked ? "[x] " : "[ ] ") + item.text);
    }
    return out;
}

const char* const kStreams[] = {"DovrelcLibQ",       "DovrelQ",           "DovrelSettingsQ",
                                "DeviceManagerPull", "DeviceManagerPush", "Quintar Info RX",
                                "Quintar Info TX"};

// The client stand-in's own lines (the agent, started from it, writes to
// the same output).
std::vector<std::string> clientSaid(const Child& client) {
    std::vector<std::string> out;
    for (const std::string& line : wholeLines(client.output())) {
        if (line.rfind("reported ", 0) == 0 || line.rfind("signed in ", 0) == 0 || line == "ready")
            out.push_back(line);
    }
    return out;
}

int runScenario() {
    // 1. The machine: a hosted desktop with the agent registered.
    CompatVdi_SetHostEnvironment(2);
    {
        Child registration;
        const bool started = registration.start("dovrelsettings.exe", {"/rq"}, g_root + "/vd-register.txt");
        const int code = started ? registration.finish() : -1;
        report("Prepare a hosted desktop and register the agent (/rq)", code == 0,
               "the machine is a hosted desktop\nasked: dovrelsettings.exe /rq: " +
                   std::string(code == 0 ? "it registered the agent's COM server for the user"
                                         : "it failed") +
                   " (exit code " + std::to_string(code) + ", output in vd-register.txt)");
        if (code != 0)
            return 1;
    }

    // 2. The thin client's ends of the seven streams; the client starts.
    Child simulator;
    std::vector<std::string> args = {"timeout", "120000"};
    for (const char* stream : kStreams) {
        args.push_back("connect");
        args.push_back(stream);
    }
    args.push_back("-");
    const bool simulatorStarted =
        simulator.start("dovrel-thinclient", args, g_root + "/vd-thinclient.txt");
    Child client;
    const bool clientStarted = client.start("vd-client", {}, g_root + "/vd-client.txt");
    const bool ready = clientStarted && waitFor([&] { return client.says("ready"); });
    report("The client stand-in starts the library and reports its state",
           simulatorStarted && ready,
           std::string(simulatorStarted ? "dovrel-thinclient connects the thin client's ends of "
                                          "the seven streams\n"
                                        : "dovrel-thinclient did not start\n") +
               "asked: vd-client loads the integration library and reports the client's "
               "state; it says:\n" +
               listed(clientSaid(client)) + (ready ? "" : "its whole output:\n" + client.output()));

    // 3. The library starts the agent through COM: this build's agent, a
    // child of this run's client.
    std::string detail;
    pid_t agent = -1;
    const bool agentUp = ready && waitFor([&] {
                             return (agent = agentProcess(client.pid())) > 0 && agentRunning();
                         });
    const std::string program = agent > 0 ? programOf(agent) : std::string();
    const std::string agentLine = agent > 0 ? commandLineOf(agent) : std::string();
    const bool embedding =
        agentLine.size() >= 10 && agentLine.compare(agentLine.size() - 10, 10, "-Embedding") == 0;
    const bool thisBuild = program == g_bin + "/dovrelsettings.exe";
    if (!ready)
        detail = "the client did not start";
    else if (agent <= 0)
        detail = "no dovrelsettings.exe started from the client (process " +
                 std::to_string(client.pid()) + ")";
    else
        detail = "COM started the agent from the client (process " + std::to_string(client.pid()) +
                 ") as process " + std::to_string(agent) + ":\n  " + agentLine + "\n" +
                 (thisBuild ? "" : "not this build's agent: " + program + "\n") +
                 (agentUp ? "it holds" : "it never held") +
                 " \"Local\\KorvaneDovrelSettingsProcessRunning\"";
    report("COM starts the agent with -Embedding", agentUp && embedding && thisBuild, detail);
    if (!ready || !agentUp || !embedding || !thisBuild)
        return 1;

    // 4. The client's state reaches the thin client.
    const std::vector<std::string> state = {"LOCALE 1033", "DEVICENAME SEP0011", "TARNEL 10.0.0.7"};
    auto hasState = [&](size_t first) {
        const auto messages = from(clientMessages(simulator), first);
        for (const std::string& line : state) {
            if (countHaving(messages, line) == 0)
                return false;
        }
        return true;
    };
    bool ok = waitFor([&] { return hasState(0); });
    const size_t beforeStarted = clientMessages(simulator).size();
    report("The client's state arrives as DovrelCMessages", ok,
           "the thin client received on \"DovrelcLibQ\": " +
               joined(clientMessages(simulator), ", "));

    // For the scenario's own test: the simulator ends here, as one that fails
    // would, and the next step finds it gone.
    if (std::getenv("VD_SCENARIO_TEST_END_THIN_CLIENT"))
        simulator.end();

    // 5. The thin client announces its start: the whole state again.
    vc::DovrelCMessage started;
    started.set_type(vc::CONFIGURATION);
    started.mutable_configuration()->set_type(vc::DOVREL_STARTED);
    const std::string stateAgain = "The state comes again after DOVREL_STARTED";
    if (!tell(simulator, "send DovrelQ " + toHex(started.SerializeAsString()), stateAgain))
        return 1;
    ok = waitFor([&] { return hasState(beforeStarted); });
    report(stateAgain, ok,
           "asked: the thin client sends DOVREL_STARTED on \"DovrelQ\"\nthen it received on "
           "\"DovrelcLibQ\": " +
               joined(from(clientMessages(simulator), beforeStarted), ", "));

    // 6. The agent reports the signed-in user.
    const std::string authenticated = authenticationText("AUTHENTICATED", "SEP0011");
    ok = waitFor([&] { return countHaving(agentMessages(simulator), authenticated) > 0; });
    report("The agent's authentication message says AUTHENTICATED", ok,
           "the thin client received on \"DovrelSettingsQ\":\n" + listed(agentMessages(simulator)));

    // 7. The thin client's devices in the tray menu. The machine's screen
    // keeps the last menu shown, also an earlier run's: the list is sent once
    // the screen shows a menu without it, and then only a menu with it is
    // this run's.
    const std::string listShownStep = "A device list on DeviceManagerPull shows in the tray menu";
    CompatWin32_ChooseMenuItemOnMachine(nullptr); // an earlier run's choice not taken
    detail.clear();
    std::vector<MenuItem> before;
    bool without = false;
    for (int attempt = 0; attempt < 30 && !without; ++attempt) {
        if (!tell(client, "menu", listShownStep))
            return 1;
        without = waitFor(
            [&] {
                before = machineMenu();
                return !before.empty() && !menuShows(before, "Desk Microphone");
            },
            2);
    }
    detail +=
        "before the thin client's list, the tray menu " +
        (without ? "reads: " + joined(readableMenu(before), " | ") : std::string("was not shown")) +
        "\n";
    dm::DeviceManagerMessage list;
    list.set_type(dm::eList);
    const struct {
        const char* name;
        const char* id;
        dm::DeviceType type;
    } devices[] = {{"Desk Speaker", "spk-1", dm::eSpeaker},
                   {"Desk Microphone", "mic-1", dm::eMic},
                   {"Headset", "hs-1", dm::eSpeaker}};
    std::vector<std::string> sent;
    for (const auto& d : devices) {
        dm::Device* device = list.add_devices();
        device->set_name(d.name);
        device->set_id(d.id);
        device->set_hwid(std::string("hw-") + d.id);
        device->set_type(d.type);
        device->set_bucketselected(false);
        device->set_deviceselected(std::string(d.id) == "spk-1");
        sent.push_back(std::string(d.name) + " (" +
                       (d.type == dm::eMic ? "microphone" : "speaker") +
                       (device->deviceselected() ? ", selected)" : ")"));
    }
    std::vector<MenuItem> menu;
    int asked = 0;
    ok = false;
    if (without) {
        if (!tell(simulator, "send DeviceManagerPull " + toHex(list.SerializeAsString()),
                  listShownStep, detail))
            return 1;
        detail +=
            "asked: the thin client lists on \"DeviceManagerPull\": " + joined(sent, ", ") + "\n";
        // The menu is asked for (and dismissed) until it shows the list,
        // which the agent takes on a thread of its own.
        auto listShown = [&] {
            menu = machineMenu();
            for (const auto& d : devices) {
                if (!menuShows(menu, d.name))
                    return false;
            }
            return true;
        };
        for (; asked < 30 && !ok; ++asked) {
            if (!tell(client, "menu", listShownStep, detail))
                return 1;
            ok = waitFor(listShown, 2);
        }
        detail += "the user opened the tray menu " +
                  (asked == 1 ? std::string("once") : std::to_string(asked) + " times") +
                  (ok ? "; it shows the list:\n" : "; it never showed the list:\n") +
                  listed(readableMenu(menu));
    }
    report(listShownStep, ok, detail);

    // 8. The user picks a device: the agent tells the thin client.
    const size_t beforeChoice = deviceMessages(simulator, "DeviceManagerPush").size();
    const std::string choiceStep = "The chosen item comes back as eSetDevice";
    CompatWin32_ChooseMenuItemOnMachine(L"Headset");
    if (!tell(client, "menu", choiceStep))
        return 1;
    const std::string choice = "eSetDevice Headset (hw-hs-1)";
    ok = waitFor([&] {
        for (const std::string& line :
             from(deviceMessages(simulator, "DeviceManagerPush"), beforeChoice))
            if (line == choice)
                return true;
        return false;
    });
    report(choiceStep, ok,
           "asked: the user opens the tray menu and picks \"Headset\"\nthen the thin client "
           "received on \"DeviceManagerPush\": " +
               joined(from(deviceMessages(simulator, "DeviceManagerPush"), beforeChoice), ", "));

    // 9. Credentials through IDovrelSettings: protected on disk, sent, and
    // sent again when the settings stream reconnects. This run's user is
    // another than the one the file holds from an earlier run.
    EmCredentials earlier;
    std::string why;
    const bool kept = storedCredentials(&earlier, &why);
    const std::string user = credentialsUser(kept ? earlier.username() : std::string());
    detail = kept ? "the settings file holds credentials of " + earlier.username() +
                        " from an earlier run: this run's user is " + user + "\n"
                  : std::string();
    const std::string credentialsStep = "Credentials reach the thin client and the protected file";
    const size_t beforeCredentials = agentMessages(simulator).size();
    if (!tell(client, "credentials " + user + " " + kPassword + " " + kTftp, credentialsStep,
              detail))
        return 1;
    const bool called = waitFor([&] { return client.says("done credentials "); });
    const bool accepted = client.says("done credentials 0");
    ok = accepted && waitFor([&] {
             return countHaving(from(agentMessages(simulator), beforeCredentials),
                                credentialsText(user)) > 0;
         });
    detail += "asked: IDovrelSettings::SetEMCredentials(\"" + user + "\", a password, \"" + kTftp +
              "\") through COM from the client: " +
              (accepted ? "S_OK"
               : called ? "it failed"
                        : "no answer") +
              "\nthen the thin client received on \"DovrelSettingsQ\":\n" +
              listed(from(agentMessages(simulator), beforeCredentials));
    const std::string file = readFile(roamingSettingsFile());
    EmCredentials stored;
    const bool unsealed = storedCredentials(&stored, &why);
    const bool clear = file.find(kPassword) != std::string::npos;
    const bool protectedFile = unsealed && !clear && stored.username() == user &&
                               stored.password() == kPassword && stored.tftpaddress() == kTftp;
    detail += "the settings file " + roamingSettingsFile() + ": ";
    if (clear)
        detail += "it holds the password in the clear";
    else if (!unsealed)
        detail += why;
    else
        detail += std::to_string(file.size()) +
                  " bytes, no password in the clear; it unseals with the user's key to " +
                  credentialsText(stored.username(), stored.tftpaddress(),
                                  stored.password() == kPassword);
    report(credentialsStep, ok && protectedFile, detail);
    const size_t beforeReconnect = agentMessages(simulator).size();
    const std::string reconnectStep = "They come back after the settings stream reconnects";
    if (!tell(simulator, "disconnect DovrelSettingsQ", reconnectStep) ||
        !tell(simulator, "connect DovrelSettingsQ", reconnectStep))
        return 1;
    ok = waitFor([&] {
        return countHaving(from(agentMessages(simulator), beforeReconnect), credentialsText(user)) >
               0;
    });
    report(reconnectStep, ok,
           "asked: the thin client disconnects and connects \"DovrelSettingsQ\"\nthen it "
           "received:\n" +
               listed(from(agentMessages(simulator), beforeReconnect)));

    // 10. The client quits: nobody is authenticated, and the agent ends.
    const std::string clientEndStep = "The client's end is reported as NOT_AUTHENTICATED";
    const size_t beforeExit = agentMessages(simulator).size();
    if (!tell(client, "exit", clientEndStep))
        return 1;
    const int clientCode = client.finish();
    const std::string notAuthenticated = authenticationText("NOT_AUTHENTICATED", "");
    ok = waitFor([&] {
        return countHaving(from(agentMessages(simulator), beforeExit), notAuthenticated) > 0;
    });
    report(clientEndStep, ok && clientCode == 0,
           "asked: the client quits (exit code " + std::to_string(clientCode) +
               ")\nthen the thin client received on \"DovrelSettingsQ\":\n" +
               listed(from(agentMessages(simulator), beforeExit)));
    ok = waitFor([] { return !agentRunning(); });
    report("The agent ends after its client", ok,
           ok ? "\"Local\\KorvaneDovrelSettingsProcessRunning\" is gone"
              : "\"Local\\KorvaneDovrelSettingsProcessRunning\" is still held");
    const int agentCode = exitCodeOf(agent);
    report("The agent's exit code is 0", agentCode == 0,
           "the agent (process " + std::to_string(agent) + ") " +
               (agentCode < 0 ? std::string("did not end")
                              : "ended with exit code " + std::to_string(agentCode)));
    simulator.finish(10);

    // The programs' own faults reach their output files.
    std::string faults;
    for (const char* output : {"vd-register.txt", "vd-thinclient.txt", "vd-client.txt"}) {
        const std::string text = readFile(g_root + "/" + output);
        if (text.find("Sanitizer") != std::string::npos ||
            text.find("runtime error:") != std::string::npos)
            faults += std::string(output) + ":\n" + text;
    }
    report("No child reported a sanitizer fault", faults.empty(),
           faults.empty() ? "vd-register.txt, vd-thinclient.txt and vd-client.txt hold no "
                            "sanitizer report"
                          : faults);
    return g_failures == 0 ? 0 : 1;
}

// An agent that still runs once the scenario has ended (a step failed
// before its end): it would hold the agent's mutex on this machine for the
// next run.
void endLeftAgent() {
    const pid_t agent = agentProcess(getpid());
    if (agent <= 0)
        return;
    std::printf("the agent (process %d) still ran at the end: ended\n", int(agent));
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr,
                     "Usage: %s\n\nRuns the virtual-desktop scenario on the simulated machine "
                     "$OSTWICK_MACHINE_ROOT (a new temporary one when unset).\n",
                     argv[0]);
        return 2;
    }
    // The agent's parent is the client, which ends first: the agent then
    // becomes this process's child, whose exit code the scenario reads.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A child that has ended fails the step that writes to it (EPIPE)
    // instead of ending the scenario.
    signal(SIGPIPE, SIG_IGN);
    g_root = e2e::openScenarioMachine("vd-scenario");
    if (g_root.empty())
        return 1;
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    g_bin = std::string(self, length > 0 ? size_t(length) : 0);
    g_bin = g_bin.substr(0, g_bin.find_last_of('/'));
    std::printf("Virtual-desktop scenario on the simulated machine %s (time runs %gx)\n",
                g_root.c_str(), CompatWin32_TimeScale());
    std::fflush(stdout);
    const int result = runScenario();
    endLeftAgent();
    std::printf("%s: %d step%s, %d failed.\n", result == 0 ? "DONE" : "FAILED", g_step,
                g_step == 1 ? "" : "s", g_failures);
    return result;
}
