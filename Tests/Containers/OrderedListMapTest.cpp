// OrderedList insertion points and duplicate refusal, and Map, against
// sorted standard containers.
#include "DS_Map.h"
#include "DS_OrderedList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

using DataStructures::Map;
using DataStructures::OrderedList;

namespace {

// The input must already be in ascending order, since the lookups in these tests rely on it. Equal
// values are kept, which the duplicate tests below need.
OrderedList<int, int> MakeList(const std::vector<int> &sorted) {
    OrderedList<int, int> list;
    for (int v : sorted) list.InsertAtEnd(v, _FILE_AND_LINE_);
    return list;
}

TEST(OrderedList, ReportsInsertionPointsAndRefusesDuplicates) {
    OrderedList<int, int> list;
    // Keys go in out of order, so the list has to sort them. For a missing key the expected index
    // is where it would be inserted: 25 belongs between 20 and 30, at 2.
    for (int v : {20, 10, 30}) list.Insert(v, v, true, _FILE_AND_LINE_);
    struct Case {
        int key;
        bool exists;
        unsigned int index;
    } cases[] = {{25, false, 2}, {5, false, 0}, {35, false, 3}, {10, true, 0}, {20, true, 1}, {30, true, 2},
                 {15, false, 1}};
    for (const Case &c : cases) {
        // The flag starts with the wrong answer, so a lookup that leaves it unset fails.
        bool exists = !c.exists;
        EXPECT_EQ(list.GetIndexFromKey(c.key, &exists), c.index) << c.key;
        EXPECT_EQ(exists, c.exists) << c.key;
    }
    // With false as the third argument, a repeated key gives this index and leaves the three
    // elements alone.
    EXPECT_EQ(list.Insert(20, 20, false, _FILE_AND_LINE_), DataStructures::MAX_UNSIGNED_LONG);
    ASSERT_EQ(list.Size(), 3u);
    EXPECT_EQ(list[0], 10);
    EXPECT_EQ(list[1], 20);
    EXPECT_EQ(list[2], 30);
}

// A key before every element used to step the upper bound below 0 and wrap.
TEST(OrderedList, KeyBeforeEverythingFindsIndexZeroAtEverySize) {
    // Going through every size from 1 to 40 covers ranges that halve evenly and those that don't.
    // The elements run from 10 to at most 400, so 0 lies before and 1000 after them all.
    for (unsigned int size = 1; size <= 40; ++size) {
        std::vector<int> values;
        for (unsigned int i = 0; i < size; ++i) values.push_back(10 + static_cast<int>(i) * 10);
        OrderedList<int, int> list = MakeList(values);
        bool exists = true;
        EXPECT_EQ(list.GetIndexFromKey(0, &exists), 0u) << "size " << size;
        EXPECT_FALSE(exists);
        EXPECT_EQ(list.GetIndexFromKey(1000, &exists), size);
        EXPECT_FALSE(exists);
    }
}

TEST(OrderedList, EqualElementsAreFoundThroughTheFixedProbeOrder) {
    // The first probe is at size / 2, so a run of equal elements is met there.
    OrderedList<int, int> list = MakeList({5, 5, 5, 5});
    bool exists = false;
    EXPECT_EQ(list.GetIndexFromKey(5, &exists), 2u);
    EXPECT_TRUE(exists);
    // With duplicates anywhere the index found holds an equal element and a
    // missing key still gets the position after every smaller element.
    std::mt19937 random(3);
    // The elements are even numbers from 0 to 18 and the keys run from -1 to 20, so odd keys and
    // 20 are missing in every round.
    for (int round = 0; round < 300; ++round) {
        std::vector<int> values;
        const int n = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < n; ++i) values.push_back(static_cast<int>(random() % 10) * 2);
        std::sort(values.begin(), values.end());
        OrderedList<int, int> l = MakeList(values);
        for (int key = -1; key <= 20; ++key) {
            const unsigned int index = l.GetIndexFromKey(key, &exists);
            const bool present = std::binary_search(values.begin(), values.end(), key);
            ASSERT_EQ(exists, present);
            // Which of several equal elements is found isn't fixed here, but for a missing key
            // lower_bound gives the one right index.
            if (present)
                ASSERT_EQ(values[index], key);
            else
                ASSERT_EQ(index, static_cast<unsigned int>(std::lower_bound(values.begin(), values.end(), key) -
                                                           values.begin()));
        }
    }
}

// A negative result puts the key before the element, so a larger key comes first: key 9 against
// element 3 gives -1.
int Descending(const int &key, const int &element) { return key > element ? -1 : key == element ? 0 : 1; }

TEST(OrderedList, MatchesSetOverRandomOperations) {
    std::mt19937 random(17);
    OrderedList<int, int> list;
    std::set<int> model;
    for (int step = 0; step < 20000; ++step) {
        const int key = static_cast<int>(random() % 500);
        switch (random() % 4) {
        case 0:
        case 1: {
            const unsigned int index = list.Insert(key, key, false, _FILE_AND_LINE_);
            const bool fresh = model.insert(key).second;
            // The set is sorted, so the distance from its start to the key is the index the list
            // must report.
            if (fresh)
                ASSERT_EQ(index, static_cast<unsigned int>(std::distance(model.begin(), model.find(key))));
            else
                ASSERT_EQ(index, DataStructures::MAX_UNSIGNED_LONG);
            break;
        }
        case 2: {
            const bool present = model.count(key) != 0;
            // A missing key gives 0, the same as removing the first element, so the size check
            // after the switch is what tells the two apart.
            const unsigned int expected =
                present ? static_cast<unsigned int>(std::distance(model.begin(), model.find(key))) : 0u;
            ASSERT_EQ(list.Remove(key), expected);
            model.erase(key);
            break;
        }
        case 3:
            ASSERT_EQ(list.HasData(key), model.count(key) != 0);
            break;
        }
        ASSERT_EQ(list.Size(), model.size());
    }
    unsigned int i = 0;
    for (int v : model) ASSERT_EQ(list[i++], v);
}

TEST(OrderedList, AnotherComparisonOrdersTheOtherWay) {
    OrderedList<int, int> list;
    // The order comes from the function, so each later lookup on this list has to pass it too. The
    // four keys end up as 9, 7, 3, 1.
    for (int v : {3, 9, 1, 7}) list.Insert(v, v, true, _FILE_AND_LINE_, Descending);
    ASSERT_EQ(list.Size(), 4u);
    EXPECT_EQ(list[0], 9);
    EXPECT_EQ(list[3], 1);
    EXPECT_TRUE(list.HasData(7, Descending));
    int found = 0;
    EXPECT_TRUE(list.GetElementFromKey(3, found, Descending));
    EXPECT_EQ(found, 3);
}

TEST(Map, MatchesStdMapOverRandomOperations) {
    std::mt19937 random(23);
    Map<int, int> map;
    std::map<int, int> model;
    for (int step = 0; step < 20000; ++step) {
        const int key = static_cast<int>(random() % 300);
        const int value = static_cast<int>(random());
        switch (random() % 4) {
        case 0:
            map.Set(key, value);
            model[key] = value;
            break;
        case 1:
            if (model.count(key) == 0) {
                map.SetNew(key, value, _FILE_AND_LINE_);
                model[key] = value;
            }
            break;
        case 2:
            // The model's erase happens inside the assertion, which evaluates its arguments once.
            ASSERT_EQ(map.Delete(key), model.erase(key) == 1);
            break;
        case 3:
            ASSERT_EQ(map.Has(key), model.count(key) == 1);
            if (model.count(key)) {
                ASSERT_EQ(map.Get(key), model[key]);
            }
            break;
        }
    }
    // During the run single keys are checked; here the full contents are compared. The std::map is
    // walked in ascending key order, which must match the index order of the map.
    ASSERT_EQ(map.Size(), model.size());
    unsigned int i = 0;
    for (const auto &entry : model) {
        ASSERT_EQ(map.GetKeyAtIndex(i), entry.first);
        ASSERT_EQ(map[i], entry.second);
        ASSERT_EQ(map.GetIndexAtKey(entry.first), i);
        ++i;
    }
}

} // namespace
