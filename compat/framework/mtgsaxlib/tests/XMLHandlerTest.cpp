// The XML reader: selectors, listener order, several top-level elements and
// texts it refuses.
#include <gtest/gtest.h>

#include <mtgsaxlib/XMLHandler.h>

#include <string>
#include <vector>

namespace {

// Records the listener events together with what the selectors held then.
class Recorder : public EXPAT_EX::CXMLHandler {
public:
    Recorder() {
        AddTextSelecter(L"/a/b/", &b);
        AddTextSelecter(L"/a/c/d/", &d);
        AddNodeListEventListener(7, L"/a/");
        AddNodeListEventListener(8, L"/a/c/");
    }
    void OnStartNodeListEvent(int id) override {
        events.push_back(L"start " + std::to_wstring(id));
    }
    void OnEndNodeListEvent(int id) override {
        events.push_back(L"end " + std::to_wstring(id) + L" b=" + b + L" d=" + d);
    }
    void OnStartAttributeEvent(const std::wstring& path, const std::wstring& name,
                               const std::wstring& value) override {
        events.push_back(L"attr " + path + name + L"=" + value);
    }
    void OnEndParse() override { events.push_back(L"done"); }

    std::wstring b, d;
    std::vector<std::wstring> events;
};

struct Case {
    const wchar_t* name;
    const wchar_t* text;
    int result;
    std::vector<std::wstring> events;
};

TEST(XMLHandlerTest, SelectorsAndListenersFollowTheElementPaths) {
    const std::vector<Case> cases = {
        {L"nested",
         L"<a><b>x&amp;y</b><c><d>1</d></c></a>",
         1,
         {L"start 7", L"start 8", L"end 8 b=x&y d=1", L"end 7 b=x&y d=1", L"done"}},
        {L"own text only", L"<a><b>p<i>q</i>r</b></a>", 1, {L"start 7", L"end 7 b=pr d=", L"done"}},
        {L"later element wins",
         L"<a><b>1</b><b>2</b></a>",
         1,
         {L"start 7", L"end 7 b=2 d=", L"done"}},
        {L"other root", L"<z><b>1</b></z>", 1, {L"done"}},
        {L"attributes", L"<a k='v'/>", 1, {L"attr /a/k=v", L"start 7", L"end 7 b= d=", L"done"}},
        {L"two top-level elements",
         L"<a><b>1</b></a>\n<a><b>2</b></a>",
         1,
         {L"start 7", L"end 7 b=1 d=", L"start 7", L"end 7 b=2 d=", L"done"}},
        {L"declaration naming another encoding",
         L"<?xml version='1.0' encoding='ISO-8859-1'?><a><b>\u00e9\u4e2d</b></a>",
         1,
         {L"start 7", L"end 7 b=\u00e9\u4e2d d=", L"done"}},
        {L"values that are not characters",
         L"<a><b>x\xD800y\x110000</b></a>",
         1,
         {L"start 7", L"end 7 b=x\uFFFDy\uFFFD d=", L"done"}},
        {L"unclosed", L"<a><b>1</b>", 0, {L"start 7"}},
        {L"text after the element", L"<a/>junk", 0, {L"start 7", L"end 7 b= d="}},
        {L"empty", L"", 0, {}},
        {L"entity declaration", L"<!DOCTYPE a [<!ENTITY e 'boom'>]><a><b>&e;</b></a>", 0, {}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        EXPECT_EQ(c.result, recorder.ParseXML(c.text)) << c.name;
        EXPECT_EQ(c.events, recorder.events) << c.name;
    }
}

TEST(XMLHandlerTest, NullTextIsRefused) {
    Recorder recorder;
    EXPECT_EQ(0, recorder.ParseXML(static_cast<const wchar_t*>(nullptr)));
    EXPECT_TRUE(recorder.events.empty());
}

} // namespace
