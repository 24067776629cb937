// The light XML scanner, for narrow and wide text.
#include <mtgutil/xml.h>

#include <cstdint>
#include <type_traits>

#include "internal.h"

namespace {

// Cursor shared by every tokenizer below: each reader advances p, while elem_token also moves last
// and before so a found start tag can report where its outer span begins.
template <class C> struct Scanner {
    const C* p;
    const C* end;    // never null: a null end is replaced by the highest address
    const C* last;   // where the last element token ended (the scan's start at first)
    const C* before; // where the token before that one ended

    Scanner(const C* begin, const C* e)
        : p(begin), end(mtgutil::end_or_highest(e)), last(begin), before(begin) {}
    // Resuming at a returned position resets last and before too, so an element whose tag is the
    // first token after it has its outer span starting exactly at position.
    void seek(const C* position) { p = last = before = position; }

    // Together with the end bound, a NUL stops the scan, so NUL-terminated text needs no length.
    bool at_end() const { return p >= end || *p == 0; }
    static bool space(C c) {
        // Taken unsigned so high narrow bytes, negative as char, are not space; controls 1..32 and
        // DEL are.
        auto u = static_cast<std::make_unsigned_t<C>>(c);
        return (u >= 1 && u <= 32) || u == 127;
    }
    void skip_space() {
        while (!at_end() && space(*p))
            ++p;
    }
    // Where a bare word ends: white space, '<', '=', '>' or the end.
    void skip_word() {
        // '/' and quote characters do not end a bare word, so they stay inside it.
        while (!at_end() && !space(*p) && *p != '<' && *p != '=' && *p != '>')
            ++p;
    }
};

// Reads a quoted string at s.p: its span lies between the quotes and
// reading goes on after the closing one. Without a closing quote the text
// has ended: false.
template <class C> bool read_quoted(Scanner<C>& s, const C** b, const C** e) {
    // Whichever quote opened the string closes it; the other kind may appear inside.
    C quote = *s.p;
    const C* start = s.p + 1;
    const C* q = start;
    while (q < s.end && *q != 0 && *q != quote)
        ++q;
    // On failure p rests on the NUL or end, so the next at_end check is true.
    if (q >= s.end || *q == 0) {
        s.p = q;
        return false;
    }
    *b = start;
    *e = q;
    s.p = q + 1;
    return true;
}

// --- Attribute tokenizer ----------------------------------------------------

enum class AttrTok { End, String, Slash, Open, Equals, Close };

// Quoted or bare strings come back as spans in *b and *e; each of the four marks consumes one
// character and comes back alone. Example: x = "1" gives String x, Equals, String 1.
template <class C>
AttrTok attr_token(Scanner<C>& s, const C** b, const C** e, bool skipSpace = true) {
    // read_name passes false so white space between '<' and the name is not skipped.
    if (skipSpace)
        s.skip_space();
    if (s.at_end())
        return AttrTok::End;
    C c = *s.p;
    if (c == '"' || c == '\'')
        return read_quoted(s, b, e) ? AttrTok::String : AttrTok::End;
    switch (c) {
    case '/':
        ++s.p;
        return AttrTok::Slash;
    case '<':
        ++s.p;
        return AttrTok::Open;
    case '=':
        ++s.p;
        return AttrTok::Equals;
    case '>':
        ++s.p;
        return AttrTok::Close;
    default:
        break;
    }
    *b = s.p;
    s.skip_word();
    *e = s.p;
    return AttrTok::String;
}

// Reads '<' and the element name; false when the text does not start so.
template <class C> bool read_name(Scanner<C>& s, const C** nameBegin, const C** nameEnd) {
    const C *b, *e;
    if (attr_token(s, &b, &e) != AttrTok::Open)
        return false;
    // '<' followed by white space or the end does not start a tag.
    if (s.at_end() || Scanner<C>::space(*s.p))
        return false;
    // A quoted name is accepted too; '/' here, as in an end tag, fails.
    if (attr_token(s, &b, &e, false) != AttrTok::String)
        return false;
    *nameBegin = b;
    *nameEnd = e;
    return true;
}

// --- Element tokenizer ------------------------------------------------------

enum class ElemTok { End, Word, StartTag, EndTag, Value, Close };

// For Close the span is the '>' itself; for End it is empty at the stop position.
template <class C> struct Token {
    ElemTok kind;
    const C* begin; // the span (for tags: the name)
    const C* end;
};

// One element token. '<', '/' and '=' qualify the word that follows them;
// when another token follows instead, that token is returned (the last of
// several such marks is the one that counts).
template <class C> Token<C> raw_elem_token(Scanner<C>& s) {
    // Example: "</b>" marks StartTag at '<', then EndTag at '/', and the word b returns as EndTag
    // b; ="v" gives Value v. White space between marks is skipped.
    ElemTok qualified = ElemTok::Word;
    for (;;) {
        s.skip_space();
        if (s.at_end())
            return {ElemTok::End, s.p, s.p};
        C c = *s.p;
        if (c == '"' || c == '\'') {
            const C *b, *e;
            if (!read_quoted(s, &b, &e))
                return {ElemTok::End, s.p, s.p};
            return {qualified, b, e};
        }
        switch (c) {
        case '<':
            ++s.p;
            qualified = ElemTok::StartTag;
            continue;
        case '/':
            ++s.p;
            qualified = ElemTok::EndTag;
            continue;
        case '=':
            ++s.p;
            qualified = ElemTok::Value;
            continue;
        case '>':
            ++s.p;
            // Close drops any pending mark, so "/>" reads as a plain Close.
            return {ElemTok::Close, s.p - 1, s.p};
        default:
            break;
        }
        const C* start = s.p;
        s.skip_word();
        return {qualified, start, s.p};
    }
}

// The next element token; the scanner remembers where the previous one
// ended.
template <class C> Token<C> elem_token(Scanner<C>& s) {
    Token<C> t = raw_elem_token(s);
    // before takes the previous token's end and last this one's; the first token sees the scan's
    // start as before.
    s.before = s.last;
    s.last = t.end;
    return t;
}

// Lengths first, then element by element; case matters.
template <class C> bool same_name(const Token<C>& t, const C* name, const C* nameEnd) {
    if (t.end - t.begin != nameEnd - name)
        return false;
    for (const C *a = t.begin, *b = name; a < t.end; ++a, ++b)
        if (*a != *b)
            return false;
    return true;
}

// A start tag found by the element steps.
template <class C> struct Element {
    const C* name;
    const C* nameEnd;
    const C* outerBegin; // where the token before the start tag ended
    // seek_start_tag sets it to the name's end; only find_start_tag moves it past '>'.
    const C* contentBegin;
    // End of the last token inside the element, so white space before the end tag is left out.
    const C* contentEnd;
    const C* outerEnd;
};

// Reads tokens up to the next start tag (with the given name, when one is
// given); keeps its name and where the token before it ended. Its '>' is
// not read.
template <class C> bool seek_start_tag(Scanner<C>& s, Element<C>& el, const C* name = nullptr) {
    // name is NUL-terminated; its end is found once, before the scan.
    const C* nameEnd = name;
    if (name)
        while (*nameEnd)
            ++nameEnd;
    for (;;) {
        Token<C> t = elem_token(s);
        if (t.kind == ElemTok::End)
            return false;
        // End tags, words, values and start tags of other names are passed over.
        if (t.kind != ElemTok::StartTag || (name && !same_name(t, name, nameEnd)))
            continue;
        el.name = t.begin;
        el.nameEnd = t.end;
        // The end of the token before the tag, or the scan's start, so the outer span keeps any
        // white space ahead of '<'.
        el.outerBegin = s.before;
        el.contentBegin = t.end;
        return true;
    }
}

// Reads up to the next start tag of any name and through its '>'.
template <class C> bool find_start_tag(Scanner<C>& s, Element<C>& el) {
    if (!seek_start_tag(s, el))
        return false;
    // Before '>' only attribute names (Word) and values (Value) may come; another '<', a '/' word
    // or the text's end fails.
    for (;;) {
        Token<C> t = elem_token(s);
        if (t.kind == ElemTok::Close) {
            el.contentBegin = t.end;
            return true;
        }
        if (t.kind != ElemTok::Word && t.kind != ElemTok::Value)
            return false;
    }
}

// Reads to the end tag matching el's start tag, counting nested elements of
// the same name.
template <class C> bool find_end_tag(Scanner<C>& s, Element<C>& el) {
    // Counts open nested elements of the same name only; tags of other names are ignored and need
    // not balance.
    long depth = 0;
    for (;;) {
        Token<C> t = elem_token(s);
        if (t.kind == ElemTok::End)
            return false;
        // Example: in <a><a></a></a> the inner start raises depth to 1, the first end tag lowers
        // it to 0, the second closes the outer a.
        if (t.kind == ElemTok::StartTag && same_name(t, el.name, el.nameEnd)) {
            ++depth;
        } else if (t.kind == ElemTok::EndTag && same_name(t, el.name, el.nameEnd)) {
            if (depth > 0) {
                --depth;
                continue;
            }
            // Taken before '>' is read, while before still marks the last token inside. Example:
            // <a> x </a> gives " x", leading space kept, trailing dropped; <a></a> gives an empty
            // span.
            const C* contentEnd = s.before;
            Token<C> close = elem_token(s);
            // The end tag's name must be followed directly by '>'.
            if (close.kind != ElemTok::Close)
                return false;
            el.contentEnd = contentEnd;
            el.outerEnd = close.end;
            return true;
        }
    }
}

// Either output pointer may be null; set_null and set_span write only those given.
template <class C> void set_null(const C** a, const C** b) {
    if (a)
        *a = nullptr;
    if (b)
        *b = nullptr;
}

template <class C> void set_span(const C** a, const C** b, const C* x, const C* y) {
    if (a)
        *a = x;
    if (b)
        *b = y;
}

// Returns 1 and the name span when the text starts, after white space, with '<' and a name;
// otherwise 0 with the outputs untouched.
template <class C>
int xml_name(const C* begin, const C* end, const C** nameBegin, const C** nameEnd) {
    if (!begin)
        return 0;
    Scanner<C> s(begin, end);
    const C *b, *e;
    if (!read_name(s, &b, &e))
        return 0;
    set_span(nameBegin, nameEnd, b, e);
    return 1;
}

// With a null position it reads past the element name first; the returned pointer, just past the
// value, is the position for the next call. Example: <a x="1" y=2> gives x/1, then y/2, then null
// at '>'.
template <class C>
void* xml_property(const C* begin, const C* end, void* position, const C** nameBegin,
                   const C** nameEnd, const C** valueBegin, const C** valueEnd) {
    if (!begin)
        return nullptr;
    Scanner<C> s(begin, end);
    const C *b, *e;
    if (position) {
        s.seek(static_cast<const C*>(position));
    } else if (!read_name(s, &b, &e)) {
        return nullptr;
    }
    const C *nb, *ne, *vb, *ve;
    if (attr_token(s, &nb, &ne) != AttrTok::String)
        return nullptr;
    if (attr_token(s, &b, &e) != AttrTok::Equals)
        return nullptr;
    if (attr_token(s, &vb, &ve) != AttrTok::String)
        return nullptr;
    // Outputs are written only once name, '=' and value all matched.
    set_span(nameBegin, nameEnd, nb, ne);
    set_span(valueBegin, valueEnd, vb, ve);
    return const_cast<C*>(s.p);
}

// Content of the first element in the text, from after its '>' to its last inner token; both
// outputs null when it never closes.
template <class C>
void xml_value(const C* begin, const C* end, const C** valueBegin, const C** valueEnd) {
    Element<C> el;
    if (begin) {
        Scanner<C> s(begin, end);
        if (find_start_tag(s, el) && find_end_tag(s, el)) {
            set_span(valueBegin, valueEnd, el.contentBegin, el.contentEnd);
            return;
        }
    }
    set_null(valueBegin, valueEnd);
}

// Outer span of the first element with this name anywhere in the text, nested ones included.
template <class C>
void xml_node(const C* begin, const C* end, const C* name, const C** outBegin, const C** outEnd) {
    Element<C> el;
    if (begin && name) {
        Scanner<C> s(begin, end);
        // seek_start_tag stops at the name, so find_end_tag reads the attributes as ordinary
        // tokens.
        if (seek_start_tag(s, el, name) && find_end_tag(s, el)) {
            set_span(outBegin, outEnd, el.outerBegin, el.outerEnd);
            return;
        }
    }
    set_null(outBegin, outEnd);
}

// Skips the first start tag of any name, then takes the next start tag with the given name
// anywhere after it.
template <class C>
void xml_child_named(const C* begin, const C* end, const C* name, const C** outBegin,
                     const C** outEnd) {
    Element<C> parent, el;
    if (begin && name) {
        Scanner<C> s(begin, end);
        if (find_start_tag(s, parent) && seek_start_tag(s, el, name) && find_end_tag(s, el)) {
            set_span(outBegin, outEnd, el.outerBegin, el.outerEnd);
            return;
        }
    }
    set_null(outBegin, outEnd);
}

// Each find_end_tag consumes a whole element, descendants included, so index counts elements at
// one level; zero or less picks the next. Example: in <p><a></a><b><c></c></b></p> index 1 gives b
// with c inside.
template <class C>
void xml_child_index(const C* begin, const C* end, int index, const C** outBegin,
                     const C** outEnd) {
    Element<C> parent, el;
    if (begin) {
        Scanner<C> s(begin, end);
        if (find_start_tag(s, parent)) {
            for (;;) {
                if (!find_start_tag(s, el) || !find_end_tag(s, el))
                    break;
                if (index <= 0) {
                    set_span(outBegin, outEnd, el.outerBegin, el.outerEnd);
                    return;
                }
                --index;
            }
        }
    }
    set_null(outBegin, outEnd);
}

// Null position skips the parent's start tag, otherwise scanning resumes at position; the returned
// outerEnd is the position for the next child, null once none is found.
template <class C>
void* xml_child_bytoken(const C* begin, const C* end, void* position, const C** outBegin,
                        const C** outEnd) {
    if (!begin)
        return nullptr;
    Scanner<C> s(begin, end);
    Element<C> el;
    if (position) {
        s.seek(static_cast<const C*>(position));
    } else if (!find_start_tag(s, el)) {
        return nullptr;
    }
    if (!find_start_tag(s, el) || !find_end_tag(s, el))
        return nullptr;
    set_span(outBegin, outEnd, el.outerBegin, el.outerEnd);
    return const_cast<C*>(el.outerEnd);
}

} // namespace

// Each narrow and wide entry point forwards to the same template, so both kinds of text scan
// alike.
int at_xml_name(const char* b, const char* e, const char** nb, const char** ne) {
    return xml_name(b, e, nb, ne);
}
int at_xml_name(const wchar_t* b, const wchar_t* e, const wchar_t** nb, const wchar_t** ne) {
    return xml_name(b, e, nb, ne);
}

void* at_xml_property(const char* b, const char* e, void* pos, const char** nb, const char** ne,
                      const char** vb, const char** ve) {
    return xml_property(b, e, pos, nb, ne, vb, ve);
}
void* at_xml_property(const wchar_t* b, const wchar_t* e, void* pos, const wchar_t** nb,
                      const wchar_t** ne, const wchar_t** vb, const wchar_t** ve) {
    return xml_property(b, e, pos, nb, ne, vb, ve);
}

void at_xml_value(const char* b, const char* e, const char** vb, const char** ve) {
    xml_value(b, e, vb, ve);
}
void at_xml_value(const wchar_t* b, const wchar_t* e, const wchar_t** vb, const wchar_t** ve) {
    xml_value(b, e, vb, ve);
}

void at_xml_node(const char* b, const char* e, const char* name, const char** ob, const char** oe) {
    xml_node(b, e, name, ob, oe);
}
void at_xml_node(const wchar_t* b, const wchar_t* e, const wchar_t* name, const wchar_t** ob,
                 const wchar_t** oe) {
    xml_node(b, e, name, ob, oe);
}

// By name here; the int overloads below pick by index.
void at_xml_child(const char* b, const char* e, const char* name, const char** ob,
                  const char** oe) {
    xml_child_named(b, e, name, ob, oe);
}
void at_xml_child(const wchar_t* b, const wchar_t* e, const wchar_t* name, const wchar_t** ob,
                  const wchar_t** oe) {
    xml_child_named(b, e, name, ob, oe);
}
void at_xml_child(const char* b, const char* e, int index, const char** ob, const char** oe) {
    xml_child_index(b, e, index, ob, oe);
}
void at_xml_child(const wchar_t* b, const wchar_t* e, int index, const wchar_t** ob,
                  const wchar_t** oe) {
    xml_child_index(b, e, index, ob, oe);
}

void* at_xml_child_bytoken(const char* b, const char* e, void* pos, const char** ob,
                           const char** oe) {
    return xml_child_bytoken(b, e, pos, ob, oe);
}
void* at_xml_child_bytoken(const wchar_t* b, const wchar_t* e, void* pos, const wchar_t** ob,
                           const wchar_t** oe) {
    return xml_child_bytoken(b, e, pos, ob, oe);
}
