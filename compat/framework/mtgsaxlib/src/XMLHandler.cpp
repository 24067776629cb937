// The event-driven XML reader over expat: paths, selectors and listeners.
#include <mtgsaxlib/XMLHandler.h>

#include <expat.h>
#include <unicode/ucnv.h>

#include <cstring>

namespace EXPAT_EX {

namespace {

// wchar_t text as ICU names it.
const char* const kWideCharset = U_IS_BIG_ENDIAN ? "UTF-32BE" : "UTF-32LE";

// The bytes re-coded; values that are not characters become U+FFFD.
std::string recode(const char* to, const char* from, const char* bytes, size_t length) {
    if (length == 0 || length > size_t(INT32_MAX))
        return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = ucnv_convert(to, from, nullptr, 0, bytes, int32_t(length), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR)
        return {};
    std::string out(size_t(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_convert(to, from, out.data(), needed, bytes, int32_t(length), &status);
    return U_FAILURE(status) ? std::string() : out;
}

std::string toUtf8(const wchar_t* text, size_t length) {
    return recode("UTF-8", kWideCharset, reinterpret_cast<const char*>(text),
                  length * sizeof(wchar_t));
}

// Expat hands out UTF-8.
void appendWide(std::wstring& out, const char* text, size_t length) {
    std::string wide = recode(kWideCharset, "UTF-8", text, length);
    size_t at = out.size();
    out.resize(at + wide.size() / sizeof(wchar_t));
    std::memcpy(out.data() + at, wide.data(), wide.size() / sizeof(wchar_t) * sizeof(wchar_t));
}

std::wstring wide(const char* text) {
    std::wstring out;
    appendWide(out, text, std::strlen(text));
    return out;
}

} // namespace

struct CXMLHandler::State {
    struct Frame {
        size_t pathLength; // of the parent's path
        std::wstring text;
    };

    explicit State(CXMLHandler& owner) : handler(owner) {}

    CXMLHandler& handler;
    XML_Parser parser = nullptr;
    std::wstring path = L"/";
    std::vector<Frame> frames;

    static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<State*>(data);
        self->frames.push_back({self->path.size(), {}});
        appendWide(self->path, name, std::strlen(name));
        self->path += L'/';
        CXMLHandler& handler = self->handler;
        handler.OnStartNodeEvent(self->path);
        for (const XML_Char** attribute = attributes; attribute && *attribute; attribute += 2) {
            std::wstring attributeName = wide(attribute[0]);
            handler.OnStartAttributeEvent(self->path, attributeName, wide(attribute[1]));
            handler.OnEndAttributeEvent(self->path, attributeName);
        }
        auto [first, last] = handler.listeners_.equal_range(self->path);
        for (auto it = first; it != last; ++it)
            handler.OnStartNodeListEvent(it->second);
    }

    static void end(void* data, const XML_Char*) {
        auto* self = static_cast<State*>(data);
        CXMLHandler& handler = self->handler;
        Frame& frame = self->frames.back();
        auto [first, last] = handler.selectors_.equal_range(self->path);
        for (auto it = first; it != last; ++it)
            *it->second = frame.text;
        handler.OnEndNodeEvent(self->path, frame.text);
        auto [firstListener, lastListener] = handler.listeners_.equal_range(self->path);
        for (auto it = firstListener; it != lastListener; ++it)
            handler.OnEndNodeListEvent(it->second);
        self->path.resize(frame.pathLength);
        self->frames.pop_back();
    }

    static void characters(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<State*>(data);
        if (!self->frames.empty())
            appendWide(self->frames.back().text, text, size_t(length));
    }

    // Entity declarations are refused: no expansion of declared entities.
    static void entityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                  const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {
        XML_StopParser(static_cast<State*>(data)->parser, XML_FALSE);
    }

    // Reads one run of the text that starts with a top-level element. Gives
    // true when it was read to the end; otherwise `next` is where another
    // top-level element begins, or npos after an error.
    bool parse(const std::string& bytes, size_t from, size_t& next) {
        next = std::string::npos;
        parser = XML_ParserCreate("UTF-8"); // the text is re-coded whatever it declares
        if (!parser)
            return false;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, start, end);
        XML_SetCharacterDataHandler(parser, characters);
        XML_SetEntityDeclHandler(parser, entityDeclaration);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        const char* begin = bytes.data() + from;
        size_t length = bytes.size() - from;
        bool done = XML_Parse(parser, begin, int(length), XML_TRUE) == XML_STATUS_OK;
        if (!done && XML_GetErrorCode(parser) == XML_ERROR_JUNK_AFTER_DOC_ELEMENT &&
            frames.empty()) {
            XML_Index at = XML_GetCurrentByteIndex(parser);
            if (at > 0 && size_t(at) < length && begin[at] == '<')
                next = from + size_t(at);
        }
        XML_ParserFree(parser);
        parser = nullptr;
        return done;
    }
};

CXMLHandler::CXMLHandler(const wchar_t* text) {
    if (text)
        ParseXML(text);
}

CXMLHandler::~CXMLHandler() = default;

void CXMLHandler::AddTextSelecter(const wchar_t* path, std::wstring* text) {
    if (path && text)
        selectors_.emplace(path, text);
}

void CXMLHandler::AddNodeListEventListener(int id, const wchar_t* path) {
    if (path)
        listeners_.emplace(path, id);
}

int CXMLHandler::ParseXML(const wchar_t* text) {
    if (!text)
        return 0;
    return ParseXML(std::wstring(text));
}

int CXMLHandler::ParseXML(const std::wstring& text) {
    if (text.size() > size_t(INT32_MAX) / 4)
        return 0;
    const std::string bytes = toUtf8(text.data(), text.size());
    State state(*this);
    size_t from = 0;
    for (;;) {
        size_t next = 0;
        if (state.parse(bytes, from, next))
            break;
        if (next == std::string::npos || next <= from)
            return 0;
        from = next;
    }
    OnEndParse();
    return 1;
}

} // namespace EXPAT_EX
