// Linked lists' position rules, and RangeList against the runs of a set.
#include "DS_LinkedList.h"
#include "DS_RangeList.h"
#include "uint24_t.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

using DataStructures::CircularLinkedList;
using DataStructures::LinkedList;
using DataStructures::RangeList;

namespace {

// Items from the root round the ring.
template <class ListType>
std::vector<int> Contents(ListType &list) {
    std::vector<int> items;
    list.Beginning();
    for (unsigned int i = 0; i < list.Size(); ++i, ++list) items.push_back(list.Peek());
    return items;
}

TEST(LinkedList, InsertGoesBeforeAndAddAfterTheCurrentNode) {
    CircularLinkedList<int> list;
    list.Insert(1);
    EXPECT_EQ(list.Peek(), 1);
    list.Insert(0); // before the root: the new node is root and current
    EXPECT_EQ(list.Peek(), 0);
    list.Add(5); // after the current node, which stays current
    EXPECT_EQ(list.Peek(), 0);
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 5, 1}));

    list.Beginning();
    ++list; // at 5
    list.Insert(4); // before a node that is not the root: current stays
    EXPECT_EQ(list.Peek(), 5);
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 4, 5, 1}));

    list.End();
    EXPECT_EQ(list.Peek(), 1);
    ++list; // the circular list wraps to the root
    EXPECT_EQ(list.Peek(), 0);
}

TEST(LinkedList, DelMakesTheSuccessorCurrent) {
    LinkedList<int> list;
    for (int i : {3, 2, 1}) list.Insert(i); // each before the root: 1 2 3
    EXPECT_EQ(Contents(list), (std::vector<int>{1, 2, 3}));
    list.Beginning();
    list.Del(); // root removed: its successor is root and current
    EXPECT_EQ(list.Peek(), 2);
    EXPECT_EQ(Contents(list), (std::vector<int>{2, 3}));
    list.End();
    EXPECT_EQ(list.Pop(), 3); // the last node: its successor is the root
    EXPECT_EQ(list.Peek(), 2);
    EXPECT_EQ(list.Pop(), 2);
    EXPECT_EQ(list.Size(), 0u);
    list.Del(); // nothing to remove
    list.Add(9);
    EXPECT_EQ(list.Peek(), 9);
}

TEST(LinkedList, StepsStopAtTheEnds) {
    LinkedList<int> list;
    for (int i = 0; i < 3; ++i) {
        list.End();
        list.Add(i);
    }
    list.Beginning();
    ++list;
    ++list;
    ++list; // no wrap past the last node
    EXPECT_EQ(list.Peek(), 2);
    --list;
    --list;
    --list;
    EXPECT_EQ(list.Peek(), 0);
    EXPECT_TRUE(list.Find(1));
    EXPECT_EQ(list.Peek(), 1);
    EXPECT_FALSE(list.Find(7));
    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
}

// ------------------------------------------------------------------ RangeList

// The maximal runs of consecutive numbers in a set.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::set<uint32_t> &numbers) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t n : numbers) {
        if (!runs.empty() && runs.back().second + 1 == n)
            runs.back().second = n;
        else
            runs.push_back({n, n});
    }
    return runs;
}

TEST(RangeList, KeepsTheRunsOfAllNumbersInserted) {
    std::mt19937 random(53);
    for (int round = 0; round < 20; ++round) {
        RangeList<uint32_t> list;
        std::set<uint32_t> model;
        const uint32_t span = 20 + static_cast<uint32_t>(round) * 30;
        for (int i = 0; i < 400; ++i) {
            const uint32_t n = random() % span;
            ASSERT_TRUE(list.Insert(n, _FILE_AND_LINE_));
            model.insert(n);
            const auto runs = Runs(model);
            ASSERT_EQ(list.Size(), runs.size());
            for (unsigned int r = 0; r < list.Size(); ++r) {
                ASSERT_EQ(list.ranges[r].minIndex, runs[r].first);
                ASSERT_EQ(list.ranges[r].maxIndex, runs[r].second);
            }
        }
        EXPECT_EQ(list.RangeSum(), model.size());
    }
}

TEST(RangeList, JoinsNeighboursAndOrdersPlainlyAcrossTheWrap) {
    RangeList<Kelvor::uint24_t> list;
    for (uint32_t n : {5u, 7u, 6u}) list.Insert(Kelvor::uint24_t(n));
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list.ranges[0].minIndex, 5u);
    EXPECT_EQ(list.ranges[0].maxIndex, 7u);

    list.Clear();
    list.Insert(Kelvor::uint24_t(0xFFFFFEu));
    list.Insert(Kelvor::uint24_t(0xFFFFFFu));
    list.Insert(Kelvor::uint24_t(0u));
    list.Insert(Kelvor::uint24_t(1u));
    ASSERT_EQ(list.Size(), 2u) << "no range joins across the wrap";
    EXPECT_EQ(list.ranges[0].minIndex, 0u);
    EXPECT_EQ(list.ranges[0].maxIndex, 1u);
    EXPECT_EQ(list.ranges[1].minIndex, 0xFFFFFEu);
    EXPECT_EQ(list.ranges[1].maxIndex, 0xFFFFFFu);
    list.Insert(Kelvor::uint24_t(0xFFFFFFu)); // already covered
    EXPECT_EQ(list.RangeSum(), 4u);
}

TEST(RangeList, TheLargestNumberDoesNotWrapTheLastRange) {
    RangeList<uint32_t> list;
    list.Insert(0xFFFFFFFEu);
    list.Insert(0xFFFFFFFFu);
    list.Insert(0xFFFFFFFFu);
    list.Insert(0u);
    ASSERT_EQ(list.Size(), 2u);
    EXPECT_EQ(list.ranges[1].minIndex, 0xFFFFFFFEu);
    EXPECT_EQ(list.ranges[1].maxIndex, 0xFFFFFFFFu);
}

} // namespace
