// Control commands for what runs beside the plugins in the runtime's process:
// the user at the services (a contact search, an invitation to the meeting in
// progress), the simulated Lync the bridge talks to, and the journal of the
// simulated Internet Explorer. Each is reached through the exports of its
// module, and only while that module is loaded.
#include "Internal.h"

#include <browser/control.h>

#include <algorithm>
#include <optional>
#include <string>

namespace addinhost::detail {
namespace {

// An export of a module that is loaded already (none loads here).
FARPROC loadedExport(const wchar_t* module, const char* name) {
    HMODULE handle = GetModuleHandleW(module);
    return handle ? GetProcAddress(handle, name) : nullptr;
}

// The answer an export of the form int (*)(..., char*, int) copies out. It
// is called once, as the command it runs may change things; a longer answer
// is cut.
template <class Copy> std::string copiedText(Copy copy) {
    std::string text(64 * 1024, '\0');
    const int length = copy(text.data(), int(text.size()));
    text.resize(std::min(size_t(length > 0 ? length : 0), text.size() - 1));
    return text;
}

// The words again as one command, quoted where they hold blanks.
std::string joinWords(std::vector<std::string>::const_iterator from,
                      std::vector<std::string>::const_iterator to) {
    std::string text;
    for (auto word = from; word != to; ++word) {
        if (!text.empty())
            text += ' ';
        text += word->find_first_of(" \t\r\n") == std::string::npos ? *word : "\"" + *word + "\"";
    }
    return text;
}

std::string browserJournal() {
    using EventCount = UINT (*)();
    using EventAt = BOOL (*)(UINT, COMPAT_BROWSER_EVENT*, LPWSTR, int);
    auto count = reinterpret_cast<EventCount>(
        loadedExport(L"compat_browser.dll", "CompatBrowser_EventCount"));
    auto at = reinterpret_cast<EventAt>(
        loadedExport(L"compat_browser.dll", "CompatBrowser_EventAt"));
    std::string text;
    if (!count || !at)
        return text; // no browser was ever made here
    for (UINT i = 0, n = count(); i < n; ++i) {
        COMPAT_BROWSER_EVENT event{};
        WCHAR url[2048] = {};
        if (!at(i, &event, url, 2048) || event.call != COMPAT_BROWSER_NAVIGATE)
            continue;
        text += "navigate browser=" + std::to_string(event.browser) + " url=" + utf8(url) + "\n";
    }
    return text;
}

} // namespace

std::optional<bool> outsideCommand(const std::vector<std::string>& words, std::string* answer) {
    const std::string& verb = words[0];
    if (verb == "search" && words.size() == 2) {
        using Search = int (*)(const char*, char*, int);
        auto search = reinterpret_cast<Search>(
            loadedExport(L"ServiceHub.dll", "ServiceHub_searchContacts"));
        if (!search) {
            *answer = "ERROR the services are not loaded";
            return false;
        }
        *answer = "OK\n" + copiedText([&](char* buffer, int size) {
                      return search(words[1].c_str(), buffer, size);
                  });
        return true;
    }
    if (verb == "invite" && words.size() == 2) {
        using Invite = bool (*)(const char*);
        auto invite = reinterpret_cast<Invite>(
            loadedExport(L"ServiceHub.dll", "ServiceHub_inviteToMeeting"));
        if (!invite || !invite(words[1].c_str())) {
            *answer = "ERROR no meeting in progress to invite to";
            return false;
        }
        *answer = "OK";
        return true;
    }
    if (verb == "lync" && words.size() >= 2) {
        using Command = int (*)(const char*, char*, int);
        auto lync = reinterpret_cast<Command>(loadedExport(L"lyncsim.dll", "LyncSim_Command"));
        if (!lync) {
            *answer = "ERROR the simulated Lync is not loaded in this process";
            return false;
        }
        const std::string command = joinWords(words.begin() + 1, words.end());
        *answer = copiedText(
            [&](char* buffer, int size) { return lync(command.c_str(), buffer, size); });
        return answer->rfind("OK", 0) == 0;
    }
    if (verb == "browser" && words.size() == 1) {
        *answer = "OK\n" + browserJournal();
        return true;
    }
    return std::nullopt;
}

} // namespace addinhost::detail
