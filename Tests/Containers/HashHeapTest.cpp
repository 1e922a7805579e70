// Hash listing order and Heap tie order, the properties other modules rely on.
#include "DS_Hash.h"
#include "DS_Heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

using DataStructures::Hash;
using DataStructures::HashIndex;
using DataStructures::Heap;
using DataStructures::List;

namespace {

// ------------------------------------------------------------------ Hash

uint32_t Identity(const int &key) { return static_cast<uint32_t>(key); }

// Few enough that the keys used below share chains. With the identity hash, keys 3, 10 and 17 all
// fall into bucket 3.
const unsigned int BUCKETS = 7;
typedef Hash<int, int, BUCKETS, Identity> SmallHash;

// Each bucket a chain with the newest node at the front.
struct HashModel {
    // Position 0 is the newest node, so a position in the deque can be compared directly with
    // secondaryIndex.
    std::deque<std::pair<int, int>> chains[BUCKETS];

    // Casts to unsigned before the modulo, as Identity does, so that model and hash agree on the
    // bucket.
    std::deque<std::pair<int, int>> &Chain(int key) { return chains[static_cast<uint32_t>(key) % BUCKETS]; }
    // Finds the newest of several nodes with the same key. A miss gives the end of that key's own
    // chain, which is what callers must compare with.
    std::deque<std::pair<int, int>>::iterator Find(int key) {
        auto &chain = Chain(key);
        return std::find_if(chain.begin(), chain.end(), [key](const std::pair<int, int> &n) { return n.first == key; });
    }
    size_t Size() const {
        size_t n = 0;
        for (const auto &chain : chains) n += chain.size();
        return n;
    }
};

// Flattens the model bucket by bucket, front to back, and expects data and keys to run in
// parallel. A failed ASSERT leaves just this helper; the calling test goes on.
void ExpectListing(const SmallHash &hash, const HashModel &model) {
    List<int> data, keys;
    hash.GetAsList(data, keys, _FILE_AND_LINE_);
    std::vector<std::pair<int, int>> expected;
    for (const auto &chain : model.chains)
        for (const auto &node : chain) expected.push_back(node);
    ASSERT_EQ(data.Size(), expected.size());
    ASSERT_EQ(keys.Size(), expected.size());
    for (unsigned int i = 0; i < data.Size(); ++i) {
        ASSERT_EQ(keys[i], expected[i].first) << "at " << i;
        ASSERT_EQ(data[i], expected[i].second) << "at " << i;
    }
}

TEST(Hash, ListsBucketByBucketNewestFirst) {
    SmallHash hash;
    List<int> data, keys;
    // A marker that shows whether GetAsList touches the list it is given.
    data.Push(99, _FILE_AND_LINE_);
    hash.GetAsList(data, keys, _FILE_AND_LINE_);
    EXPECT_EQ(data.Size(), 1u) << "no bucket array yet: the lists are left alone";

    hash.Push(3, 30, _FILE_AND_LINE_);
    hash.Push(1, 10, _FILE_AND_LINE_);
    hash.Push(10, 100, _FILE_AND_LINE_); // bucket 3, after key 3
    hash.GetAsList(data, keys, _FILE_AND_LINE_);
    ASSERT_EQ(keys.Size(), 3u);
    EXPECT_EQ(keys[0], 1);
    EXPECT_EQ(keys[1], 10);
    EXPECT_EQ(keys[2], 3);
    // Had the earlier 99 been kept, index 1 would hold 10; reading 100 shows that the list was
    // refilled from the start.
    EXPECT_EQ(data[1], 100);

    // Key 10 was pushed later and sits in front, so key 3 is second in its chain.
    HashIndex index = hash.GetIndexOf(3);
    EXPECT_EQ(index.primaryIndex, 3u);
    EXPECT_EQ(index.secondaryIndex, 1u);
    EXPECT_EQ(hash.ItemAtIndex(index), 30);
    // 17 maps to bucket 3 as well, so the miss is in a chain that has nodes.
    EXPECT_TRUE(hash.GetIndexOf(17).IsInvalid());
}

TEST(Hash, MatchesChainModelOverRandomOperations) {
    std::mt19937 random(29);
    SmallHash hash;
    HashModel model;
    for (int step = 0; step < 20000; ++step) {
        // Sixty keys over seven buckets give chains of several keys, and repeats are frequent.
        const int key = static_cast<int>(random() % 60);
        const int value = static_cast<int>(random() % 1000);
        switch (random() % 7) {
        case 0:
        case 1:
            ASSERT_TRUE(hash.Push(key, value, _FILE_AND_LINE_));
            // Push does not replace an existing key: another node goes to the front, and the older
            // one is found again once the newer is removed.
            model.Chain(key).push_front({key, value});
            break;
        case 2: {
            int out = -1;
            auto it = model.Find(key);
            const bool present = it != model.Chain(key).end();
            // With duplicates, just the newest node is expected to go, the one Find returned.
            ASSERT_EQ(hash.Pop(out, key, _FILE_AND_LINE_), present);
            if (present) {
                ASSERT_EQ(out, it->second);
                model.Chain(key).erase(it);
            }
            break;
        }
        case 3: {
            auto it = model.Find(key);
            const bool present = it != model.Chain(key).end();
            ASSERT_EQ(hash.Remove(key, _FILE_AND_LINE_), present);
            if (present) model.Chain(key).erase(it);
            break;
        }
        case 4: {
            auto it = model.Find(key);
            int *peeked = hash.Peek(key);
            if (it == model.Chain(key).end()) {
                ASSERT_EQ(peeked, nullptr);
                ASSERT_FALSE(hash.HasData(key));
            } else {
                ASSERT_NE(peeked, nullptr);
                ASSERT_EQ(*peeked, it->second);
                const HashIndex index = hash.GetIndexOf(key);
                // The distance from the front of the model's chain is the expected secondary
                // index, also when older duplicates lie behind it.
                ASSERT_EQ(index.secondaryIndex, static_cast<unsigned int>(it - model.Chain(key).begin()));
                if (random() % 2) {
                    // The index was taken from the chain as it stands, so it is used before
                    // anything else changes that chain.
                    ASSERT_TRUE(hash.RemoveAtIndex(index, _FILE_AND_LINE_));
                    model.Chain(key).erase(it);
                }
            }
            break;
        }
        case 5:
            // Emptying is kept rare, about once in 350 steps for a bucket and once in 1400 for the
            // whole table, so that chains have time to grow.
            if (random() % 50 == 0) {
                const unsigned int bucket = static_cast<unsigned int>(random() % BUCKETS);
                hash.ClearIndex(bucket, _FILE_AND_LINE_);
                model.chains[bucket].clear();
            }
            break;
        case 6:
            if (random() % 200 == 0) {
                hash.Clear(_FILE_AND_LINE_);
                for (auto &chain : model.chains) chain.clear();
            }
            break;
        }
        ASSERT_EQ(hash.Size(), model.Size());
        if (step % 97 == 0) ExpectListing(hash, model);
    }
    ExpectListing(hash, model);
}

TEST(Hash, InvalidIndicesAreRefused) {
    SmallHash hash;
    HashIndex invalid;
    EXPECT_FALSE(hash.RemoveAtIndex(invalid, _FILE_AND_LINE_));
    hash.Push(1, 1, _FILE_AND_LINE_);
    // Bucket 1 exists and holds one node, but position 4 lies beyond its end.
    HashIndex pastChain;
    pastChain.primaryIndex = 1;
    pastChain.secondaryIndex = 4;
    EXPECT_FALSE(hash.RemoveAtIndex(pastChain, _FILE_AND_LINE_));
    EXPECT_EQ(hash.Size(), 1u);
}

// ------------------------------------------------------------------ Heap

typedef Heap<uint64_t, int, false> MinHeap;

// Empties the heap, so a test can go on using the same object afterwards.
std::vector<int> PopAll(MinHeap &heap) {
    std::vector<int> out;
    while (heap.Size() > 0) out.push_back(heap.Pop(0));
    return out;
}

TEST(Heap, EqualWeightsStayBelowTheirParent) {
    MinHeap heap;
    // The first 3 climbs over 5 to the root. The second lands directly under it and stays, because
    // a tie is no reason to swap.
    heap.Push(5, 50, _FILE_AND_LINE_);
    heap.Push(3, 30, _FILE_AND_LINE_);
    heap.Push(3, 31, _FILE_AND_LINE_);
    // The second 3 does not climb over the first.
    EXPECT_EQ(PopAll(heap), (std::vector<int>{30, 31, 50}));

    // With every weight equal nothing moves: the first pushed comes out
    // first, then each pop takes the node moved up from the end.
    for (int i = 0; i < 100; ++i) heap.Push(7, i, _FILE_AND_LINE_);
    std::vector<int> expected{0};
    for (int i = 99; i >= 1; --i) expected.push_back(i);
    EXPECT_EQ(PopAll(heap), expected);
}

TEST(Heap, EqualChildrenAreDescendedThroughTheRightOne) {
    MinHeap heap;
    // The pushes give the levels a, then b and c, then d to g. Popping a puts g at the root; its
    // children tie at 2, and the right one, c, moves up.
    heap.Push(1, 'a', _FILE_AND_LINE_);
    heap.Push(2, 'b', _FILE_AND_LINE_);
    heap.Push(2, 'c', _FILE_AND_LINE_);
    for (int d = 'd'; d <= 'g'; ++d) heap.Push(3, d, _FILE_AND_LINE_);
    EXPECT_EQ(heap.Pop(0), 'a');
    EXPECT_EQ(heap.Peek(), 'c');
    EXPECT_EQ(heap.PeekWeight(), 2u);
    // Now f comes to the root with b at 2 and g at 3 below it, so b is next.
    EXPECT_EQ(heap.Pop(0), 'c');
    EXPECT_EQ(heap.Pop(0), 'b');
}

TEST(Heap, ManyEqualWeightsPopInWeightOrderWithTheirData) {
    std::mt19937 random(31);
    MinHeap heap;
    std::multiset<std::pair<uint64_t, int>> model;
    for (int step = 0; step < 40000; ++step) {
        if (model.empty() || random() % 3 != 0) {
            const uint64_t weight = random() % 6; // many ties
            // The step number serves as data and is unique, so a popped item can be traced to one
            // model entry.
            heap.Push(weight, step, _FILE_AND_LINE_);
            model.insert({weight, step});
        } else {
            // Just the weight can be predicted: the model orders ties by step, the heap by
            // position.
            const uint64_t best = model.begin()->first;
            ASSERT_EQ(heap.PeekWeight(0), best);
            const int data = heap.Pop(0);
            // Searched by data, since the heap may hand out any node among those tied for the best
            // weight.
            auto it = std::find_if(model.begin(), model.end(),
                                   [data](const std::pair<uint64_t, int> &n) { return n.second == data; });
            ASSERT_NE(it, model.end());
            ASSERT_EQ(it->first, best) << "popped data carries another weight";
            model.erase(it);
        }
        ASSERT_EQ(heap.Size(), model.size());
    }
}

TEST(Heap, MaximumHeapPopsLargestFirst) {
    Heap<int, int, true> heap;
    // Each datum is ten times its weight, so the popped data reveal the weight order, including
    // both 9s.
    for (int w : {4, 9, 1, 9, 6}) heap.Push(w, w * 10, _FILE_AND_LINE_);
    std::vector<int> out;
    while (heap.Size() > 0) out.push_back(heap.Pop(0));
    EXPECT_EQ(out, (std::vector<int>{90, 90, 60, 40, 10}));
}

TEST(Heap, SeriesPushSkipsSiftingOnlyOnceTheRunIsInOrder) {
    MinHeap heap;
    heap.Push(10, 10, _FILE_AND_LINE_);
    heap.Push(12, 12, _FILE_AND_LINE_);
    heap.StartSeries();
    heap.PushSeries(11, 11, _FILE_AND_LINE_); // 12 is worse: an ordinary push
    ASSERT_EQ(heap.Size(), 3u);
    EXPECT_EQ(heap[0], 10);
    EXPECT_EQ(heap[1], 12);
    EXPECT_EQ(heap[2], 11);
    // Lands at index 3 under index 1, whose weight is also 12, so heap order holds without a swap.
    heap.PushSeries(12, 120, _FILE_AND_LINE_); // neither 12 nor 11 is worse: appended
    heap.PushSeries(14, 14, _FILE_AND_LINE_);  // appended without comparison
    ASSERT_EQ(heap.Size(), 5u);
    EXPECT_EQ(heap[3], 120);
    EXPECT_EQ(heap[4], 14);
    // The two 12s tie: the one moved up from the end stays above the other.
    EXPECT_EQ(PopAll(heap), (std::vector<int>{10, 11, 120, 12, 14}));

    // A weight better than a node of the last level is a normal push and
    // climbs; once a run has been found in order, later weights are appended
    // without a look, as the caller promised.
    for (uint64_t w : {10, 20, 30}) heap.Push(w, static_cast<int>(w), _FILE_AND_LINE_);
    heap.StartSeries();
    // Placed at index 3 under 20, it swaps with it and stops below 10, giving 10, 15, 30, 20.
    heap.PushSeries(15, 15, _FILE_AND_LINE_);
    EXPECT_EQ(heap[1], 15);
    EXPECT_EQ(heap[3], 20);
    heap.PushSeries(40, 40, _FILE_AND_LINE_);
    // Index 5 is a child of index 2, which holds 30, so from here the heap is out of order.
    heap.PushSeries(5, 5, _FILE_AND_LINE_);
    EXPECT_EQ(heap[5], 5) << "appended without sifting";
    // Drops the misplaced 5, which would upset the pops of the next part.
    heap.Clear(true, _FILE_AND_LINE_);

    // A run into an empty heap is appended as it comes.
    heap.StartSeries();
    for (int i = 0; i < 20; ++i) heap.PushSeries(static_cast<uint64_t>(i), i, _FILE_AND_LINE_);
    // Ascending weights already form a heap, as a parent's index is lower than its children's;
    // array order therefore equals push order.
    for (unsigned int i = 0; i < 20; ++i) EXPECT_EQ(heap[i], static_cast<int>(i));
    std::vector<int> ordered;
    for (int i = 0; i < 20; ++i) ordered.push_back(i);
    EXPECT_EQ(PopAll(heap), ordered);
}

// Popping from inside the heap moves the last node into a subtree it may not
// belong to; it has to be able to move up as well as down.
TEST(Heap, PopFromInsideKeepsTheHeapOrdered) {
    // Level by level: a left subtree of large weights, a right one of small
    // weights whose last node (4) is moved under 51 by popping index 7.
    MinHeap heap;
    // Each weight is no smaller than its parent's, so nothing moves and the array keeps this
    // order.
    for (uint64_t w : {0, 50, 1, 51, 52, 2, 3, 53, 54, 55, 56, 60, 61, 62, 4})
        heap.Push(w, static_cast<int>(w), _FILE_AND_LINE_);
    ASSERT_EQ(heap[7], 53);
    // The 4 lands at index 7 and has to climb past 51 and 50 to index 1, stopping below 0. Sifting
    // down alone would leave it beneath both.
    EXPECT_EQ(heap.Pop(7), 53);
    EXPECT_EQ(PopAll(heap), (std::vector<int>{0, 1, 2, 3, 4, 50, 51, 52, 54, 55, 56, 60, 61, 62}));

    std::mt19937 random(37);
    std::multiset<uint64_t> model;
    for (int step = 0; step < 5000; ++step) {
        if (model.empty() || random() % 2) {
            const uint64_t w = random() % 100;
            heap.Push(w, static_cast<int>(w), _FILE_AND_LINE_);
            model.insert(w);
        } else {
            const unsigned int at = static_cast<unsigned int>(random() % heap.Size());
            // Read before the pop, because another node may occupy this position afterwards.
            const uint64_t w = heap.PeekWeight(at);
            heap.Pop(at);
            // Erases through an iterator to remove one entry; erasing by value would drop every
            // equal weight.
            model.erase(model.find(w));
        }
        if (!model.empty()) {
            ASSERT_EQ(heap.PeekWeight(0), *model.begin());
        }
    }
    // Positions run from 0 to Size() - 1, so this is the first one past the end, and Pop is
    // expected to give 0.
    EXPECT_EQ(heap.Pop(heap.Size()), 0) << "no node there";
}

} // namespace
