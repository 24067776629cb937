// The runtime's own pieces shared between its source files.
#pragma once

#include <addinhost/AddinHost.h>

#include <win32/com_dataobject.h>

#include <optional>
#include <string>
#include <vector>

namespace addinhost::detail {

std::string utf8(const std::wstring& text);
std::string utf8(const wchar_t* text);
std::wstring wide(const std::string& text);

struct PluginEntry {
    std::string name;
    std::string library;
    std::string clsid;
};

struct UiSettings {
    std::wstring applicationName = L"Korvane Pellum";
    LANGID languageId = 1033;
    // Empty until read: then "QWILRES_" and the language's code.
    std::wstring languageResource;
    DWORD version[4] = {1, 0, 0, 0};
};

// The plugin entries of a configuration file; empty with `error` set when the
// file is missing or malformed. Entries that lack an attribute are left out
// and reported in `skipped`.
std::optional<std::vector<PluginEntry>>
readPluginConfig(const std::wstring& path, std::string* error, std::vector<std::string>* skipped);
// Settings of the user-interface configuration; defaults where the file or an
// attribute is missing. `error` tells why the file was not used.
UiSettings readUiConfig(const std::wstring& path, std::string* error);

// A data object offering the text as CF_UNICODETEXT; one reference.
IDataObject* newTextDataObject(const std::wstring& text);

// Runs a control command on the user-interface thread.
bool runCommand(const std::string& command, std::string* answer);

// The commands for what runs beside the plugins (the services, the simulated
// Lync, the simulated browser): whether it ran, or nothing for another verb.
std::optional<bool> outsideCommand(const std::vector<std::string>& words, std::string* answer);

} // namespace addinhost::detail
