// The runtime's configuration files, read with expat.
#include "Internal.h"

#include <pellumutils/LanguageFiles.h>
#include <torvicoreutils/StringConversion.h>

#include <expat.h>

#include <fstream>
#include <sstream>

namespace addinhost::detail {

std::string utf8(const std::wstring& text) {
    return TorviCoreUtils::StringConversion::toUtf8(text);
}

std::string utf8(const wchar_t* text) {
    return text ? utf8(std::wstring(text)) : std::string();
}

std::wstring wide(const std::string& text) {
    return TorviCoreUtils::StringConversion::fromUtf8(text);
}

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;
using ElementHandler = void (*)(void* context, const std::string& name, const Attributes&);

struct Parse {
    ElementHandler handler;
    void* context;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* parse = static_cast<Parse*>(data);
    Attributes attributes;
    for (int i = 0; atts[i] && atts[i + 1]; i += 2)
        attributes.emplace_back(atts[i], atts[i + 1]);
    parse->handler(parse->context, name, attributes);
}

// Reads the whole file through expat, calling the handler for each element.
bool parseFile(const std::wstring& path, ElementHandler handler, void* context,
               std::string* error) {
    std::string file = utf8(path);
    for (char& c : file) {
        if (c == '\\')
            c = '/';
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot open " + file;
        return false;
    }
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        *error = "out of memory";
        return false;
    }
    Parse parse{handler, context};
    XML_SetUserData(parser, &parse);
    XML_SetStartElementHandler(parser, onStart);
    bool ok = XML_Parse(parser, text.data(), int(text.size()), XML_TRUE) == XML_STATUS_OK;
    if (!ok) {
        *error = file + ": " + XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return ok;
}

std::string attribute(const Attributes& attributes, const char* name) {
    for (const auto& [key, value] : attributes) {
        if (key == name)
            return value;
    }
    return {};
}

struct PluginCollect {
    std::vector<PluginEntry> entries;
    std::vector<std::string> skipped;
};

void onPluginElement(void* context, const std::string& name, const Attributes& attributes) {
    if (name != "plugin")
        return;
    auto* collect = static_cast<PluginCollect*>(context);
    PluginEntry entry{attribute(attributes, "name"), attribute(attributes, "library"),
                      attribute(attributes, "clsid")};
    if (entry.library.empty() || entry.clsid.empty()) {
        collect->skipped.push_back(entry.name.empty() ? std::string("(unnamed)") : entry.name);
        return;
    }
    if (entry.name.empty())
        entry.name = entry.library;
    collect->entries.push_back(std::move(entry));
}

void onUiElement(void* context, const std::string& name, const Attributes& attributes) {
    if (name != "ui")
        return;
    auto* settings = static_cast<UiSettings*>(context);
    if (auto text = attribute(attributes, "applicationName"); !text.empty())
        settings->applicationName = wide(text);
    if (auto text = attribute(attributes, "languageId"); !text.empty()) {
        char* end = nullptr;
        unsigned long id = std::strtoul(text.c_str(), &end, 0);
        if (end && *end == '\0' && id <= 0xFFFF)
            settings->languageId = LANGID(id);
    }
    if (auto text = attribute(attributes, "languageResource"); !text.empty())
        settings->languageResource = wide(text);
    if (auto text = attribute(attributes, "version"); !text.empty()) {
        DWORD parts[4] = {0, 0, 0, 0};
        std::istringstream in(text);
        std::string part;
        for (int i = 0; i < 4 && std::getline(in, part, '.'); ++i)
            parts[i] = DWORD(std::strtoul(part.c_str(), nullptr, 10));
        std::copy(parts, parts + 4, settings->version);
    }
}

} // namespace

std::optional<std::vector<PluginEntry>>
readPluginConfig(const std::wstring& path, std::string* error, std::vector<std::string>* skipped) {
    PluginCollect collect;
    if (!parseFile(path, onPluginElement, &collect, error))
        return std::nullopt;
    *skipped = std::move(collect.skipped);
    return std::move(collect.entries);
}

UiSettings readUiConfig(const std::wstring& path, std::string* error) {
    UiSettings settings;
    UiSettings read;
    if (!path.empty() && parseFile(path, onUiElement, &read, error))
        settings = read;
    // The plugins' per-language resources are named by the language's code.
    if (settings.languageResource.empty())
        settings.languageResource =
            pellumutils::getLanguageFileName(settings.languageId, L"QWILRES");
    return settings;
}

} // namespace addinhost::detail
