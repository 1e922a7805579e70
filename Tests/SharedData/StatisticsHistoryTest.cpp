// StatisticsHistory without a peer: adding and culling, the recent and
// long-term statistics, interpolation, both kinds of merge, resampling with
// trims, sorted history and the object bookkeeping.
#include "StatisticsHistory.h"

#include "GetTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kelvor;

namespace {

// This is the lowest reported when there are no recent samples, and its negative is the highest,
// so the first real value replaces both.
const double LARGEST = TimeAndValueQueue::LARGEST;

struct Sample {
    Time time;
    double val;
};

// Copies in queue order, which the comparisons rely on because equal times can occur and their
// order is part of the result.
std::vector<Sample> Samples(const DataStructures::Queue<TimeAndValue> &values) {
    std::vector<Sample> samples;
    for (unsigned int i = 0; i < values.Size(); ++i) samples.push_back({values[i].time, values[i].val});
    return samples;
}

// The size check is an ASSERT because the loop indexes both vectors by the same i. It leaves only
// this helper, so the calling test carries on with its next check.
void ExpectSamples(const DataStructures::Queue<TimeAndValue> &values, const std::vector<Sample> &expected,
                   const char *what) {
    const std::vector<Sample> got = Samples(values);
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].time, expected[i].time) << what << ", sample " << i;
        EXPECT_DOUBLE_EQ(got[i].val, expected[i].val) << what << ", sample " << i;
    }
}

// Fills the queue directly instead of adding through a StatisticsHistory, so nothing is culled or
// combined. The recent sums must therefore be kept in step by hand here. The long-term fields stay
// at their defaults, and a test that needs them sets them itself.
TimeAndValueQueue Series(const std::vector<Sample> &samples) {
    TimeAndValueQueue series;
    for (const Sample &s : samples) {
        series.values.Push(TimeAndValue{s.time, s.val}, _FILE_AND_LINE_);
        series.recentSum += s.val;
        series.recentSumOfSquares += s.val * s.val;
    }
    return series;
}

TEST(StatisticsHistory, AddingCullingAndStatistics) {
    // With combine set, a value whose time equals that of the sample before it is added to that
    // sample: 5 and 7 at time 1000 become one sample of 12.
    struct Add {
        Time time;
        double val;
        bool combine;
    };
    // The window is 30000 wide and includes its end: a sample from 1000 is kept at 31000 and gone
    // at 31001. Culling touches only the recent figures, so the long-term ones still report the 4.
    // In the combined case the long-term count is 1 and the highest 12, but the lowest stays 5,
    // the value seen before the second was added to it.
    const struct {
        const char *what;
        std::vector<Add> adds;
        Time queryTime; // the series is culled here
        std::vector<Sample> samples;
        double recentAverage, recentVariance, recentLowest, recentHighest;
        double longTermSum, longTermCount, longTermLowest, longTermHighest;
    } cases[] = {
        {"equal times combined", {{1000, 5, true}, {1000, 7, true}}, 1000, {{1000, 12}}, 12, 0, 12, 12, 12, 1, 5, 12},
        {"equal times kept apart", {{1000, 5, false}, {1000, 7, false}}, 1000, {{1000, 5}, {1000, 7}}, 6, 1, 5, 7, 12,
         2, 5, 7},
        {"kept at the window's end", {{1000, 4, false}}, 31000, {{1000, 4}}, 4, 0, 4, 4, 4, 1, 4, 4},
        {"culled just past it", {{1000, 4, false}}, 31001, {}, 0, 0, LARGEST, -LARGEST, 4, 1, 4, 4},
        {"a head from the future counts as old", {{9000, 2, false}, {9500, 3, false}}, 8000, {}, 0, 0, LARGEST,
         -LARGEST, 5, 2, 2, 3},
        {"variance without a square root", {{1, 1, false}, {2, 2, false}, {3, 3, false}}, 3,
         {{1, 1}, {2, 2}, {3, 3}}, 2, 2.0 / 3.0, 1, 3, 6, 3, 1, 3},
    };
    for (const auto &c : cases) {
        StatisticsHistory history;
        ASSERT_TRUE(history.AddObject(TrackedObjectData(1, 0, nullptr)));
        for (const Add &add : c.adds) ASSERT_TRUE(history.AddValueByObjectID(1, "k", add.val, add.time, add.combine));
        TimeAndValueQueue *series = nullptr;
        // The call culls against queryTime, so it has to come before the recent figures are read.
        // Adding alone does not bring them to the state expected here.
        ASSERT_EQ(history.GetHistoryForKey(1, "k", &series, c.queryTime), HISTORY_OK) << c.what;
        ExpectSamples(series->values, c.samples, c.what);
        EXPECT_DOUBLE_EQ(series->GetRecentAverage(), c.recentAverage) << c.what;
        // The figure compared is the mean of the squares less the square of the mean. For 1, 2, 3
        // that is 14/3 - 4 = 2/3. The tolerance absorbs the rounding of that subtraction.
        EXPECT_NEAR(series->GetRecentStandardDeviation(), c.recentVariance, 1e-12) << c.what;
        EXPECT_EQ(series->GetRecentLowest(), c.recentLowest) << c.what;
        EXPECT_EQ(series->GetRecentHighest(), c.recentHighest) << c.what;
        EXPECT_EQ(series->GetLongTermSum(), c.longTermSum) << c.what;
        EXPECT_EQ(series->longTermCount, c.longTermCount) << c.what;
        EXPECT_EQ(series->GetLongTermLowest(), c.longTermLowest) << c.what;
        EXPECT_EQ(series->GetLongTermHighest(), c.longTermHighest) << c.what;
    }

    // A series that never held a value has no count to divide by. The averages must come out as 0,
    // since a NaN would fail these comparisons.
    const TimeAndValueQueue empty;
    EXPECT_EQ(empty.GetRecentLowest(), 1.7976931348623157e308);
    EXPECT_EQ(empty.GetRecentAverage(), 0);
    EXPECT_EQ(empty.GetRecentStandardDeviation(), 0);
    EXPECT_EQ(empty.GetLongTermAverage(), 0);
    EXPECT_EQ(empty.GetTimeRange(), 0u);
}

TEST(StatisticsHistory, Interpolation) {
    // The first three cases share a slope of 0.2 per time unit and also extend the line outside
    // the two samples: at 5 it gives 1 - 5 * 0.2 = 0, at 30 it gives 1 + 20 * 0.2 = 5. With equal
    // times there is no slope, so the result is the mean of the two values, 2, whatever time is
    // asked for.
    const struct {
        TimeAndValue t1, t2;
        Time at;
        double expected;
    } cases[] = {
        {{10, 1.0}, {20, 3.0}, 15, 2.0},
        {{10, 1.0}, {20, 3.0}, 5, 0.0},
        {{10, 1.0}, {20, 3.0}, 30, 5.0},
        {{10, 1.0}, {10, 3.0}, 99, 2.0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(TimeAndValueQueue::Interpolate(c.t1, c.t2, c.at), c.expected) << "at " << c.at;
}

TEST(StatisticsHistory, MergeSets) {
    // Discrete: samples interleave, the right side's first at equal times;
    // the aggregates add up.
    TimeAndValueQueue lhs = Series({{1, 10}, {3, 30}});
    lhs.key = "left";
    lhs.longTermCount = 2;
    lhs.longTermLowest = 10;
    TimeAndValueQueue rhs = Series({{2, 200}, {3, 300}});
    rhs.key = "right";
    rhs.SetTimeToTrackValues(777);
    rhs.longTermCount = 5;
    rhs.longTermLowest = 1;
    // The output is also the left input, so the merge must not overwrite samples it has yet to
    // read. In this form the long-term fields are merged as well: the count becomes 2 + 5 = 7 and
    // the lowest the smaller of 10 and 1.
    TimeAndValueQueue::MergeSets(&lhs, SERIES_DISCRETE, &rhs, SERIES_DISCRETE, &lhs);
    ExpectSamples(lhs.values, {{1, 10}, {2, 200}, {3, 300}, {3, 30}}, "discrete");
    // The left samples add up to 40 and the right ones to 500.
    EXPECT_EQ(lhs.GetRecentSum(), 540);
    EXPECT_EQ(lhs.longTermCount, 7);
    EXPECT_EQ(lhs.GetLongTermLowest(), 1);
    EXPECT_EQ(lhs.key, "right"); // output is lhs: it takes rhs's name and window
    EXPECT_EQ(lhs.GetTimeToTrackValues(), 777u);

    // Continuous: the left slope is unknown until its second sample; a
    // one-sample right side is held level.
    TimeAndValueQueue left = Series({{0, 0}, {10, 10}});
    // A marker value: it would show up in out if a merge into a third queue carried the long-term
    // sum over.
    left.longTermSum = 99;
    const TimeAndValueQueue right = Series({{5, 100}});
    TimeAndValueQueue out;
    TimeAndValueQueue::MergeSets(&left, SERIES_CONTINUOUS, &right, SERIES_CONTINUOUS, &out);
    // At 5 the left side has only its sample at 0 behind it, so it adds 0 to the right side's 100.
    // At 10 the right side's single sample is still held at 100 and is added to the left side's
    // 10.
    ExpectSamples(out.values, {{0, 0}, {5, 100}, {10, 110}}, "continuous");
    EXPECT_EQ(out.GetRecentSum(), 210);
    EXPECT_EQ(out.GetRecentSumOfSquares(), 10000 + 110 * 110);
    EXPECT_EQ(out.GetLongTermSum(), 0); // long-term fields of the output stay

    // A continuous side extends along its slope under the other's samples.
    TimeAndValueQueue ramp = Series({{0, 0}, {10, 10}, {20, 20}});
    const TimeAndValueQueue later = Series({{15, 1}});
    TimeAndValueQueue::MergeSets(&ramp, SERIES_CONTINUOUS, &later, SERIES_DISCRETE, &ramp);
    // At 15 the left side has a slope of 1 and reaches 15, to which the later sample adds 1. At 20
    // that 1 is still added to the left side's own 20.
    ExpectSamples(ramp.values, {{0, 0}, {10, 10}, {15, 16}, {20, 21}}, "slope");
}

TEST(StatisticsHistory, MergeAllObjectsOnKey) {
    StatisticsHistory history;
    // The merge takes no query time, so the samples carry the real clock's time. Reading it once
    // gives both samples the same stamp, which the order check below depends on.
    const Time now = GetTime();
    // The IDs go in unsorted, so the expected order can only come from the history keeping its
    // objects by ID.
    for (uint64_t id : {30u, 10u, 20u}) history.AddObject(TrackedObjectData(id, 0, nullptr));
    history.AddValueByObjectID(10, "k", 1, now, false);
    history.AddValueByObjectID(30, "k", 3, now, false);
    history.AddValueByObjectID(20, "other", 50, now, false);
    TimeAndValueQueue merged;
    history.MergeAllObjectsOnKey("k", &merged, SERIES_DISCRETE);
    // Objects in ID order, each merged in as the right side: at equal times it comes first.
    ExpectSamples(merged.values, {{now, 3}, {now, 1}}, "merged");
    EXPECT_EQ(merged.key, "k");
    // The sum is 1 + 3. Object 20 has no series under this key, so its 50 must not appear.
    EXPECT_EQ(merged.GetLongTermSum(), 4);
}

// Samples t = 0, 10, ..., 100 with value t / 10.
TimeAndValueQueue Ramp() {
    std::vector<Sample> samples;
    // That makes eleven samples with a range of 100 and a sum of 55, the figures from which the
    // resampling cases are worked out.
    for (Time t = 0; t <= 100; t += 10) samples.push_back({t, static_cast<double>(t) / 10});
    return Series(samples);
}

TEST(StatisticsHistory, Resampling) {
    const TimeAndValueQueue ramp = Ramp();
    // Five buckets over a range of 100 are 20 wide and stamped at their middle. A sample on a
    // border belongs to the earlier bucket: 0, 1 and 2 make 3 at time 10, then 3 and 4 make 7 at
    // 30. Four continuous buckets are 25 wide, with the middle 12.5 cut to 12. The first averages
    // 0, 1, 2 and the interpolated 2.5 at its end, 5.5 / 4. The second ends on the sample at 50,
    // so nothing is added and the average is 4.
    const struct {
        const char *what;
        int maxSamples;
        SHDataCategory category;
        // The trims act on the finished buckets and are measured from the first and last bucket's
        // time, not from the raw samples. With 30 and 25 the buckets 10 to 90 are cut to 40 to 65.
        // The value at 40 lies halfway between 7 and 11, which is 9, and the value at 65 three
        // quarters of the way from 11 to 15, which is 14. The bucket at 50 is kept as it is.
        Time trimStart, trimEnd;
        std::vector<Sample> expected;
    } cases[] = {
        {"sums per bucket", 5, SERIES_DISCRETE, 0, 0, {{10, 3}, {30, 7}, {50, 11}, {70, 15}, {90, 19}}},
        {"averages with the value at each bucket's end", 4, SERIES_CONTINUOUS, 0, 0,
         {{12, 5.5 / 4}, {37, 4}, {62, 20.5 / 3}, {87, 9}}},
        {"one bucket is the range", 1, SERIES_DISCRETE, 0, 0, {{100, 55}}},
        {"no buckets", 0, SERIES_DISCRETE, 0, 0, {}},
        {"a negative count is none", -3, SERIES_DISCRETE, 0, 0, {}},
        {"front and back trimmed, the new ends interpolated", 5, SERIES_DISCRETE, 30, 25,
         {{40, 9}, {50, 11}, {65, 14}}},
        {"a trim onto a sample stops there", 5, SERIES_DISCRETE, 40, 0, {{50, 11}, {70, 15}, {90, 19}}},
        {"a front trim past the end empties", 5, SERIES_DISCRETE, 1000, 0, {}},
        {"a back trim past the start empties", 5, SERIES_DISCRETE, 0, 1000, {}},
    };
    for (const auto &c : cases) {
        DataStructures::Queue<TimeAndValue> out;
        out.Push(TimeAndValue{1, 1}, _FILE_AND_LINE_); // emptied first
        ramp.ResizeSampleSet(c.maxSamples, out, c.category, c.trimStart, c.trimEnd);
        ExpectSamples(out, c.expected, c.what);
    }

    // A single sample and three samples at one time both have a range of 0, which leaves no width
    // to divide into buckets. The output is empty even when one bucket is asked for.
    for (const TimeAndValueQueue &flat : {Series({{5, 1}}), Series({{5, 1}, {5, 2}, {5, 3}})}) {
        DataStructures::Queue<TimeAndValue> out;
        flat.ResizeSampleSet(4, out, SERIES_DISCRETE);
        EXPECT_TRUE(out.IsEmpty());
        flat.ResizeSampleSet(1, out, SERIES_DISCRETE);
        EXPECT_TRUE(out.IsEmpty());
    }
}

// A null entry becomes "-", so the expected lists can show where the caller's own entry ended up.
std::vector<std::string> Keys(const DataStructures::List<TimeAndValueQueue *> &series) {
    std::vector<std::string> keys;
    for (unsigned int i = 0; i < series.Size(); ++i) keys.push_back(series[i] ? series[i]->key.C_String() : "-");
    return keys;
}

TEST(StatisticsHistory, SortedHistory) {
    StatisticsHistory history;
    history.AddObject(TrackedObjectData(7, 0, nullptr));
    // With one stamp for all the values and combine off, the two values of "a" stay separate
    // samples, 2 and 3, which is why its recent sum is 5 while its lowest is 2.
    const Time now = GetTime();
    // Recent sums a 5, b 5, c 1; long-term lowest a 2, b 5, c 1.
    for (const auto &add : std::vector<std::pair<const char *, double>>{{"b", 5}, {"a", 2}, {"c", 1}, {"a", 3}})
        history.AddValueByObjectID(7, KelString::NonVariadic(add.first), add.second, now, false);
    // "a" and "b" tie on a recent sum of 5, and the key breaks the tie in the direction of the
    // sort: a before b ascending, b before a descending. The final case passes a sort value of 0,
    // which must still give a defined order.
    const struct {
        SHSortOperation sort;
        std::vector<std::string> expected;
    } cases[] = {
        {ORDER_RECENT_SUM_ASC, {"-", "c", "a", "b"}},
        {ORDER_RECENT_SUM_DESC, {"-", "b", "a", "c"}}, // the tie goes by descending key
        {ORDER_LONG_TERM_LOWEST_ASC, {"-", "c", "a", "b"}},
        {ORDER_RECENT_HIGHEST_DESC, {"-", "b", "a", "c"}},
        {static_cast<SHSortOperation>(0), {"-", "b", "a", "c"}}, // long-term lowest, descending
    };
    for (const auto &c : cases) {
        DataStructures::List<TimeAndValueQueue *> sorted;
        sorted.Insert(nullptr, _FILE_AND_LINE_); // what the caller held stays
        ASSERT_TRUE(history.GetHistorySorted(7, c.sort, sorted));
        EXPECT_EQ(Keys(sorted), c.expected) << "sort " << c.sort;
    }
    DataStructures::List<TimeAndValueQueue *> none;
    EXPECT_FALSE(history.GetHistorySorted(8, ORDER_RECENT_SUM_ASC, none));
}

TEST(StatisticsHistory, Objects) {
    StatisticsHistory history;
    // Only the address matters: it is stored as user data and compared when the object is removed.
    int owned = 0;
    EXPECT_TRUE(history.AddObject(TrackedObjectData(5, 1, &owned)));
    // A second object with the same ID is refused and the first stays as it was. The type read
    // back further down is still 1, not 2.
    EXPECT_FALSE(history.AddObject(TrackedObjectData(5, 2, nullptr)));
    EXPECT_TRUE(history.AddObject(TrackedObjectData(2, 1, nullptr)));
    // Object 5 was added first but sits at index 1, because 2 was inserted ahead of it. An index
    // is therefore only valid until the next object is added or removed.
    EXPECT_EQ(history.GetObjectIndex(5), 1u);
    EXPECT_EQ(history.GetObjectIndex(9), StatisticsHistory::NO_OBJECT);
    EXPECT_EQ(history.GetObjectAtIndex(0)->trackedObjectData.objectId, 2u);
    EXPECT_EQ(history.GetObjectAtIndex(1)->trackedObjectData.objectType, 1);

    const TrackedObjectData blank;
    EXPECT_EQ(blank.objectId, 0u);
    EXPECT_EQ(blank.objectType, 0);
    EXPECT_EQ(blank.userData, nullptr);

    // Result codes in their order of checking.
    TimeAndValueQueue *series = nullptr;
    // Object 9 does not exist either, so this result shows that the null output pointer is checked
    // before the object is looked up.
    EXPECT_EQ(history.GetHistoryForKey(9, "k", nullptr, 0), HISTORY_NULL_ARGUMENT);
    EXPECT_EQ(history.GetHistoryForKey(9, "k", &series, 0), HISTORY_NO_OBJECT);
    EXPECT_EQ(history.GetHistoryForKey(5, "k", &series, 0), HISTORY_NO_KEY);
    EXPECT_FALSE(history.AddValueByObjectID(9, "k", 1, 0, false));

    // Keys once each, in order of first appearance (objects in ID order).
    history.AddValueByObjectID(5, "x", 1, 0, false);
    history.AddValueByObjectID(2, "y", 1, 0, false);
    history.AddValueByObjectID(5, "y", 1, 0, false);
    DataStructures::List<KelString> keys;
    // Unlike GetHistorySorted, which appends to the caller's list, GetUniqueKeyList empties it
    // first, so this entry must be gone.
    keys.Insert("stale", _FILE_AND_LINE_);
    history.GetUniqueKeyList(keys);
    ASSERT_EQ(keys.Size(), 2u);
    EXPECT_EQ(keys[0], "y");
    EXPECT_EQ(keys[1], "x");

    // Indices out of range do nothing.
    history.AddValueByIndex(2, "k", 1, 0, false);
    history.RemoveObjectAtIndex(2);
    EXPECT_EQ(history.GetObjectAtIndex(2), nullptr);
    EXPECT_EQ(history.GetObjectCount(), 2u);

    void *userData = nullptr;
    // Removing an object hands its user data back through the second argument, which may be null
    // when the caller does not want it.
    EXPECT_TRUE(history.RemoveObject(5, &userData));
    EXPECT_EQ(userData, &owned);
    EXPECT_FALSE(history.RemoveObject(5, nullptr));
    // With object 5 gone, object 2 is the only one left, at index 0.
    history.RemoveObjectAtIndex(0);
    EXPECT_EQ(history.GetObjectCount(), 0u);
}

} // namespace
