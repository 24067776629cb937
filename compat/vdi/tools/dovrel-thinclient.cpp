// dovrel-thinclient: the thin client's side of the named streams, from the
// command line. Runs the commands given as arguments, in order, then (after
// "-") those read from standard input, one per line. Every block that
// arrives on a connected stream is printed as it comes: "block <name> <hex>".
//
//   list                  the desktop ends open now: "stream <name> <side> ...",
//                         or "no desktop end open"
//   connect <name>        connects the thin client's end (waits for the
//                         desktop end up to the time-out)
//   disconnect <name>
//   send <name> <hex>     one block; "-" sends an empty block
//   sendfile <name> <path>
//   wait <name>           waits, up to the time-out, until a block of <name>
//                         has arrived (printed as it came) that no earlier
//                         wait took
//   sleep <ms>
//   timeout <ms>          the time-out of connect, send and wait (5000)
//   -                     go on with standard input
//
// Names with blanks ("Quintar Info RX") are one argument, or quoted in a
// line of standard input, and printed in double quotes.
//
// Exit code: 0 when every command succeeded, 1 at the first that failed
// (its reason on standard error), 2 for a usage error. --help or -h prints
// the usage and runs nothing.
#include <vdi/ThinClient.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;

const char kUsage[] =
    "usage: dovrel-thinclient <command>... [-]\n"
    "Opens the thin client's ends of named streams and runs the commands in order,\n"
    "then (after \"-\") those read from standard input, one per line. Every block\n"
    "that arrives on a connected stream is printed: \"block <name> <hex>\".\n"
    "\n"
    "  list                  the desktop ends open now: \"stream <name> <side> ...\"\n"
    "  connect <name>        connects the thin client's end (waits for the desktop\n"
    "                        end up to the time-out)\n"
    "  disconnect <name>\n"
    "  send <name> <hex>     one block; \"-\" sends an empty block\n"
    "  sendfile <name> <path>\n"
    "  wait <name>           waits, up to the time-out, for a block of <name> that\n"
    "                        no earlier wait took\n"
    "  sleep <ms>\n"
    "  timeout <ms>          the time-out of connect, send and wait (5000)\n"
    "  -                     go on with standard input\n"
    "\n"
    "A name with blanks is one argument, or quoted in a line of standard input.\n"
    "Exit status: 0 every command succeeded, 1 one failed (why on standard error),\n"
    "2 bad usage.\n";

std::mutex g_outMutex;
std::condition_variable g_arrived;
std::map<std::string, unsigned long> g_blockCount; // blocks printed per stream
std::map<std::string, unsigned long> g_waited;     // of them, those "wait" took

void printLine(const std::string& line) {
    std::lock_guard lock(g_outMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A stream name as printed: in double quotes when it holds a blank.
std::string shown(const std::string& name) {
    if (name.find_first_of(" \t\"") == std::string::npos)
        return name;
    std::ostringstream out;
    out << std::quoted(name);
    return out.str();
}

std::string hexOf(const uint8_t* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

bool parseHex(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    if (text == "-")
        return true;
    if (text.size() % 2)
        return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

class Session {
public:
    // Runs one command; false with a message on failure. `usage` is set
    // for a command that is not understood.
    bool run(const std::vector<std::string>& words, bool* usage);

private:
    vdi::ThinClient& client(const std::string& name) {
        auto& c = clients_[name];
        if (!c) {
            c = std::make_unique<vdi::ThinClient>(name);
            c->setHandler([name](const uint8_t* data, size_t size) {
                std::lock_guard lock(g_outMutex);
                std::string line = "block " + shown(name) + " " + hexOf(data, size) + "\n";
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
                ++g_blockCount[name];
                g_arrived.notify_all();
            });
        }
        return *c;
    }
    bool fail(const std::string& why) {
        std::fprintf(stderr, "dovrel-thinclient: %s\n", why.c_str());
        return false;
    }

    std::map<std::string, std::unique_ptr<vdi::ThinClient>> clients_;
    Ms timeout_{5000};
};

bool Session::run(const std::vector<std::string>& w, bool* usage) {
    const std::string& op = w[0];
    auto arity = [&](size_t n) {
        if (w.size() != n + 1) {
            *usage = true;
            return false;
        }
        return true;
    };
    if (op == "list") {
        if (!arity(0))
            return fail("list takes no argument");
        const std::vector<vdi::StreamInfo> open = vdi::ThinClient::list();
        if (open.empty())
            printLine("no desktop end open");
        for (const vdi::StreamInfo& s : open) {
            const char* side = s.side == 1 ? "receiving" : s.side == 0 ? "sending" : "unknown";
            printLine("stream " + shown(s.name) + " " + side + " " + std::to_string(s.mediaEngine) + " " +
                      std::to_string(s.flags));
        }
        return true;
    }
    if (op == "connect") {
        if (!arity(1))
            return fail("connect <name>");
        switch (client(w[1]).connect(timeout_)) {
        case vdi::ThinClient::Connect::Connected:
            printLine("connected " + shown(w[1]));
            return true;
        case vdi::ThinClient::Connect::NoStream:
            return fail("no desktop end of " + w[1]);
        case vdi::ThinClient::Connect::Busy:
            return fail("another thin client holds " + w[1]);
        case vdi::ThinClient::Connect::Failed:
            break;
        }
        return fail("cannot connect " + w[1]);
    }
    if (op == "disconnect") {
        if (!arity(1))
            return fail("disconnect <name>");
        client(w[1]).disconnect();
        printLine("disconnected " + shown(w[1]));
        return true;
    }
    if (op == "send" || op == "sendfile") {
        if (!arity(2))
            return fail(op + " <name> <" + (op == "send" ? "hex" : "path") + ">");
        std::vector<uint8_t> block;
        if (op == "send" && !parseHex(w[2], &block))
            return fail("not hexadecimal: " + w[2]);
        if (op == "sendfile") {
            std::ifstream in(w[2], std::ios::binary);
            if (!in)
                return fail("cannot read " + w[2]);
            block.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        int error = client(w[1]).send(block.data(), block.size(), timeout_);
        if (error)
            return fail("send on " + w[1] + " failed: error " + std::to_string(error));
        printLine("sent " + shown(w[1]) + " " + std::to_string(block.size()));
        return true;
    }
    if (op == "wait") {
        if (!arity(1))
            return fail("wait <name>");
        client(w[1]);
        std::unique_lock lock(g_outMutex);
        if (!g_arrived.wait_for(lock, timeout_,
                                [&] { return g_blockCount[w[1]] > g_waited[w[1]]; }))
            return fail("no block on " + w[1]);
        ++g_waited[w[1]];
        return true;
    }
    if (op == "sleep" || op == "timeout") {
        if (!arity(1))
            return fail(op + " <ms>");
        char* end = nullptr;
        long ms = std::strtol(w[1].c_str(), &end, 10);
        if (*end || ms < 0)
            return fail("not a number of milliseconds: " + w[1]);
        if (op == "sleep")
            std::this_thread::sleep_for(Ms(ms));
        else
            timeout_ = Ms(ms);
        return true;
    }
    *usage = true;
    return fail("unknown command " + op);
}

// The arguments split into commands: each command word starts one.
std::vector<std::vector<std::string>> commandsOf(int argc, char** argv, bool* fromStdin) {
    static const char* const kCommands[] = {"list", "connect", "disconnect", "send", "sendfile",
                                            "wait", "sleep",   "timeout"};
    std::vector<std::vector<std::string>> out;
    // A command word may also be an argument (a stream named "list"): each
    // command takes a fixed number of arguments.
    auto argumentsOf = [](const std::string& op) -> size_t {
        if (op == "list")
            return 0;
        if (op == "send" || op == "sendfile")
            return 2;
        return 1;
    };
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "-") {
            *fromStdin = true;
            break;
        }
        bool known = false;
        for (const char* c : kCommands)
            known = known || word == c;
        std::vector<std::string> command{word};
        if (known) {
            for (size_t n = argumentsOf(word); n > 0 && i + 1 < argc; --n)
                command.push_back(argv[++i]);
        }
        out.push_back(std::move(command));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    bool fromStdin = false;
    const auto commands = commandsOf(argc, argv, &fromStdin);
    for (const auto& command : commands) {
        if (command[0] == "--help" || command[0] == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Session session;
    for (const auto& command : commands) {
        bool usage = false;
        if (!session.run(command, &usage))
            return usage ? 2 : 1;
    }
    if (!fromStdin)
        return 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Words are separated by blanks; a name with blanks is quoted.
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> std::quoted(word);)
            words.push_back(word);
        if (words.empty() || words[0][0] == '#')
            continue;
        bool usage = false;
        if (!session.run(words, &usage))
            return usage ? 2 : 1;
    }
    return 0;
}
