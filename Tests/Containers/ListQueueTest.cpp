// List and Queue against standard-library models, including the storage
// sizes that callers rely on to avoid reallocating every update.
#include "DS_List.h"
#include "DS_Queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

using DataStructures::List;
using DataStructures::Queue;

namespace {

// The capacity a List must have after growing from `capacity` by one element.
unsigned int GrownCapacity(unsigned int capacity) { return capacity == 0 ? 16 : capacity * 2; }

// A failed ASSERT returns from this helper alone, so the calling test runs on to its next step.
// Comparing the sizes first keeps the loop from indexing past the end of the model.
void ExpectSame(const List<std::string> &list, const std::vector<std::string> &model) {
    ASSERT_EQ(list.Size(), model.size());
    for (unsigned int i = 0; i < list.Size(); ++i) ASSERT_EQ(list[i], model[i]) << "at " << i;
}

// Each random operation goes to the list and to a vector, with a fixed seed so that a failing step
// can be repeated. Capacity is tracked by hand because a vector grows by its own rules.
TEST(List, MatchesVectorOverRandomOperations) {
    std::mt19937 random(11);
    List<std::string> list;
    std::vector<std::string> model;
    unsigned int capacity = 0;
    for (int step = 0; step < 20000; ++step) {
        const std::string value = std::to_string(random() % 50);
        const unsigned int size = static_cast<unsigned int>(model.size());
        switch (random() % 12) {
        case 0:
        case 1:
        case 2:
            // Growth depends on the size before the insertion: the 16th element still fits in 16
            // places, the 17th raises them to 32.
            if (size == capacity) capacity = GrownCapacity(capacity);
            ASSERT_TRUE(list.Insert(value, _FILE_AND_LINE_));
            model.push_back(value);
            break;
        case 3: {
            const unsigned int at = static_cast<unsigned int>(random() % (size + 1));
            if (size == capacity) capacity = GrownCapacity(capacity);
            ASSERT_TRUE(list.Insert(value, at, _FILE_AND_LINE_));
            model.insert(model.begin() + at, value);
            break;
        }
        case 4: {
            // Up to three positions past the end are tried. With 5 elements and index 7, positions
            // 5 and 6 receive "fill", the value goes to 7 and the size becomes 8.
            const unsigned int at = static_cast<unsigned int>(random() % (size + 4));
            ASSERT_TRUE(list.Replace(value, "fill", at, _FILE_AND_LINE_));
            if (at < size) {
                model[at] = value;
            } else {
                // Replacing past the storage makes room for exactly the new element instead of
                // doubling: 16 places and index 18 give 19. A later insertion into the full list
                // doubles from there, to 38.
                if (capacity <= at) capacity = at + 1;
                model.resize(at, "fill");
                model.push_back(value);
            }
            break;
        }
        case 5: {
            // The two positions past the last element must leave the list as it is.
            const unsigned int at = static_cast<unsigned int>(random() % (size + 2));
            list.RemoveAtIndex(at);
            if (at < size) model.erase(model.begin() + at);
            break;
        }
        case 6:
            if (size > 0) {
                const unsigned int at = static_cast<unsigned int>(random() % size);
                list.RemoveAtIndexFast(at);
                // The last element fills the gap, so order is lost: removing index 1 from a, b, c,
                // d gives a, d, c.
                model[at] = model.back();
                model.pop_back();
            }
            break;
        case 7:
            if (size > 0) {
                ASSERT_EQ(list.Pop(), model.back());
                model.pop_back();
            }
            break;
        case 8: {
            const unsigned int n = static_cast<unsigned int>(random() % 3);
            list.RemoveFromEnd(n);
            // Asking for more than the list holds empties it. The comparison comes first because 1
            // - 2 in unsigned arithmetic would be a huge size.
            model.resize(n >= size ? 0 : size - n);
            break;
        }
        case 9: {
            unsigned int expected = DataStructures::MAX_UNSIGNED_LONG;
            for (unsigned int i = 0; i < size; ++i)
                if (model[i] == value) {
                    expected = i;
                    break;
                }
            ASSERT_EQ(list.GetIndexOf(value), expected);
            break;
        }
        case 10:
            if (random() % 20 == 0) {
                const bool keep = random() % 2 == 0;
                list.Clear(keep, _FILE_AND_LINE_);
                model.clear();
                // Storage survives a Clear only when keep is set and it has at most 512 places;
                // 512 is kept, 1024 is given up.
                if (!keep || capacity > 512) capacity = 0;
            }
            break;
        case 11: {
            const unsigned int wanted = static_cast<unsigned int>(random() % 300);
            // Preallocation doubles from the present capacity, or from 16 when there is none,
            // until the wish fits: 19 places and a wish for 100 give 38, 76 and then 152. Even a
            // wish for 0 gives a list without storage 16 places, and a small wish doesn't shrink
            // anything.
            unsigned int planned = capacity == 0 ? 16 : capacity;
            while (planned < wanted) planned *= 2;
            if (planned > capacity) capacity = planned;
            ASSERT_TRUE(list.Preallocate(wanted, _FILE_AND_LINE_));
            break;
        }
        }
        ASSERT_EQ(list.AllocationSize(), capacity) << "step " << step;
        ExpectSame(list, model);
    }
}

TEST(List, CopiesAreIndependent) {
    List<int> a;
    for (int i = 0; i < 40; ++i) a.Insert(i, _FILE_AND_LINE_);
    List<int> b(a);
    // b comes from the copy constructor and c from assignment. Both are changed, and if either
    // shared storage with a, the change would show in a[0].
    b[0] = 100;
    List<int> c;
    c = a;
    c.RemoveAtIndex(0);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(b[0], 100);
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(a.Size(), 40u);
    EXPECT_EQ(c.Size(), 39u);
}

TEST(List, EdgeIndicesAreRefusedOrIgnored) {
    List<int> list;
    EXPECT_EQ(list.Pop(), 0);
    list.RemoveAtIndex(0);
    list.RemoveAtIndexFast(3);
    list.RemoveFromEnd(5);
    EXPECT_EQ(list.Size(), 0u);
    // This index is also what a failed GetIndexOf returns, so a missed lookup passed on to Replace
    // is refused.
    EXPECT_FALSE(list.Replace(1, 0, DataStructures::MAX_UNSIGNED_LONG, _FILE_AND_LINE_));
    EXPECT_EQ(list.GetIndexOf(7), DataStructures::MAX_UNSIGNED_LONG);
}

// ------------------------------------------------------------------ Queue

// Mirrors a Queue with a deque and the allocation size its rules give.
struct QueueModel {
    std::deque<int> items;
    unsigned int places = 0;

    // The test for a full ring uses the count after the push, so one place stays free: 15 items
    // fit in 16 places, and the 16th raises them to 32.
    void Push(int v) {
        items.push_back(v);
        if (places == 0)
            places = 16;
        else if (items.size() == places) // the ring is full: double at once
            places *= 2;
    }
};

TEST(Queue, SixteenPushesLeaveThirtyTwoPlacesInOrder) {
    Queue<int> queue;
    for (int i = 0; i < 15; ++i) queue.Push(i, _FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 16u);
    queue.Push(15, _FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 32u);
    ASSERT_EQ(queue.Size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(queue[static_cast<unsigned int>(i)], i);
}

TEST(Queue, MatchesDequeAndAllocationSizesOverRandomOperations) {
    std::mt19937 random(5);
    Queue<int> queue;
    QueueModel model;
    int next = 0;
    for (int step = 0; step < 30000; ++step) {
        const unsigned int size = static_cast<unsigned int>(model.items.size());
        switch (random() % 11) {
        case 0:
        case 1:
        case 2:
        case 3:
            ASSERT_TRUE(queue.Push(next, _FILE_AND_LINE_));
            model.Push(next++);
            break;
        case 4:
        case 5:
            if (size > 0) {
                ASSERT_EQ(queue.Peek(), model.items.front());
                ASSERT_EQ(queue.Pop(), model.items.front());
                model.items.pop_front();
            } else {
                ASSERT_EQ(queue.Pop(), 0);
            }
            break;
        case 6:
            if (size > 0) {
                ASSERT_EQ(queue.PeekTail(), model.items.back());
                ASSERT_EQ(queue.PopTail(), model.items.back());
                model.items.pop_back();
            }
            break;
        case 7: {
            const unsigned int at = static_cast<unsigned int>(random() % (size + 1));
            ASSERT_TRUE(queue.PushAtHead(next, at, _FILE_AND_LINE_));
            // Push followed by pop_back applies the growth rule for one more element; the
            // insertion then puts the value at its real position, counted from the head.
            model.Push(next);
            model.items.pop_back();
            model.items.insert(model.items.begin() + at, next++);
            break;
        }
        case 8: {
            const unsigned int at = static_cast<unsigned int>(random() % (size + 2));
            queue.RemoveAtIndex(at);
            if (at < size) model.items.erase(model.items.begin() + at);
            break;
        }
        case 9:
            if (random() % 10 == 0) {
                queue.Clear(_FILE_AND_LINE_);
                model.items.clear();
                // Clear keeps a ring of up to 32 places and frees a larger one.
                if (model.places > 32) model.places = 0;
            }
            break;
        case 10:
            if (random() % 10 == 0) {
                queue.Compress(_FILE_AND_LINE_);
                // A queue without storage stays without it. Otherwise the ring takes the smallest
                // power of two above the size, which leaves a place free: 5 elements give 8
                // places, 8 give 16.
                if (model.places != 0) {
                    unsigned int places = 1;
                    while (places <= size) places <<= 1;
                    model.places = places;
                }
            }
            break;
        }
        ASSERT_EQ(queue.AllocationSize(), model.places) << "step " << step;
        ASSERT_EQ(queue.Size(), model.items.size());
        ASSERT_EQ(queue.IsEmpty(), model.items.empty());
        for (unsigned int i = 0; i < queue.Size(); ++i) ASSERT_EQ(queue[i], model.items[i]) << "step " << step;
    }
}

TEST(Queue, ForcedAllocationAndSmallRings) {
    Queue<int> queue;
    queue.ClearAndForceAllocation(0, _FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 0u);
    queue.ClearAndForceAllocation(1, _FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 1u);
    // A ring of one place is full as soon as it holds anything.
    queue.Push(7, _FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 2u);
    queue.Push(8, _FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 4u);
    EXPECT_EQ(queue.Pop(), 7);
    EXPECT_EQ(queue.Pop(), 8);
    EXPECT_TRUE(queue.IsEmpty());
    // An empty ring compresses to one place.
    queue.Compress(_FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 1u);
    // A negative request is treated like 0, and the Compress after it allocates nothing.
    queue.ClearAndForceAllocation(-3, _FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 0u);
    queue.Compress(_FILE_AND_LINE_);
    EXPECT_EQ(queue.AllocationSize(), 0u);
}

TEST(Queue, CopyKeepsTheOrderOfAWrappedRing) {
    Queue<int> queue;
    for (int i = 0; i < 10; ++i) queue.Push(i, _FILE_AND_LINE_);
    for (int i = 0; i < 8; ++i) queue.Pop();
    for (int i = 10; i < 20; ++i) queue.Push(i, _FILE_AND_LINE_); // wraps within 16 places
    Queue<int> copy(queue);
    ASSERT_EQ(copy.Size(), 12u);
    for (unsigned int i = 0; i < copy.Size(); ++i) EXPECT_EQ(copy[i], static_cast<int>(i) + 8);
    // Find counts from the head, not from the start of the storage: the queue holds 8 to 19, so 15
    // is at 7. A value already popped gives the not-found index.
    EXPECT_EQ(copy.Find(15), 7u);
    EXPECT_EQ(copy.Find(3), 0xFFFFFFFFu);
}

} // namespace
