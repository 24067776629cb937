// Fuzzes the XML scanner: every result must lie inside the text, for both
// widths, with an end pointer and with a NUL-terminated text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <mtgutil/xml.h>

namespace {

template <class C> void check_span(const C* text, const C* end, const C* b, const C* e) {
    if (!b && !e)
        return;
    if (!b || !e || b < text || e > end || b > e)
        std::abort();
}

template <class C> void scan(const C* text, const C* limit, const C* end) {
    const C *b = nullptr, *e = nullptr, *vb = nullptr, *ve = nullptr;
    if (at_xml_name(text, limit, &b, &e))
        check_span(text, end, b, e);

    void* pos = nullptr;
    for (int i = 0; i < 64; ++i) {
        pos = at_xml_property(text, limit, pos, &b, &e, &vb, &ve);
        if (!pos)
            break;
        check_span(text, end, b, e);
        check_span(text, end, vb, ve);
        if (static_cast<const C*>(pos) > end)
            std::abort();
    }

    at_xml_value(text, limit, &b, &e);
    check_span(text, end, b, e);
    static const C name[] = {'a', 0};
    at_xml_node(text, limit, name, &b, &e);
    check_span(text, end, b, e);
    at_xml_child(text, limit, name, &b, &e);
    check_span(text, end, b, e);
    for (int index = 0; index < 3; ++index) {
        at_xml_child(text, limit, index, &b, &e);
        check_span(text, end, b, e);
    }
    pos = nullptr;
    for (int i = 0; i < 64; ++i) {
        void* next = at_xml_child_bytoken(text, limit, pos, &b, &e);
        if (!next)
            break;
        check_span(text, end, b, e);
        if (next == pos)
            std::abort(); // the walk must move on
        pos = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> narrow(data, data + size);
    // Counted: the scanner must stop at the end pointer without a NUL.
    std::vector<char> counted(narrow);
    const char* begin = counted.empty() ? "" : counted.data();
    scan(begin, begin + counted.size(), begin + counted.size());
    // Terminated: a null end, the text ends at its first NUL.
    narrow.push_back(0);
    scan(narrow.data(), static_cast<const char*>(nullptr), narrow.data() + narrow.size());

    std::wstring wide(data, data + size);
    scan(wide.c_str(), static_cast<const wchar_t*>(nullptr), wide.c_str() + wide.size() + 1);
    return 0;
}
