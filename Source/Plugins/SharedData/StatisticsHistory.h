// StatisticsHistory: named time series of doubles for any number of tracked
// objects, each known by a 64-bit ID. A series keeps the samples of a
// sliding window (its recent statistics) and, beside them, running totals
// over every value ever added (its long-term statistics). It answers for one
// series, for all series of one object sorted by a statistic, for one key
// merged across objects, and resamples a series into buckets for graphs.
//
// Nothing here touches the network: times are the caller's clock, in
// milliseconds, and samples are expected in non-decreasing time order. The
// history takes no locks.
#pragma once

#include "KelvorExport.h"

#include "DS_Hash.h"
#include "DS_List.h"
#include "DS_OrderedList.h"
#include "DS_Queue.h"
#include "KelString.h"
#include "KelvorTime.h"

#include <cstdint>

namespace Kelvor {

// How the values of a series combine when merged or resampled.
enum SHDataCategory {
    // Amounts at points in time: merging interleaves the samples; a
    // resampling bucket holds the sum of its samples.
    SERIES_DISCRETE = 0,
    // Readings of a level between samples: merging extends the other series
    // along its last slope; a bucket holds an average with an interpolated
    // value at its end.
    SERIES_CONTINUOUS = 1
};

// The statistic and direction of GetHistorySorted; any other value acts as
// ORDER_LONG_TERM_LOWEST_DESC.
enum SHSortOperation {
    ORDER_RECENT_SUM_ASC = 1,
    ORDER_RECENT_SUM_DESC = 2,
    ORDER_LONG_TERM_SUM_ASC = 3,
    ORDER_LONG_TERM_SUM_DESC = 4,
    ORDER_RECENT_SUM_OF_SQUARES_ASC = 5,
    ORDER_RECENT_SUM_OF_SQUARES_DESC = 6,
    ORDER_RECENT_AVERAGE_ASC = 7,
    ORDER_RECENT_AVERAGE_DESC = 8,
    ORDER_LONG_TERM_AVERAGE_ASC = 9,
    ORDER_LONG_TERM_AVERAGE_DESC = 10,
    ORDER_RECENT_HIGHEST_ASC = 11,
    ORDER_RECENT_HIGHEST_DESC = 12,
    ORDER_RECENT_LOWEST_ASC = 13,
    ORDER_RECENT_LOWEST_DESC = 14,
    ORDER_LONG_TERM_HIGHEST_ASC = 15,
    ORDER_LONG_TERM_HIGHEST_DESC = 16,
    ORDER_LONG_TERM_LOWEST_ASC = 17,
    ORDER_LONG_TERM_LOWEST_DESC = 18
};

enum HistoryResult {
    HISTORY_OK = 0,
    HISTORY_NO_OBJECT = 1,    // no object of that ID
    HISTORY_NO_KEY = 2,       // the object has no series of that key
    HISTORY_NULL_ARGUMENT = 3 // the out pointer is null
};

struct TimeAndValue {
    Time time;
    double val;
};

// One series.
class KELVOR_API TimeAndValueQueue {
  public:
    // The largest finite double, where the long-term extremes start.
    static constexpr double LARGEST = 1.7976931348623157e308;

    TimeAndValueQueue();
    ~TimeAndValueQueue();
    // Copies the samples, the window, the key and the six aggregates (not sortValue).
    TimeAndValueQueue(const TimeAndValueQueue &other);
    TimeAndValueQueue &operator=(const TimeAndValueQueue &other);

    void SetTimeToTrackValues(Time window) { timeToTrackValues = window; }
    Time GetTimeToTrackValues() const { return timeToTrackValues; }

    double GetRecentSum() const { return recentSum; }
    double GetRecentSumOfSquares() const { return recentSumOfSquares; }
    double GetLongTermSum() const { return longTermSum; }
    double GetLongTermLowest() const { return longTermLowest; }
    double GetLongTermHighest() const { return longTermHighest; }
    // 0 for an empty series.
    double GetRecentAverage() const;
    // LARGEST / -LARGEST for an empty series.
    double GetRecentLowest() const;
    double GetRecentHighest() const;
    // The mean of the squares minus the square of the mean (the variance:
    // no square root is taken); 0 for an empty series.
    double GetRecentStandardDeviation() const;
    // 0 before any value was added.
    double GetLongTermAverage() const;
    // Last sample's time minus the first's; 0 with fewer than two samples.
    Time GetTimeRange() const;
    // Sum of the values of the samples at or after t.
    double GetSumSinceTime(Time t) const;

    // Drops head samples older than the window at curTime. Age is an
    // unsigned difference: a sample stamped after curTime counts as very old.
    void CullExpiredValues(Time curTime);

    // The value on the line through t1 and t2 at time (their mean when both
    // share one time); outside the two it extrapolates.
    static double Interpolate(TimeAndValue t1, TimeAndValue t2, Time time);
    // Merges two series into output, which may be lhs.
    static void MergeSets(const TimeAndValueQueue *lhs, SHDataCategory lhsDataCategory, const TimeAndValueQueue *rhs,
                          SHDataCategory rhsDataCategory, TimeAndValueQueue *output);
    // Resamples into at most maxSamples buckets over the time range, then
    // trims trimStart from the front and trimEnd from the back. A count of 0
    // or less gives nothing.
    void ResizeSampleSet(int maxSamples, DataStructures::Queue<TimeAndValue> &output, SHDataCategory dataCategory,
                         Time trimStart = 0, Time trimEnd = 0) const;

    // Empties the samples and resets the aggregates; keeps key and window.
    void Clear();

    DataStructures::Queue<TimeAndValue> values; // oldest at the head
    Time timeToTrackValues;
    KelString key;
    double recentSum;
    double recentSumOfSquares;
    double longTermSum;
    double longTermCount;
    double longTermLowest;
    double longTermHighest;
    double sortValue; // scratch of GetHistorySorted

  private:
    void CopyFrom(const TimeAndValueQueue &other);
};

// What the application says about an object: its ID, a category of its own
// choosing, and an opaque pointer the history never frees.
struct TrackedObjectData {
    TrackedObjectData() : objectId(0), objectType(0), userData(nullptr) {}
    TrackedObjectData(uint64_t id, int type, void *data) : objectId(id), objectType(type), userData(data) {}

    uint64_t objectId;
    int objectType;
    void *userData;
};

inline uint32_t HashHistoryKey(const KelString &key) { return KelString::ToInteger(key); }

typedef DataStructures::Hash<KelString, TimeAndValueQueue *, 32, HashHistoryKey> HistorySeriesMap;

// One object and its series, which it owns.
struct KELVOR_API TrackedObject {
    TrackedObject() = default;
    ~TrackedObject();
    TrackedObject(const TrackedObject &) = delete;
    TrackedObject &operator=(const TrackedObject &) = delete;

    TrackedObjectData trackedObjectData;
    HistorySeriesMap dataQueues;
};

class KELVOR_API StatisticsHistory {
  public:
    static constexpr Time DEFAULT_TIME_TO_TRACK = 30000;
    static constexpr unsigned int NO_OBJECT = 0xFFFFFFFFu;

    static StatisticsHistory *GetInstance();
    static void DestroyInstance(StatisticsHistory *history);

    StatisticsHistory();
    virtual ~StatisticsHistory();
    StatisticsHistory(const StatisticsHistory &) = delete;
    StatisticsHistory &operator=(const StatisticsHistory &) = delete;

    // The window of series created from now on.
    void SetDefaultTimeToTrack(Time window) { timeToTrack = window; }
    Time GetDefaultTimeToTrack() const { return timeToTrack; }

    // False, changing nothing, when an object of that ID exists.
    bool AddObject(TrackedObjectData data);
    // False when unknown; else hands out the user data (when asked) and
    // destroys the object with its series.
    bool RemoveObject(uint64_t objectId, void **userData);
    // Out of range: nothing.
    void RemoveObjectAtIndex(unsigned int index);
    void Clear();

    unsigned int GetObjectCount() const { return objects.Size(); }
    // In ascending ID order; null when out of range.
    TrackedObject *GetObjectAtIndex(unsigned int index) const;
    // NO_OBJECT when unknown.
    unsigned int GetObjectIndex(uint64_t objectId) const;

    // False when the object is unknown.
    bool AddValueByObjectID(uint64_t objectId, const KelString &key, double val, Time curTime,
                            bool combineEqualTimes);
    // Appends a sample to the object's series of that key (made on first
    // use). With combineEqualTimes a sample at the same time as the last one
    // replaces it with their sum. Adding never culls. Out of range: nothing.
    void AddValueByIndex(unsigned int index, const KelString &key, double val, Time curTime, bool combineEqualTimes);

    // The series itself (owned by the history), culled at curTime.
    HistoryResult GetHistoryForKey(uint64_t objectId, const KelString &key, TimeAndValueQueue **values,
                                   Time curTime);
    // Appends the object's series to values, each culled now and sorted by
    // the statistic; false when the object is unknown.
    bool GetHistorySorted(uint64_t objectId, SHSortOperation sortType,
                          DataStructures::List<TimeAndValueQueue *> &values);
    // tav becomes the merge of every object's series of that key, each
    // culled now, objects in ID order.
    void MergeAllObjectsOnKey(const KelString &key, TimeAndValueQueue *tav, SHDataCategory dataCategory);
    // Every key of every object, once each, in order of first appearance.
    void GetUniqueKeyList(DataStructures::List<KelString> &keys) const;

  private:
    static int TrackedObjectComp(const uint64_t &key, TrackedObject *const &data);

    DataStructures::OrderedList<uint64_t, TrackedObject *, TrackedObjectComp> objects;
    Time timeToTrack;
};

} // namespace Kelvor
