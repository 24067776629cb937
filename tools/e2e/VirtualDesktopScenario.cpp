// vd-scenario: the virtual-desktop scenario on a private simulated machine.
// The machine is prepared as a hosted desktop and the settings agent
// registered ("dovrelsettings.exe /rq"); the thin-client simulator
// (dovrel-thinclient) opens the thin client's ends of the seven streams; the
// client stand-in (vd-client) loads the integration library, whose
// dispatcher makes COM start the agent with "-Embedding". The scenario then
// checks, from the blocks the simulator received: the client's state, again
// after the thin client announces its start; the agent's authentication
// message; the thin client's devices in the agent's tray menu and the
// user's choice sent back; credentials that reach the protected file and come back after
// the settings stream reconnects; and the end of the client, which the
// agent reports and after which it ends, with exit code 0 (the scenario
// takes in the processes its children leave behind, so the agent, which
// outlives the client that COM started it from, ends as its child). Prints
// one line per step; exits
// with 1 when a step failed. The children's output (the agent's, which COM
// starts from the client, with the client's) is kept in the machine root:
// vd-register.txt, vd-thinclient.txt, vd-client.txt.
#include "DeviceManagerMessages.pb.h"
#include "DovrelCMessage.pb.h"
#include "dovrelsettings.pb.h"
#include "ScenarioMachine.h"

#include <vdi/control.h>
#include <win32/control.h>

#include <shlobj.h>
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace vc = KorvaneUCClientsVC;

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
        const std::string path = g_bin + "/" + program;
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        input_ = fds[1];
        return spawned == 0;
    }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        if (input_ >= 0 && write(input_, text.data(), text.size()) < 0)
            perror("vd-scenario: write");
    }
    pid_t pid() const { return pid_; }
    std::string output() const { return readFile(output_); }
    bool says(const std::string& text) const { return output().find(text) != std::string::npos; }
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
    std::string output_;
};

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
    std::istringstream lines(simulator.output());
    const std::string prefix = "block " + stream + " ";
    for (std::string line; std::getline(lines, line);) {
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

// The agent's messages on "DovrelSettingsQ": "auth <status> <device>" and
// "credentials <user> <tftp>".
std::vector<std::string> agentMessages(const Child& simulator) {
    std::vector<std::string> out;
    for (const std::string& block : blocks(simulator, "DovrelSettingsQ")) {
        DovsMessage message;
        if (!message.ParseFromString(block))
            continue;
        if (message.has_authenticationinfo())
            out.push_back("auth " +
                          AuthenticationStatus_Name(message.authenticationinfo().authenticationstatus()) +
                          " " + message.authenticationinfo().devicename());
        if (message.has_emcredentials())
            out.push_back("credentials " + message.emcredentials().username() + " " +
                          message.emcredentials().tftpaddress());
    }
    return out;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    size_t n = 0;
    for (const std::string& l : lines)
        n += l == line;
    return n;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

bool agentRunning() {
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KorvaneDovrelSettingsProcessRunning");
    if (running)
        CloseHandle(running);
    return running != nullptr;
}

// The child of `parent` that runs dovrelsettings.exe (the agent COM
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
        char exe[PATH_MAX] = {};
        const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
        const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
        const std::string program(exe, length > 0 ? size_t(length) : 0);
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

int runScenario() {
    // 1. The machine: a hosted desktop with the agent registered.
    CompatVdi_SetHostEnvironment(2);
    {
        Child registration;
        const bool started = registration.start("dovrelsettings.exe", {"/rq"}, g_root + "/vd-register.txt");
        const int code = started ? registration.finish() : -1;
        report("Prepare a hosted desktop and register the agent (/rq)", code == 0,
               code == 0 ? "" : "exit code " + std::to_string(code));
        if (code != 0)
            return 1;
    }

    // 2. The thin client's ends of the seven streams.
    Child simulator;
    const std::vector<std::string> streams = {"DovrelcLibQ",       "DovrelQ",
                                              "DovrelSettingsQ",   "DeviceManagerPull",
                                              "DeviceManagerPush", "Quintar Info RX",
                                              "Quintar Info TX"};
    std::vector<std::string> args = {"timeout", "120000"};
    for (const std::string& stream : streams) {
        args.push_back("connect");
        args.push_back(stream);
    }
    args.push_back("-");
    simulator.start("dovrel-thinclient", args, g_root + "/vd-thinclient.txt");

    // 3. The client starts: the library starts the agent through COM.
    Child client;
    const bool clientStarted = client.start("vd-client", {}, g_root + "/vd-client.txt");
    const bool ready = clientStarted && waitFor([&] { return client.says("ready"); });
    report("The client stand-in starts the library and reports its state", ready,
           ready ? "" : client.output());
    const bool agentUp = waitFor(agentRunning);
    report("COM starts the agent with -Embedding", agentUp);
    if (!ready || !agentUp)
        return 1;
    pid_t agent = -1;
    waitFor([&] { return (agent = agentProcess(client.pid())) > 0; }, 10);

    // 4. The client's state reaches the thin client.
    const std::vector<std::string> state = {"LOCALE 1033", "DEVICENAME SEP0011", "TARNEL 10.0.0.7"};
    auto hasState = [&](size_t times) {
        const auto messages = clientMessages(simulator);
        for (const std::string& line : state) {
            if (count(messages, line) < times)
                return false;
        }
        return true;
    };
    bool ok = waitFor([&] { return hasState(1); });
    report("The client's state arrives as DovrelCMessages", ok, ok ? "" : joined(clientMessages(simulator)));

    // 5. The thin client announces its start: the whole state again.
    vc::DovrelCMessage started;
    started.set_type(vc::CONFIGURATION);
    started.mutable_configuration()->set_type(vc::DOVREL_STARTED);
    simulator.say("send DovrelQ " + toHex(started.SerializeAsString()));
    ok = waitFor([&] { return hasState(2); });
    report("The state comes again after DOVREL_STARTED", ok, ok ? "" : joined(clientMessages(simulator)));

    // 6. The agent reports the signed-in user.
    ok = waitFor([&] { return count(agentMessages(simulator), "auth AUTHENTICATED SEP0011") >= 1; });
    report("The agent's authentication message says AUTHENTICATED", ok,
           ok ? "" : joined(agentMessages(simulator)));

    // 6b. The thin client's devices in the tray menu; the user's choice
    // comes back on "DeviceManagerPush".
    DeviceManagerVC::DeviceManagerMessage list;
    list.set_type(DeviceManagerVC::eList);
    const struct {
        const char* name;
        const char* id;
        DeviceManagerVC::DeviceType type;
    } devices[] = {{"Desk Speaker", "spk-1", DeviceManagerVC::eSpeaker},
                   {"Desk Microphone", "mic-1", DeviceManagerVC::eMic},
                   {"Headset", "hs-1", DeviceManagerVC::eSpeaker}};
    for (const auto& d : devices) {
        DeviceManagerVC::Device* device = list.add_devices();
        device->set_name(d.name);
        device->set_id(d.id);
        device->set_hwid(std::string("hw-") + d.id);
        device->set_type(d.type);
        device->set_bucketselected(false);
        device->set_deviceselected(std::string(d.id) == "spk-1");
    }
    simulator.say("send DeviceManagerPull " + toHex(list.SerializeAsString()));
    // The menu is asked for (and dismissed) until it shows the list, which
    // the agent takes on a thread of its own; then the user picks.
    char menuText[4096] = {};
    auto listShown = [&] {
        return CompatWin32_LastMachineMenu(menuText, sizeof menuText) > 0 &&
               std::string(menuText).find(" Desk Microphone\n") != std::string::npos;
    };
    ok = false;
    for (int attempt = 0; attempt < 30 && !ok; ++attempt) {
        client.say("menu");
        ok = waitFor(listShown, 2);
    }
    report("A device list on DeviceManagerPull shows in the tray menu", ok, menuText);
    CompatWin32_ChooseMenuItemOnMachine(L"Headset");
    client.say("menu");
    auto chosen = [&] {
        for (const std::string& block : blocks(simulator, "DeviceManagerPush")) {
            DeviceManagerVC::DeviceManagerMessage message;
            if (message.ParseFromString(block) && message.type() == DeviceManagerVC::eSetDevice &&
                message.devices_size() == 1 && message.devices(0).hwid() == "hw-hs-1")
                return true;
        }
        return false;
    };
    ok = waitFor(chosen);
    report("The chosen item comes back as eSetDevice", ok,
           ok ? "" : std::to_string(blocks(simulator, "DeviceManagerPush").size()) + " blocks");

    // 7. Credentials through IDovrelSettings: protected on disk, sent, and
    // sent again when the settings stream reconnects.
    client.say("credentials alice s3cret-pw 10.0.0.8");
    ok = waitFor([&] { return client.says("done credentials 0"); }) &&
         waitFor([&] { return count(agentMessages(simulator), "credentials alice 10.0.0.8") >= 1; });
    const std::string file = readFile(roamingSettingsFile());
    const bool protectedFile = !file.empty() && file.find("s3cret-pw") == std::string::npos;
    report("Credentials reach the thin client and the protected file", ok && protectedFile,
           !protectedFile ? "settings file " + roamingSettingsFile() + " missing or in the clear"
           : ok           ? ""
                          : joined(agentMessages(simulator)));
    simulator.say("disconnect DovrelSettingsQ");
    simulator.say("connect DovrelSettingsQ");
    ok = waitFor([&] { return count(agentMessages(simulator), "credentials alice 10.0.0.8") >= 2; });
    report("They come back after the settings stream reconnects", ok,
           ok ? "" : joined(agentMessages(simulator)));

    // 8. The client quits: nobody is authenticated, and the agent ends.
    client.say("exit");
    const int clientCode = client.finish();
    ok = waitFor([&] { return count(agentMessages(simulator), "auth NOT_AUTHENTICATED ") >= 1; });
    report("The client's end is reported as NOT_AUTHENTICATED", ok && clientCode == 0,
           ok ? "" : joined(agentMessages(simulator)));
    ok = waitFor([] { return !agentRunning(); });
    report("The agent ends after its client", ok);
    const int agentCode = exitCodeOf(agent);
    report("The agent's exit code is 0", agentCode == 0,
           agent <= 0        ? "the agent's process was not found"
           : agentCode == 0 ? ""
                             : "exit code " + std::to_string(agentCode));
    simulator.finish(10);

    // The programs' own faults reach their output files.
    std::string faults;
    for (const char* output : {"vd-register.txt", "vd-thinclient.txt", "vd-client.txt"}) {
        const std::string text = readFile(g_root + "/" + output);
        if (text.find("Sanitizer") != std::string::npos ||
            text.find("runtime error:") != std::string::npos)
            faults += std::string(output) + ":\n" + text;
    }
    report("No child reported a sanitizer fault", faults.empty(), faults);
    return g_failures == 0 ? 0 : 1;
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
    g_root = e2e::openScenarioMachine("vd-scenario");
    if (g_root.empty())
        return 1;
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    g_bin = std::string(self, length > 0 ? size_t(length) : 0);
    g_bin = g_bin.substr(0, g_bin.find_last_of('/'));
    std::printf("Virtual-desktop scenario on the simulated machine %s\n", g_root.c_str());
    std::fflush(stdout);
    const int result = runScenario();
    std::printf("%s: %d step%s, %d failed.\n", result == 0 ? "DONE" : "FAILED", g_step,
                g_step == 1 ? "" : "s", g_failures);
    return result;
}
