// mtgsaxlib/XMLHandler.h - the event-driven XML reader with text selectors and node-list listeners.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#define MTGSAXLIB_API __attribute__((visibility("default")))

namespace EXPAT_EX {

// Reads an XML text with expat and hands out what the reader asked for.
// A path names an element by the chain of element names from the top,
// each followed by a slash: "/accountInfo/userID/".
//
// - A text selector receives the character content of the element at its
//   path (without the content of its child elements) when that element
//   ends; a later element at the same path overwrites it.
// - A node-list listener is told, with its id, when an element at its
//   path starts (OnStartNodeListEvent) and when it ends
//   (OnEndNodeListEvent), after the selectors of its children are filled.
//
// The text may hold several top-level elements one after another; each is
// read in turn. Entity declarations and external entities are refused.
class MTGSAXLIB_API CXMLHandler {
public:
    // With a text, the text is read at once (its result is lost; call
    // ParseXML to learn it).
    explicit CXMLHandler(const wchar_t* text = nullptr);
    CXMLHandler(const CXMLHandler&) = delete;
    CXMLHandler& operator=(const CXMLHandler&) = delete;
    virtual ~CXMLHandler();

    // Called once a text has been read completely and without error.
    virtual void OnEndParse() {}
    virtual void OnStartNodeListEvent(int id) { (void)id; }
    virtual void OnEndNodeListEvent(int id) { (void)id; }
    // Every element: its path at the start, and at its end with its own
    // character content.
    virtual void OnStartNodeEvent(const std::wstring& path) { (void)path; }
    virtual void OnEndNodeEvent(const std::wstring& path, const std::wstring& text) {
        (void)path;
        (void)text;
    }
    // Every attribute of an element, after OnStartNodeEvent: its name and
    // value, then the end of the attribute.
    virtual void OnStartAttributeEvent(const std::wstring& path, const std::wstring& name,
                                       const std::wstring& value) {
        (void)path;
        (void)name;
        (void)value;
    }
    virtual void OnEndAttributeEvent(const std::wstring& path, const std::wstring& name) {
        (void)path;
        (void)name;
    }

    // The text pointed at must outlive the handler.
    void AddTextSelecter(const wchar_t* path, std::wstring* text);
    void AddNodeListEventListener(int id, const wchar_t* path);

    // Non-zero when the whole text was read as well-formed XML. The
    // selectors and listeners may already have been served for the part
    // read before an error.
    int ParseXML(const wchar_t* text);
    int ParseXML(const std::wstring& text);

    struct State; // the reader's state while it reads

private:
    std::multimap<std::wstring, std::wstring*> selectors_;
    std::multimap<std::wstring, int> listeners_;
    friend struct State;
};

} // namespace EXPAT_EX
