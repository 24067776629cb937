// The XML scanner, narrow and wide.
#include <gtest/gtest.h>

#include <string>

#include <mtgutil/xml.h>

namespace {

template <class C> std::basic_string<C> span(const C* b, const C* e) {
    return b && e ? std::basic_string<C>(b, e)
                  : std::basic_string<C>(1, C('!')); // "!" marks null outputs
}

TEST(XmlTest, NamePropertiesAndValue) {
    const char* text = "<a x=\"1\" y='2'>hi</a>";
    const char *b = nullptr, *e = nullptr, *vb = nullptr, *ve = nullptr;
    ASSERT_EQ(at_xml_name(text, nullptr, &b, &e), 1);
    EXPECT_EQ(span(b, e), "a");

    void* pos = at_xml_property(text, nullptr, nullptr, &b, &e, &vb, &ve);
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(span(b, e) + "=" + span(vb, ve), "x=1");
    pos = at_xml_property(text, nullptr, pos, &b, &e, &vb, &ve);
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(span(b, e) + "=" + span(vb, ve), "y=2");
    EXPECT_EQ(at_xml_property(text, nullptr, pos, &b, &e, &vb, &ve), nullptr);

    at_xml_value(text, nullptr, &b, &e);
    EXPECT_EQ(span(b, e), "hi");

    EXPECT_EQ(at_xml_name(" <b>", nullptr, &b, &e), 1);
    EXPECT_EQ(span(b, e), "b");
    EXPECT_EQ(at_xml_name("< b>", nullptr, &b, &e), 0);
    EXPECT_EQ(at_xml_name("<", nullptr, &b, &e), 0);
    EXPECT_EQ(at_xml_property("< b x=1>", nullptr, nullptr, &b, &e, &vb, &ve), nullptr);
}

TEST(XmlTest, ValueAndNodeCases) {
    struct Case {
        const char* text;
        const char* name; // null: at_xml_value, else at_xml_node
        std::string expected;
    };
    const Case cases[] = {
        {"<a>  x y  </a>", nullptr, "  x y"},
        {"<a></a>", nullptr, ""},
        {"<a><b>1</b></a>", nullptr, "<b>1</b>"},
        {"<a/>", nullptr, "!"}, // the name is "a/": no end tag
        {"<a />", nullptr, "!"},
        {"<?xml version=\"1.0\"?><a>1</a>", nullptr, "!"},
        {"<a>1</a", nullptr, "!"},                   // the end tag needs its '>'
        {"<a><a>x</a></a>", "a", "<a><a>x</a></a>"}, // nesting of one name
        {" <r><b>1</b></r>", "b", "<b>1</b>"},
        {"<r><a>1</a></r>", "A", "!"}, // names are case-sensitive
        {"<r><b>1</b></r>", nullptr, "<b>1</b>"},
        {"<a>\"q\"</a>", nullptr, "\"q"},   // a quoted word's span ends at its quote
        {"<a>1 < 2</a>", nullptr, "1 < 2"}, // "< 2" reads as a start tag
        {"<<<<<<<<a>1</a>", nullptr, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char *b = nullptr, *e = nullptr;
        if (c.name)
            at_xml_node(c.text, nullptr, c.name, &b, &e);
        else
            at_xml_value(c.text, nullptr, &b, &e);
        EXPECT_EQ(span(b, e), c.expected);
    }
    const char *b = nullptr, *e = nullptr;
    at_xml_node("<a>1</a>", nullptr, nullptr, &b, &e);
    EXPECT_EQ(b, nullptr);
}

TEST(XmlTest, Children) {
    const char* text = "<r> <b>1</b><b>2</b> </r>";
    const char *b = nullptr, *e = nullptr;
    at_xml_child(text, nullptr, 1, &b, &e);
    EXPECT_EQ(span(b, e), "<b>2</b>");
    at_xml_child(text, nullptr, 0, &b, &e);
    EXPECT_EQ(span(b, e), " <b>1</b>");
    at_xml_child(text, nullptr, 2, &b, &e);
    EXPECT_EQ(span(b, e), "!");
    at_xml_child(text, nullptr, "b", &b, &e);
    EXPECT_EQ(span(b, e), " <b>1</b>");
    at_xml_child(text, nullptr, "r", &b, &e);
    EXPECT_EQ(span(b, e), "!");

    std::string found;
    void* pos = nullptr;
    const char *sb = nullptr, *se = nullptr;
    while ((pos = at_xml_child_bytoken(text, nullptr, pos, &sb, &se)) != nullptr)
        found.append("[").append(span(sb, se)).append("]");
    EXPECT_EQ(found, "[ <b>1</b>][<b>2</b>]");
    EXPECT_EQ(span(sb, se), "<b>2</b>"); // unchanged by the failing call
}

TEST(XmlTest, EndPointerAndWideText) {
    std::string text = "<a>12</a><a>34</a>";
    const char *b = nullptr, *e = nullptr;
    at_xml_value(text.data(), text.data() + 5, &b, &e);
    EXPECT_EQ(span(b, e), "!");
    at_xml_value(text.data(), text.data() + 9, &b, &e);
    EXPECT_EQ(span(b, e), "12");

    const wchar_t* wide = L"<p k=\u00e9v>\u00fcber<q/></p>";
    const wchar_t *wb = nullptr, *we = nullptr, *vb = nullptr, *ve = nullptr;
    ASSERT_EQ(at_xml_name(wide, nullptr, &wb, &we), 1);
    EXPECT_EQ(span(wb, we), L"p");
    ASSERT_NE(at_xml_property(wide, nullptr, nullptr, &wb, &we, &vb, &ve), nullptr);
    EXPECT_EQ(span(vb, ve), L"\u00e9v");
    at_xml_value(wide, nullptr, &wb, &we);
    EXPECT_EQ(span(wb, we), L"\u00fcber<q/>");
    at_xml_child(wide, nullptr, 0, &wb, &we);
    EXPECT_EQ(span(wb, we), L"!"); // "q/" has no end tag
}

} // namespace
