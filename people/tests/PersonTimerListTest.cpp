#include <fennic/person/PersonTimer.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using fennic::person::PersonTimer;
using fennic::person::PersonTimerList;
using fennic::person::PersonTimerNode;

std::vector<int> deltas(const PersonTimerList& list) {
    std::vector<int> result;
    for (PersonTimerNode* n = list.first(); n; n = n->next)
        result.push_back(n->remainingTicks);
    return result;
}

TEST(PersonTimerTicksTest, PeriodsRoundToTicksOfAtLeastOne) {
    struct Case {
        int ms, ticks;
    } cases[] = {{149, 1}, {150, 1}, {151, 2}, {50, 1},  {1, 1},    {0, 1},
                 {-5, 1},  {100, 1}, {250, 2}, {251, 3}, {1000, 10}};
    for (const Case& c : cases)
        EXPECT_EQ(PersonTimer::ticksFor(c.ms), c.ticks) << c.ms;
}

TEST(PersonTimerListTest, DeltaListOrdersByDueTime) {
    PersonTimerList list;
    PersonTimerNode a, b, c, d;
    list.addDue(&a, 3);
    list.addDue(&b, 5);
    list.addDue(&c, 5);
    EXPECT_EQ(deltas(list), (std::vector<int>{3, 2, 0}));
    EXPECT_EQ(list.first(), &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    list.addDue(&d, 1);
    EXPECT_EQ(deltas(list), (std::vector<int>{1, 2, 2, 0}));
    list.addDue(&d, 7); // already listed: ignored
    EXPECT_EQ(list.count(), 4u);

    // Ticks: d after 1, a after 3, b and c together after 5, b first.
    std::vector<std::vector<PersonTimerNode*>> due;
    for (int tick = 0; tick < 6; ++tick)
        due.push_back(list.tick());
    using V = std::vector<PersonTimerNode*>;
    EXPECT_EQ(due, (std::vector<V>{{&d}, {}, {&a}, {}, {&b, &c}, {}}));
    EXPECT_EQ(list.count(), 0u);
}

TEST(PersonTimerListTest, SameTickGoesDirectlyAfterTheFirstMatch) {
    PersonTimerList list;
    PersonTimerNode a, b, c;
    list.addDue(&a, 5);
    list.addDue(&b, 5);
    list.addDue(&c, 5);
    std::vector<PersonTimerNode*> order;
    for (PersonTimerNode* n = list.first(); n; n = n->next)
        order.push_back(n);
    EXPECT_EQ(order, (std::vector<PersonTimerNode*>{&a, &c, &b}));
    EXPECT_EQ(deltas(list), (std::vector<int>{5, 0, 0}));
}

TEST(PersonTimerListTest, RemovingHandsTheDistanceOn) {
    PersonTimerList list, other;
    PersonTimerNode a, b, stray;
    list.addDue(&a, 3);
    list.addDue(&b, 5);
    EXPECT_EQ(deltas(list), (std::vector<int>{3, 2}));
    list.removeDue(&a);
    EXPECT_EQ(deltas(list), (std::vector<int>{5}));
    EXPECT_EQ(a.list, nullptr);
    EXPECT_EQ(a.next, nullptr);
    list.removeDue(&stray); // in no list
    other.append(&stray);
    list.remove(&stray); // in another list
    EXPECT_EQ(stray.list, &other);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(other.count(), 1u);
}

TEST(PersonTimerListTest, LinkOperations) {
    PersonTimerList list;
    PersonTimerNode a, b, c, d;
    list.insertAfter(&b, nullptr);  // first
    list.insertBefore(&d, nullptr); // appended
    list.insertBefore(&a, &b);      // new first
    list.insertAfter(&c, &b);
    std::vector<PersonTimerNode*> order;
    for (PersonTimerNode* n = list.first(); n; n = n->next)
        order.push_back(n);
    EXPECT_EQ(order, (std::vector<PersonTimerNode*>{&a, &b, &c, &d}));
    EXPECT_EQ(list.last(), &d);
    EXPECT_EQ(d.prev, &c);
    list.clear();
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(b.list, nullptr);
    EXPECT_EQ(b.prev, nullptr);
}

} // namespace
