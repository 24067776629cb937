// plugin-harness: loads one plugin library into the plugin runtime and drives
// it with control commands given on the command line.
#include <addinhost/AddinHost.h>

#include <FennicLogControl.h>

#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <limits.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: plugin-harness --clsid {CLASS-ID} [--ui-config FILE] [--serve] LIBRARY [COMMAND...]\n"
    "       plugin-harness --send COMMAND\n"
    "\n"
    "Loads the plugin LIBRARY (a path, or a name found beside the program) into the\n"
    "plugin runtime, creates the plugin of class CLASS-ID and runs each COMMAND in\n"
    "order on the user-interface thread, printing its answer. Without a shutdown\n"
    "command the session is shut down at the end, unless --serve keeps the runtime\n"
    "running for commands from other processes (plugin-harness --send) until one\n"
    "shuts it down.\n"
    "\n"
    "Commands (quote a command that has blanks):\n";

const char kExitStatus[] =
    "\n"
    "Exit status: 0 all commands ran, 1 a command was refused, 2 bad usage,\n"
    "3 the runtime could not start or the plugin could not be loaded (why, and\n"
    "where the log is, on standard error).\n";

void printUsage(std::ostream& out) {
    out << kUsage << addinhost::controlCommandHelp() << kExitStatus;
}

std::wstring toWide(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size_t(size > 0 ? size : 1), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(out.size() - 1);
    return out;
}

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A plugin configuration naming the one library, in a private temporary file.
std::string writeConfig(const std::string& library, const std::string& clsid) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/plugin-harness-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    std::string text = "<plugins><plugin name=\"" + xmlEscaped(library) + "\" library=\"" +
                       xmlEscaped(library) + "\" clsid=\"" + xmlEscaped(clsid) + "\"/></plugins>\n";
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!written) {
        unlink(path.c_str());
        return {};
    }
    return path;
}

bool run(const std::string& command) {
    std::string answer;
    bool ok = addinhost::executeCommand(command, &answer);
    std::cout << "> " << command << "\n" << answer << "\n";
    addinhost::pumpPendingMessages();
    return ok;
}

int usage(const char* problem) {
    if (problem)
        std::cerr << "plugin-harness: " << problem << "\n\n";
    printUsage(std::cerr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string clsid, uiConfig, library, send;
    bool serve = false, sending = false;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(std::cout);
            return 0;
        }
        if ((arg == "--clsid" || arg == "--ui-config" || arg == "--send") && i + 1 >= argc)
            return usage(("missing value after " + arg).c_str());
        if (arg == "--clsid")
            clsid = argv[++i];
        else if (arg == "--ui-config")
            uiConfig = argv[++i];
        else if (arg == "--send") {
            send = argv[++i];
            sending = true;
        } else if (arg == "--serve")
            serve = true;
        else if (arg.rfind("--", 0) == 0)
            return usage(("unknown option " + arg).c_str());
        else if (library.empty())
            library = arg;
        else
            commands.push_back(arg);
    }

    if (sending) {
        std::string answer;
        bool ok = addinhost::sendControlCommand(send, &answer);
        std::cout << answer << "\n";
        return ok ? 0 : 1;
    }
    if (library.empty())
        return usage("no plugin library given");
    if (clsid.empty())
        return usage("no class id given (--clsid)");
    CLSID parsed;
    if (FAILED(CLSIDFromString(toWide(clsid).c_str(), &parsed)))
        return usage(("malformed class id " + clsid +
                      " (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, hexadecimal digits)")
                         .c_str());

    // A path that exists is taken whole; other names are found beside the program.
    char resolved[PATH_MAX];
    if (library.find('/') != std::string::npos && realpath(library.c_str(), resolved))
        library = resolved;
    std::string config = writeConfig(library, clsid);
    if (config.empty()) {
        std::cerr << "plugin-harness: cannot write the plugin configuration\n";
        return 3;
    }
    // As the client does before it starts the runtime: work that plugins hand
    // to the main thread runs on this one.
    TorviCoreUtils::WindowsMessageQueueHelper::initialize();
    const std::wstring pluginConfigName = toWide(config), uiConfigName = toWide(uiConfig);
    BOOL started;
    std::vector<std::string> errors; // what the runtime logged as it failed
    {
        fenniclogger::FennicLogCapture capture;
        started =
            initializeAndStartAddinHost(&pluginConfigName, &uiConfigName, GetCurrentThreadId());
        for (const auto& line : capture.lines()) {
            if (line.level <= FennicLogLevel_Error)
                errors.push_back(line.text);
        }
    }
    unlink(config.c_str());
    if (!started || addinhost::pluginCount() == 0) {
        std::cerr << "plugin-harness: the plugin could not be loaded\n";
        for (const auto& error : errors)
            std::cerr << "  " << error << "\n";
        const std::string log = fenniclogger::logFilePath().string();
        if (log.empty())
            std::cerr << "plugin-harness: no log file could be opened\n";
        else
            std::cerr << "plugin-harness: the log is " << log << "\n";
        return 3;
    }

    bool allOk = true;
    bool shutDown = false;
    for (const auto& command : commands) {
        if (shutDown) {
            std::cerr << "plugin-harness: commands after shutdown are not run\n";
            allOk = false;
            break;
        }
        allOk = run(command) && allOk;
        shutDown = command == "shutdown";
    }
    if (serve && !shutDown) {
        std::cout << "serving control commands; stop with: plugin-harness --send shutdown\n"
                  << std::flush;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        shutDown = addinhost::pluginCount() == 0;
    }
    if (!shutDown)
        allOk = run("shutdown") && allOk;
    return allOk ? 0 : 1;
}
