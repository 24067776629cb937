// The runtime's control commands: the text of one command parsed into a
// checked command, and a checked command run against what the runtime does.
// Parsing is a pure function of the text (it reaches no window, module or
// runtime), so tests and the fuzzer call it alone; the commands themselves
// are listed in AddinHost.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace addinhost::detail {

enum class ControlVerb {
    SignIn,
    SignOut,
    Shutdown,
    State,
    Event,
    Press,
    Menu,
    Command,
    Drop,
    DefaultAction,
    AppState,
    Records,
    HostRecords,
    // What runs beside the plugins (the services, the simulated Lync and browser).
    Outside,
};

struct ControlCommand {
    ControlVerb verb = ControlVerb::State;
    // The command's words, the verb first; quotes already taken off.
    std::vector<std::string> words;
    // The number a verb takes, in its range: the control id of press (0 to
    // 0xFFFF), the command id of command (0 to 0x7FFFFFFF), the state of
    // app-state (a signed 32-bit value); 0 for other verbs.
    long number = 0;
};

// Parses one command's text (UTF-8; words separated by blanks, "quotes" keep
// blanks inside a word) into `command`. True for a known verb with its
// number of arguments and its number in range; otherwise false with the
// answer that refuses it ("ERROR ...") in `error`, and `command->words` as
// read (empty for an empty text or a quote left open).
bool parseControlCommand(std::string_view text, ControlCommand* command, std::string* error);

// Every command a line: "  press TITLE ID          click button ID ...".
std::string controlCommandHelp();

// What the commands act on: the runtime of the process. Texts are UTF-8.
class ControlTarget {
public:
    virtual bool signIn() = 0;
    virtual bool signOut() = 0;
    virtual bool shutdown() = 0;
    virtual bool signedIn() const = 0;
    virtual std::size_t pluginCount() const = 0;
    virtual void fireEvent(const std::string& name) = 0;
    // False, with why in `why`, when the process has no window of that title.
    virtual bool pressButton(const std::string& windowTitle, int id, std::string* why) = 0;
    virtual void showMenu(const std::string& menu, const std::vector<std::string>& selected) = 0;
    virtual void menuCommand(int id) = 0;
    virtual int drop(const std::string& text) = 0;
    virtual bool defaultAction(const std::string& address) = 0;
    virtual void applicationState(long state) = 0;
    virtual std::string serviceRecords() = 0;
    virtual std::vector<std::string> hostRecords() = 0;
    // A command for what runs beside the plugins; its answer in `answer`.
    virtual bool outsideCommand(const std::vector<std::string>& words, std::string* answer) = 0;

protected:
    ~ControlTarget() = default;
};

// Runs a parsed command: true with "OK ..." in `answer` when it ran, false
// with "ERROR ..." when the target refused it.
bool runControlCommand(ControlTarget& target, const ControlCommand& command, std::string* answer);

} // namespace addinhost::detail
