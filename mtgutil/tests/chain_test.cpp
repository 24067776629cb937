// Ring lists, hex dumps and the allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <mtgutil/chain.h>

#include "../src/internal.h"

namespace {

// The ring read from a node by following GetNext until it comes back.
std::vector<AT::CChain*> ring(AT::CChain* start) {
    // Stops only when the walk returns to start, so the nodes must form a closed ring.
    std::vector<AT::CChain*> nodes{start};
    for (AT::CChain* n = start->GetNext(); n != start; n = n->GetNext())
        nodes.push_back(n);
    return nodes;
}

TEST(ChainTest, RingSequence) {
    AT::CChain a, b, c;
    // A fresh node is a ring of one, linked to itself both ways.
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_TRUE(a.IsChain());
    EXPECT_EQ(a.GetNext(), &a);
    EXPECT_EQ(a.GetPrev(), &a);

    // Insert(&a) places the node right after a, so the later c lands ahead of b.
    b.Insert(&a);
    EXPECT_EQ(ring(&a), (std::vector<AT::CChain*>{&a, &b}));
    c.Insert(&a);
    EXPECT_EQ(ring(&a), (std::vector<AT::CChain*>{&a, &c, &b}));
    // The ring closes: a's predecessor is its last node.
    EXPECT_EQ(a.GetPrev(), &b);
    EXPECT_FALSE(a.IsEmpty());

    // Detach unlinks c and leaves it a ring of one.
    c.Detach();
    EXPECT_EQ(ring(&a), (std::vector<AT::CChain*>{&a, &b}));
    EXPECT_TRUE(c.IsEmpty());
    c.Detach(); // alone: nothing changes
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(ring(&a), (std::vector<AT::CChain*>{&a, &b}));
}

TEST(ChainTest, AssignmentLeavesLinksAndDestructorDetaches) {
    AT::CChain a, b;
    b.Insert(&a);
    {
        AT::CChain c;
        c.Insert(&b);
        AT::CChain lone;
        // Assignment copies no links in either direction.
        lone = a; // copies no link
        EXPECT_TRUE(lone.IsEmpty());
        a = lone; // a keeps its place
        EXPECT_EQ(ring(&a), (std::vector<AT::CChain*>{&a, &b, &c}));
    }
    // c's destructor took it out of the ring.
    EXPECT_EQ(ring(&a), (std::vector<AT::CChain*>{&a, &b}));
}

// Each line: address in at least eight hex digits, " : ", three columns per byte padded to
// sixteen, three more spaces, then one character per byte, with 0x00 and 0x0a as spaces. Example:
// three bytes leave 13*3+3 = 42 blanks.
TEST(HexStringTest, GoldenText) {
    struct Case {
        std::vector<unsigned char> bytes;
        uintptr_t address;
        std::string expected;
    };
    std::string blanks42(42, ' ');
    std::vector<unsigned char> seventeen(17);
    for (int i = 0; i < 17; ++i)
        seventeen[i] = static_cast<unsigned char>('a' + i);
    // Seventeen bytes spill a one-byte line at 0x30, padded by 15*3+3 = 48 blanks.
    const Case cases[] = {
        {{0x41, 0x00, 0x0a}, 0x1000, "00001000 : 41 00 0a " + blanks42 + "A  \n"},
        {{}, 0x1000, ""},
        {seventeen, 0x20,
         "00000020 : 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70    abcdefghijklmnop\n"
         "00000030 : 71 " +
             std::string(48, ' ') + "q\n"},
        // A 64-bit address keeps all its digits and the text stays in bounds.
        {{0xff}, 0x7ffd12345670ull, "7ffd12345670 : ff " + std::string(45 + 3, ' ') + "\xff\n"},
    };
    for (const Case& c : cases) {
        // The buffer comes from new[] and is freed with delete[]; an empty range gives "".
        char* text = mtgutil::hex_dump(c.bytes.data(), c.bytes.data() + c.bytes.size(), c.address);
        EXPECT_EQ(std::string(text), c.expected);
        delete[] text;
    }
}

TEST(HexStringTest, DumpsRealMemory) {
    const char data[] = "0123456789abcdefXYZ";
    // 19 bytes make a full line and a three-byte line.
    AT::CHexString dump(data, 19u);
    std::string text = static_cast<char*>(dump);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("0123456789abcdef\n"), std::string::npos);
    EXPECT_NE(text.find("XYZ\n"), std::string::npos);
    // The two-pointer form takes a range; equal ends dump nothing.
    AT::CHexString empty(data, data);
    EXPECT_STREQ(static_cast<char*>(empty), "");
}

// Derives from CObject so new and delete use its operators.
struct Counted : AT::CObject {
    int value = 7;
};

TEST(MemoryTest, AllocatorAndObjectBase) {
    void* p = at_mem_alloc(16);
    ASSERT_NE(p, nullptr);
    // realloc may move the block, so p takes its result.
    p = at_mem_realloc(p, 64);
    ASSERT_NE(p, nullptr);
    at_mem_free(p);
    Counted* c = new Counted;
    EXPECT_EQ(c->value, 7);
    delete c;
    // Deleting null through CObject's operator must do nothing.
    AT::CObject::operator delete(nullptr);
}

} // namespace
