// XML texts read into trees with expat, so that messages can be compared
// whatever whitespace lies between their elements.
#pragma once

#include <windows.h>

#include <expat.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace xmltree {

struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes; // in document order
    std::string text; // character content without whitespace-only runs
    std::vector<Node> children;

    bool operator==(const Node&) const = default;
};

inline void print(std::ostream& out, const Node& node, int depth) {
    out << std::string(size_t(depth) * 2, ' ') << "<" << node.name;
    for (const auto& [name, value] : node.attributes)
        out << " " << name << "='" << value << "'";
    out << ">" << node.text << "\n";
    for (const Node& child : node.children)
        print(out, child, depth + 1);
}

inline std::ostream& operator<<(std::ostream& out, const Node& node) {
    out << "\n";
    print(out, node, 0);
    return out;
}

// The document element of a UTF-8 text; nothing when it is not well formed.
inline std::optional<Node> parse(const std::string& text) {
    struct State {
        std::vector<Node> open{Node{}};
    } state;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto* s = static_cast<State*>(data);
            Node node;
            node.name = name;
            for (const XML_Char** a = attributes; *a; a += 2)
                node.attributes.emplace_back(a[0], a[1]);
            s->open.push_back(std::move(node));
        },
        [](void* data, const XML_Char*) {
            auto* s = static_cast<State*>(data);
            Node node = std::move(s->open.back());
            s->open.pop_back();
            s->open.back().children.push_back(std::move(node));
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        auto* s = static_cast<State*>(data);
        std::string piece(text, size_t(length));
        if (piece.find_first_not_of(" \t\r\n") != std::string::npos)
            s->open.back().text += piece;
    });
    bool ok = XML_Parse(parser, text.data(), int(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok || state.open.size() != 1 || state.open[0].children.size() != 1)
        return std::nullopt;
    return std::move(state.open[0].children[0]);
}

inline std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string out(size_t(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), needed, nullptr,
                        nullptr);
    return out;
}

} // namespace xmltree
