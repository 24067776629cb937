// The control interface as text (LyncSim_Command): what a test or a scenario
// in another process asks of the simulator through the process that hosts it.
#include "Simulator.h"

#include <compat/words.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace lyncsim {

namespace {

// Converts in two passes: the first call measures the wide length and the second fills a buffer of
// exactly that size. A failed or empty conversion gives an empty string.
std::wstring scriptWide(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), length);
    return text;
}

// The same two-pass conversion in the other direction. Every address and text placed in an answer
// goes through it.
std::string scriptUtf8(const std::wstring& text) {
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), length, nullptr,
                            nullptr);
    return out;
}

// Accepts only one to nine decimal digits, so the result stays at or below 999999999 and cannot
// overflow even a 32-bit long. Signs, spaces and longer input are rejected, and *value is written
// only on success; for example "42" gives 4*10+2 = 42.
bool scriptNumber(const std::string& text, long* value) {
    if (text.empty() || text.size() > 9)
        return false;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *value = n;
    return true;
}

const char* callStateName(CallState state) {
    switch (state) {
    case CallState::Ringing:
        return "ringing";
    case CallState::Connected:
        return "connected";
    case CallState::Held:
        return "held";
    case CallState::Ended:
        return "ended";
    }
    // A state outside the four named ones prints as an empty name.
    return "";
}

// Text values are quoted, so a text "7" and an integer 7 read differently in the publications
// listing.
std::string valueText(const Value& value) {
    return value.vt == VT_BSTR ? "\"" + scriptUtf8(value.text) + "\""
                               : std::to_string(value.integer);
}

// Runs one command; its answer.
std::string runScript(const std::vector<std::string>& words) {
    // words is never empty here, because LyncSim_Command answers an empty command itself.
    const std::string& verb = words[0];
    const size_t arguments = words.size() - 1;
    long number = 0;
    // Handles "presence <uri> <availability> [activity]". An unknown address is refused, and
    // without an activity the standard text for the availability number is used.
    if (verb == "presence" && (arguments == 2 || arguments == 3) &&
        scriptNumber(words[2], &number)) {
        const std::wstring uri = scriptWide(words[1]);
        if (Control::Contact(uri).uri.empty())
            return "ERROR no contact " + words[1];
        Control::SetPresence(uri, LONG(number),
                             arguments == 3 ? scriptWide(words[3]) : standardActivity(LONG(number)));
        return "OK";
    }
    // The world lock is held only while reading the signed-in address; the full spec then comes
    // from Control, and an empty uri there means nobody is signed in.
    if (verb == "self" && arguments == 0) {
        std::wstring self;
        {
            std::lock_guard lock(world().mutex);
            if (ContactData* c = world().find(world().selfKey))
                self = c->spec.uri;
        }
        const ContactSpec spec = Control::Contact(self);
        if (spec.uri.empty())
            return "ERROR no user is signed in";
        return "OK " + scriptUtf8(spec.uri) + " " + std::to_string(spec.availability) + " \"" +
               scriptUtf8(spec.activity) + "\"";
    }
    // Handles "call <uri>" or "call <uri> out". The flag passed to StartCall is true only when
    // "out" is absent, and the answer carries the new call id.
    if (verb == "call" && (arguments == 1 || (arguments == 2 && words[2] == "out")))
        return "OK " + std::to_string(Control::StartCall({scriptWide(words[1])}, arguments == 1));
    if ((verb == "answer" || verb == "hold") && arguments == 1 && scriptNumber(words[1], &number))
        return Control::SetCallState(int(number),
                                     verb == "answer" ? CallState::Connected : CallState::Held)
                   ? "OK"
                   : "ERROR no call " + words[1] + " going on";
    // Counts only the calls whose state change to Ended succeeded, so the answer can be lower than
    // the number of listed calls.
    if (verb == "hangup" && arguments == 1 && words[1] == "all") {
        int ended = 0;
        for (const CallInfo& call : Control::Calls())
            ended += Control::SetCallState(call.id, CallState::Ended) ? 1 : 0;
        return "OK " + std::to_string(ended);
    }
    if (verb == "hangup" && arguments == 1 && scriptNumber(words[1], &number))
        return Control::SetCallState(int(number), CallState::Ended)
                   ? "OK"
                   : "ERROR no call " + words[1] + " going on";
    // The listing verbs share this stream, with one item per line after the leading "OK".
    std::ostringstream text;
    text << "OK";
    if (verb == "calls" && arguments == 0) {
        for (const CallInfo& call : Control::Calls()) {
            // Each line reads like "1 in ringing" followed by the parties' addresses.
            text << "\n" << call.id << (call.incoming ? " in " : " out ") << callStateName(call.state);
            for (const auto& party : call.parties)
                text << " " << scriptUtf8(party);
        }
        return text.str();
    }
    if (verb == "conversations" && arguments == 0) {
        for (const ConversationInfo& c : Control::Conversations()) {
            text << "\n" << c.id;
            for (const auto& participant : c.participants)
                text << " " << scriptUtf8(participant);
            std::string message = scriptUtf8(c.firstMessage);
            for (char& ch : message)
                if (ch == '\n')
                    ch = '|'; // one conversation, one line
            text << ": " << message;
            // A recorded key 13 (Enter) marks the conversation's message as sent.
            if (std::find(c.keys.begin(), c.keys.end(), WPARAM(13)) != c.keys.end())
                text << " [sent]";
        }
        return text.str();
    }
    if (verb == "publications" && arguments == 0) {
        for (const Publication& p : Control::Publications()) {
            text << "\n";
            // Pairs stop at the shorter of the two lists, so a type without a value is not
            // printed.
            for (size_t i = 0; i < p.types.size() && i < p.values.size(); ++i)
                text << (i ? " " : "") << p.types[i] << "=" << valueText(p.values[i]);
        }
        return text.str();
    }
    return "ERROR unknown command \"" + verb + "\" or wrong arguments";
}

} // namespace

} // namespace lyncsim

// Writes at most size-1 bytes plus a terminator and returns the full answer length, so a return
// value of size or more means the answer was cut. For example, "OK 12" with size 4 leaves "OK "
// and returns 5.
extern "C" LYNCSIM_API int LyncSim_Command(const char* command, char* answer, int size) {
    std::string text;
    std::vector<std::string> words;
    if (!command || !compat::splitWords(command, &words))
        text = "ERROR malformed command";
    else if (words.empty())
        text = "ERROR empty command";
    else {
        // Exceptions from the simulator become ERROR answers instead of crossing the C boundary.
        try {
            text = lyncsim::runScript(words);
        } catch (const std::exception& e) {
            text = std::string("ERROR ") + e.what();
        }
    }
    // A null buffer or a size of zero or less lets a caller ask for the length alone.
    if (answer && size > 0) {
        const size_t n = std::min(text.size(), size_t(size - 1));
        std::memcpy(answer, text.data(), n);
        answer[n] = '\0';
    }
    return int(text.size());
}
