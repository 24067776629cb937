// The control commands: one table of verbs with their arguments, a parser
// that checks a command against it, and the runner that hands a checked
// command to the runtime.
#include "ControlCommands.h"

#include <compat/words.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>

namespace addinhost::detail {
namespace {

constexpr std::size_t kAnyCount = std::numeric_limits<std::size_t>::max();

struct VerbRule {
    const char* name;
    ControlVerb verb;
    std::size_t minArguments, maxArguments;
    // The argument that is a number (0: none), its range and what it is.
    std::size_t numberAt;
    long minimum, maximum;
    const char* numberName;
    // How the command is written after its verb, and what it does: the help
    // of the programs that send commands.
    const char* synopsis;
    const char* help;
};

constexpr VerbRule kVerbs[] = {
    {"signin", ControlVerb::SignIn, 0, 0, 0, 0, 0, nullptr, "", "sign the user in"},
    {"signout", ControlVerb::SignOut, 0, 0, 0, 0, 0, nullptr, "", "sign the user out"},
    {"shutdown", ControlVerb::Shutdown, 0, 0, 0, 0, 0, nullptr, "", "shut the session down"},
    {"state", ControlVerb::State, 0, 0, 0, 0, 0, nullptr, "",
     "whether signed in, and how many plugins run"},
    {"event", ControlVerb::Event, 1, 1, 0, 0, 0, nullptr, "NAME", "fire a local event"},
    {"press", ControlVerb::Press, 2, 2, 2, 0, 0xFFFF, "control id", "TITLE ID",
     "click button ID of the window titled TITLE"},
    {"menu", ControlVerb::Menu, 1, kAnyCount, 0, 0, 0, nullptr, "NAME [JID...]",
     "load and open the shell menu NAME on the contacts JID"},
    {"command", ControlVerb::Command, 1, 1, 1, 0, 0x7FFFFFFF, "command id", "ID",
     "run menu command ID"},
    {"drop", ControlVerb::Drop, 1, 1, 0, 0, 0, nullptr, "TEXT", "drop TEXT on the client"},
    {"default-action", ControlVerb::DefaultAction, 1, 1, 0, 0, 0, nullptr, "ADDRESS",
     "the default action on a contact"},
    {"app-state", ControlVerb::AppState, 1, 1, 1, -0x7FFFFFFF, 0x7FFFFFFF, "state", "N",
     "the application's state changed"},
    {"records", ControlVerb::Records, 0, 0, 0, 0, 0, nullptr, "", "what the services were asked"},
    {"host-records", ControlVerb::HostRecords, 0, 0, 0, 0, 0, nullptr, "",
     "what plugins asked of the host"},
    {"search", ControlVerb::Outside, 1, 1, 0, 0, 0, nullptr, "TEXT",
     "the user searches the contacts for TEXT"},
    {"invite", ControlVerb::Outside, 1, 1, 0, 0, 0, nullptr, "ADDRESS",
     "the user invites ADDRESS to the meeting in progress"},
    {"lync", ControlVerb::Outside, 1, kAnyCount, 0, 0, 0, nullptr, "COMMAND...",
     "a command of the simulated Lync in the process"},
    {"browser", ControlVerb::Outside, 0, 0, 0, 0, 0, nullptr, "",
     "the simulated browser's navigations"},
};

const VerbRule* ruleFor(const std::string& verb, std::size_t arguments) {
    for (const auto& rule : kVerbs) {
        if (verb == rule.name && arguments >= rule.minArguments && arguments <= rule.maxArguments)
            return &rule;
    }
    return nullptr;
}

// The whole word as a decimal number within [minimum, maximum].
bool readNumber(const std::string& word, long minimum, long maximum, long* value) {
    long n = 0;
    const char* end = word.data() + word.size();
    auto [stop, failure] = std::from_chars(word.data(), end, n, 10);
    if (word.empty() || failure != std::errc() || stop != end || n < minimum || n > maximum)
        return false;
    *value = n;
    return true;
}

} // namespace

bool parseControlCommand(std::string_view text, ControlCommand* command, std::string* error) {
    std::string ignored;
    if (!error)
        error = &ignored;
    *command = {};
    if (!compat::splitWords(std::string(text), &command->words)) {
        command->words.clear();
        *error = "ERROR malformed command (unterminated quote)";
        return false;
    }
    if (command->words.empty()) {
        *error = "ERROR empty command";
        return false;
    }
    const std::string& verb = command->words[0];
    const VerbRule* rule = ruleFor(verb, command->words.size() - 1);
    if (!rule) {
        *error = "ERROR unknown command \"" + verb + "\" or wrong number of arguments";
        return false;
    }
    command->verb = rule->verb;
    if (rule->numberAt != 0) {
        const std::string& word = command->words[rule->numberAt];
        if (!readNumber(word, rule->minimum, rule->maximum, &command->number)) {
            *error = std::string("ERROR bad ") + rule->numberName + " \"" + word + "\"";
            return false;
        }
    }
    return true;
}

std::string controlCommandHelp() {
    std::string text;
    for (const auto& rule : kVerbs) {
        std::string usage = rule.name;
        if (*rule.synopsis)
            usage += std::string(" ") + rule.synopsis;
        usage.resize(std::max<std::size_t>(usage.size() + 1, 24), ' ');
        text += "  " + usage + rule.help + "\n";
    }
    return text;
}

bool runControlCommand(ControlTarget& target, const ControlCommand& command, std::string* answer) {
    const auto& words = command.words;
    auto ok = [&](std::string text = {}) {
        *answer = text.empty() ? "OK" : text[0] == '\n' ? "OK" + text : "OK " + text;
        return true;
    };
    auto refuse = [&](const std::string& why) {
        *answer = "ERROR " + why;
        return false;
    };
    switch (command.verb) {
    case ControlVerb::SignIn:
        return target.signIn() ? ok() : refuse("already signed in or shut down");
    case ControlVerb::SignOut:
        return target.signOut() ? ok() : refuse("not signed in");
    case ControlVerb::Shutdown:
        return target.shutdown() ? ok() : refuse("already shut down");
    case ControlVerb::State:
        return ok("signedIn=" + std::to_string(target.signedIn()) +
                  " plugins=" + std::to_string(target.pluginCount()));
    case ControlVerb::Event:
        target.fireEvent(words[1]);
        return ok();
    case ControlVerb::Press: {
        std::string why;
        return target.pressButton(words[1], int(command.number), &why) ? ok() : refuse(why);
    }
    case ControlVerb::Menu:
        target.showMenu(words[1], {words.begin() + 2, words.end()});
        return ok();
    case ControlVerb::Command:
        target.menuCommand(int(command.number));
        return ok();
    case ControlVerb::Drop:
        return ok("dropped=" + std::to_string(target.drop(words[1])));
    case ControlVerb::DefaultAction:
        return ok(std::string("handled=") + (target.defaultAction(words[1]) ? "1" : "0"));
    case ControlVerb::AppState:
        target.applicationState(command.number);
        return ok();
    case ControlVerb::Records:
        return ok("\n" + target.serviceRecords());
    case ControlVerb::HostRecords: {
        std::string text;
        for (const auto& line : target.hostRecords())
            text += line + "\n";
        return ok("\n" + text);
    }
    case ControlVerb::Outside:
        return target.outsideCommand(words, answer);
    }
    return refuse("unknown command \"" + words[0] + "\"");
}

} // namespace addinhost::detail
