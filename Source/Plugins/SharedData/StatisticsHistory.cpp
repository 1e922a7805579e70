/*
 * Samples enter through AddValueByObjectID or AddValueByIndex, which find the object, find or
 * create its series, append the sample and adjust the running sums. Those sums must always match
 * the queued samples, so the code that appends, replaces or culls a sample changes them in the
 * same step. Adding never culls; the history queries cull a series just before they read or merge
 * it, whereas the plain getters of a series use whatever is still queued. Merging and resampling
 * walk the samples once from the oldest, so they depend on time order. The history owns its
 * objects and each object owns its series, all held as raw pointers that are deleted explicitly.
 */
#include "StatisticsHistory.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"

#include <limits>

namespace Kelvor {

namespace {

// Takes a difference already computed in Time, so the subtraction is done on integers before any
// rounding to double. Time is unsigned, so callers must subtract the earlier time from the later
// one.
double AsDouble(Time difference) { return static_cast<double>(difference); }

} // namespace

// ---------------------------------------------------------------- TimeAndValueQueue

TimeAndValueQueue::TimeAndValueQueue()
    : timeToTrackValues(StatisticsHistory::DEFAULT_TIME_TO_TRACK), recentSum(0), recentSumOfSquares(0),
      longTermSum(0), longTermCount(0), longTermLowest(LARGEST), longTermHighest(-LARGEST), sortValue(0) {}

TimeAndValueQueue::~TimeAndValueQueue() = default;

// Delegating to the default constructor first gives sortValue a defined 0, since CopyFrom leaves
// it alone.
TimeAndValueQueue::TimeAndValueQueue(const TimeAndValueQueue &other) : TimeAndValueQueue() { CopyFrom(other); }

// The target keeps its own sortValue; that is harmless because GetHistorySorted rewrites it before
// comparing.
TimeAndValueQueue &TimeAndValueQueue::operator=(const TimeAndValueQueue &other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

// Shared by the copy constructor and the assignment. A new aggregate must be added here as well as
// in Clear, or copies will carry sums that do not match their samples.
void TimeAndValueQueue::CopyFrom(const TimeAndValueQueue &other) {
    values = other.values;
    timeToTrackValues = other.timeToTrackValues;
    key = other.key;
    recentSum = other.recentSum;
    recentSumOfSquares = other.recentSumOfSquares;
    longTermSum = other.longTermSum;
    longTermCount = other.longTermCount;
    longTermLowest = other.longTermLowest;
    longTermHighest = other.longTermHighest;
}

void TimeAndValueQueue::Clear() {
    values.Clear(_FILE_AND_LINE_);
    recentSum = 0;
    recentSumOfSquares = 0;
    longTermSum = 0;
    longTermCount = 0;
    // The extremes start inverted so that the first sample sets both: 7 is below LARGEST and above
    // -LARGEST, so lowest and highest both become 7.
    longTermLowest = LARGEST;
    longTermHighest = -LARGEST;
}

// Divides the running sum instead of rescanning. Samples that have expired but are not yet culled
// still count.
double TimeAndValueQueue::GetRecentAverage() const {
    if (values.IsEmpty()) return 0;
    return recentSum / static_cast<double>(values.Size());
}

// Scans the queue because a running minimum could not be restored once the sample holding it is
// culled.
double TimeAndValueQueue::GetRecentLowest() const {
    double lowest = LARGEST;
    for (unsigned int i = 0; i < values.Size(); ++i)
        if (values[i].val < lowest) lowest = values[i].val;
    return lowest;
}

double TimeAndValueQueue::GetRecentHighest() const {
    double highest = -LARGEST;
    for (unsigned int i = 0; i < values.Size(); ++i)
        if (values[i].val > highest) highest = values[i].val;
    return highest;
}

// Works from the two running sums without visiting the samples. For values 2 and 4 the sums are 6
// and 20, giving 20 / 2 - 3 * 3 = 1.
double TimeAndValueQueue::GetRecentStandardDeviation() const {
    if (values.IsEmpty()) return 0;
    const double n = static_cast<double>(values.Size());
    const double mean = recentSum / n;
    return recentSumOfSquares / n - mean * mean;
}

// longTermCount is a double, so this is a floating-point division; the zero test keeps it from
// being 0 / 0.
double TimeAndValueQueue::GetLongTermAverage() const {
    if (longTermCount == 0) return 0;
    return longTermSum / longTermCount;
}

Time TimeAndValueQueue::GetTimeRange() const {
    if (values.Size() < 2) return 0;
    // The subtraction is unsigned, so it relies on the tail being no earlier than the head.
    return values.PeekTail().time - values.Peek().time;
}

// Visits the whole queue and applies no window of its own, so samples already culled are missing
// from the sum even when t lies before them.
double TimeAndValueQueue::GetSumSinceTime(Time t) const {
    double sum = 0;
    for (unsigned int i = 0; i < values.Size(); ++i)
        if (values[i].time >= t) sum += values[i].val;
    return sum;
}

// Stops at the first head that is young enough, which is sufficient because the oldest sample is
// at the head. The long-term totals are left alone, as they outlive the window.
void TimeAndValueQueue::CullExpiredValues(Time curTime) {
    // The comparison is strict: with a window of 30000, a sample stamped 1000 stays at time 31000
    // and goes at 31001.
    while (!values.IsEmpty() && curTime - values.Peek().time > timeToTrackValues) {
        const TimeAndValue expired = values.Pop();
        recentSum -= expired.val;
        recentSumOfSquares -= expired.val * expired.val;
    }
}

double TimeAndValueQueue::Interpolate(TimeAndValue t1, TimeAndValue t2, Time time) {
    // Equal times would make the divisor below zero.
    if (t1.time == t2.time) return (t1.val + t2.val) / 2;
    // Converting before subtracting lets t1 be the later point, as it is when ResizeSampleSet
    // trims the end; unsigned differences would wrap there. Through (10, 100) and (20, 200), time
    // 15 gives 150 and time 25 gives 250.
    const double x1 = static_cast<double>(t1.time), x2 = static_cast<double>(t2.time);
    const double x = static_cast<double>(time);
    return t1.val + (t2.val - t1.val) / (x2 - x1) * (x - x1);
}

namespace {

// The slope between two neighbouring samples of a series, or the one it had.
double SlopeAt(const TimeAndValueQueue *series, unsigned int index, SHDataCategory category, double slope) {
    // The first sample has no predecessor, and a discrete series has no slope. Since
    // MergeContinuous starts both slopes at 0, a discrete side stays at 0 and its last value is
    // held flat.
    if (index == 0 || category != SERIES_CONTINUOUS) return slope;
    const TimeAndValue &now = series->values[index];
    const TimeAndValue &before = series->values[index - 1];
    // Two samples at one time define no slope and would divide by zero, so the previous slope is
    // kept.
    if (now.time == before.time) return slope;
    return (now.val - before.val) / AsDouble(now.time - before.time);
}

// Standard two-way merge of time-ordered queues that keeps every sample with its value unchanged.
// MergeSets relies on this when it simply adds the aggregates of both sides.
void MergeDiscrete(const TimeAndValueQueue *lhs, const TimeAndValueQueue *rhs,
                   DataStructures::Queue<TimeAndValue> &merged) {
    unsigned int i = 0, j = 0;
    const unsigned int ln = lhs->values.Size(), rn = rhs->values.Size();
    while (i < ln && j < rn) {
        const TimeAndValue &l = lhs->values[i];
        const TimeAndValue &r = rhs->values[j];
        if (r.time < l.time) {
            merged.Push(r, _FILE_AND_LINE_);
            ++j;
        } else if (l.time < r.time) {
            merged.Push(l, _FILE_AND_LINE_);
            ++i;
        } else {
            // Samples at the same time are not combined: both are kept, the right one first.
            merged.Push(r, _FILE_AND_LINE_);
            merged.Push(l, _FILE_AND_LINE_);
            ++i;
            ++j;
        }
    }
    // At most one of these two loops has work, because the loop above ends when either side is
    // exhausted.
    for (; j < rn; ++j) merged.Push(rhs->values[j], _FILE_AND_LINE_);
    for (; i < ln; ++i) merged.Push(lhs->values[i], _FILE_AND_LINE_);
}

// Each side's sample is added to the other side's level, extended from its
// last sample along its last slope.
void MergeContinuous(const TimeAndValueQueue *lhs, SHDataCategory lhsCategory, const TimeAndValueQueue *rhs,
                     SHDataCategory rhsCategory, DataStructures::Queue<TimeAndValue> &merged) {
    // Until a side has delivered its first sample, its level and slope are 0, so it adds nothing
    // to the other side's early samples.
    TimeAndValue lastL{0, 0}, lastR{0, 0};
    double slopeL = 0, slopeR = 0;
    unsigned int i = 0, j = 0;
    const unsigned int ln = lhs->values.Size(), rn = rhs->values.Size();
    // The time difference cannot wrap for ordered input, because lastL was consumed before r and
    // is therefore no later. The same holds for fromLeft.
    auto fromRight = [&](const TimeAndValue &r) {
        return TimeAndValue{r.time, r.val + lastL.val + AsDouble(r.time - lastL.time) * slopeL};
    };
    auto fromLeft = [&](const TimeAndValue &l) {
        return TimeAndValue{l.time, l.val + lastR.val + AsDouble(l.time - lastR.time) * slopeR};
    };
    // Example with two continuous series, left (0, 10), (10, 20) and right (5, 1), (15, 3). The
    // output is (0, 10), then (5, 1 + 10) = 11, then (10, 20 + 1) = 21. The left slope is now 1,
    // so the last sample is (15, 3 + 20 + 5 * 1) = 28.
    while (i < ln && j < rn) {
        const TimeAndValue &l = lhs->values[i];
        const TimeAndValue &r = rhs->values[j];
        if (r.time < l.time) {
            merged.Push(fromRight(r), _FILE_AND_LINE_);
            lastR = r;
            // Must run before j advances, since SlopeAt compares the sample at j with the one
            // before it.
            slopeR = SlopeAt(rhs, j, rhsCategory, slopeR);
            ++j;
        } else if (l.time < r.time) {
            merged.Push(fromLeft(l), _FILE_AND_LINE_);
            lastL = l;
            slopeL = SlopeAt(lhs, i, lhsCategory, slopeL);
            ++i;
        } else {
            // Both sides have a real reading here, so the values are added directly without
            // extrapolation and give one sample, not two.
            merged.Push(TimeAndValue{l.time, l.val + r.val}, _FILE_AND_LINE_);
            lastR = r;
            lastL = l;
            slopeR = SlopeAt(rhs, j, rhsCategory, slopeR);
            slopeL = SlopeAt(lhs, i, lhsCategory, slopeL);
            ++i;
            ++j;
        }
    }
    // The exhausted left side keeps contributing, extended along its final slope, for as long as
    // the right side has samples.
    for (; j < rn; ++j) merged.Push(fromRight(rhs->values[j]), _FILE_AND_LINE_);
    for (; i < ln; ++i) merged.Push(fromLeft(lhs->values[i]), _FILE_AND_LINE_);
}

} // namespace

void TimeAndValueQueue::MergeSets(const TimeAndValueQueue *lhs, SHDataCategory lhsDataCategory,
                                  const TimeAndValueQueue *rhs, SHDataCategory rhsDataCategory,
                                  TimeAndValueQueue *output) {
    if (lhs == nullptr || rhs == nullptr || output == nullptr) return;
    // When output is also lhs, the key and window come from rhs. This lets an empty accumulator
    // take on the identity of the series merged into it.
    const TimeAndValueQueue *named = output == lhs ? rhs : lhs;
    const KelString key = named->key;
    const Time window = named->timeToTrackValues;

    // Merged into a separate queue because output may be lhs, whose samples are still being read.
    DataStructures::Queue<TimeAndValue> merged;
    if (lhsDataCategory == SERIES_DISCRETE && rhsDataCategory == SERIES_DISCRETE) {
        MergeDiscrete(lhs, rhs, merged);
        // No sample changes in a discrete merge, so sums and counts add up and the extremes are
        // the lower and higher of the two sides.
        const double recentSum = lhs->recentSum + rhs->recentSum;
        const double recentSumOfSquares = lhs->recentSumOfSquares + rhs->recentSumOfSquares;
        const double longTermSum = lhs->longTermSum + rhs->longTermSum;
        const double longTermCount = lhs->longTermCount + rhs->longTermCount;
        const double lowest = lhs->longTermLowest < rhs->longTermLowest ? lhs->longTermLowest : rhs->longTermLowest;
        const double highest =
            lhs->longTermHighest > rhs->longTermHighest ? lhs->longTermHighest : rhs->longTermHighest;
        output->recentSum = recentSum;
        output->recentSumOfSquares = recentSumOfSquares;
        output->longTermSum = longTermSum;
        output->longTermCount = longTermCount;
        output->longTermLowest = lowest;
        output->longTermHighest = highest;
    } else {
        // One continuous side is enough to take this path. Values now include the other side's
        // level, so the recent sums cannot be added from the inputs and are recomputed from the
        // merged samples.
        MergeContinuous(lhs, lhsDataCategory, rhs, rhsDataCategory, merged);
        double sum = 0, squares = 0;
        for (unsigned int k = 0; k < merged.Size(); ++k) {
            sum += merged[k].val;
            squares += merged[k].val * merged[k].val;
        }
        output->recentSum = sum;
        output->recentSumOfSquares = squares;
    }
    output->values = merged;
    output->key = key;
    output->timeToTrackValues = window;
}

void TimeAndValueQueue::ResizeSampleSet(int maxSamples, DataStructures::Queue<TimeAndValue> &output,
                                        SHDataCategory dataCategory, Time trimStart, Time trimEnd) const {
    output.Clear(_FILE_AND_LINE_);
    if (maxSamples <= 0) return;
    const Time range = GetTimeRange();
    // A zero range covers empty and single-sample series as well as samples that all share one
    // time. Past this point there are at least two samples, so the first and last can be read.
    if (range == 0) return;
    if (maxSamples == 1) {
        // One bucket: the whole range and everything in it.
        output.Push(TimeAndValue{range, recentSum}, _FILE_AND_LINE_);
        return;
    }

    Time interval = range / static_cast<Time>(maxSamples);
    // With more buckets requested than time units, the division gives 0 and bucketEnd would never
    // advance. A range of 3 with 5 buckets gives 0, raised to 1.
    if (interval == 0) interval = 1;
    const unsigned int n = values.Size();
    const Time first = values[0].time;
    const Time last = values[n - 1].time;
    Time bucketEnd = first + interval;
    // Each bucket is stamped with its midpoint. From time 0 with an interval of 25, the stamps are
    // 12, 37, 62 and so on, using integer halves.
    Time bucketTime = first + interval / 2;
    unsigned int k = 0;
    // The second condition stops the loop from starting when first + interval has wrapped around.
    while (bucketEnd <= last && bucketEnd > first) {
        double sum = 0;
        unsigned int count = 0;
        // k carries over from bucket to bucket, so no sample is counted twice. A sample exactly on
        // bucketEnd belongs to the bucket that ends there.
        for (; k < n && values[k].time <= bucketEnd; ++k) {
            sum += values[k].val;
            ++count;
        }
        if (dataCategory == SERIES_CONTINUOUS) {
            // Adds the value on the line at the bucket's end unless a sample already sits there.
            // For (0, 0) and (100, 100) with an interval of 25, the first bucket averages 0 and 25
            // to 12.5; the second has no sample of its own and takes the interpolated 50.
            if (k > 0 && k < n && values[k - 1].time < bucketEnd && values[k].time > bucketEnd) {
                sum += Interpolate(values[k - 1], values[k], bucketEnd);
                ++count;
            }
            if (count > 1) sum /= count;
        }
        output.Push(TimeAndValue{bucketTime, sum}, _FILE_AND_LINE_);
        bucketTime = bucketEnd + interval / 2;
        // Checked before the addition, because a wrapped bucketEnd would be small again and the
        // loop would go on.
        if (bucketEnd > std::numeric_limits<Time>::max() - interval) break;
        bucketEnd += interval;
    }

    // The trim is measured from the first bucket's stamp, not from the first sample.
    if (trimStart != 0 && !output.IsEmpty()) {
        const Time start = output.Peek().time;
        // The first test rules out overflow, so start + trimStart is evaluated only when it fits.
        // A trim reaching past the last bucket leaves nothing.
        if (trimStart > std::numeric_limits<Time>::max() - start || output.PeekTail().time < start + trimStart) {
            output.Clear(_FILE_AND_LINE_);
        } else {
            const Time newStart = start + trimStart;
            if (output.Size() > 1 && output.Peek().time < newStart) {
                // Drops points until the head reaches newStart, and puts an interpolated point
                // there if none falls on it. With (12, 12.5), (37, 50), (62, 75) and a trim of 30,
                // newStart is 42; the first two points go and (42, 55) is put in front of (62,
                // 75). The tail is known to be at or after newStart, so the queue is never
                // emptied.
                do {
                    const TimeAndValue prev = output.Pop();
                    const TimeAndValue &head = output.Peek();
                    if (head.time == newStart) break;
                    if (head.time > newStart) {
                        output.PushAtHead(TimeAndValue{newStart, Interpolate(prev, head, newStart)}, 0,
                                          _FILE_AND_LINE_);
                        break;
                    }
                } while (output.Size() > 1);
            }
        }
    }

    // Runs on what the front trim left, so the two trims add up.
    if (trimEnd != 0 && !output.IsEmpty()) {
        const Time end = output.PeekTail().time;
        // Testing trimEnd > end first keeps the unsigned subtraction from wrapping.
        if (trimEnd > end || end - trimEnd < output.Peek().time) {
            output.Clear(_FILE_AND_LINE_);
            return;
        }
        const Time newEnd = end - trimEnd;
        if (output.Size() > 1 && newEnd < end) {
            // Mirror image of the front trim: drops points from the tail until one is at or before
            // newEnd, then adds an interpolated point at newEnd if needed.
            do {
                const TimeAndValue prev = output.PopTail();
                const TimeAndValue tail = output.PeekTail();
                if (tail.time == newEnd) break;
                if (tail.time < newEnd) {
                    output.Push(TimeAndValue{newEnd, Interpolate(prev, tail, newEnd)}, _FILE_AND_LINE_);
                    break;
                }
            } while (output.Size() > 1);
        }
    }
}

// ---------------------------------------------------------------- TrackedObject

TrackedObject::~TrackedObject() {
    // The map stores plain pointers, so the series are listed and deleted here before the map
    // itself is cleared.
    DataStructures::List<TimeAndValueQueue *> series;
    DataStructures::List<KelString> keys;
    dataQueues.GetAsList(series, keys, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < series.Size(); ++i) KelDelete(series[i], _FILE_AND_LINE_);
    dataQueues.Clear(_FILE_AND_LINE_);
}

// ---------------------------------------------------------------- StatisticsHistory

StatisticsHistory *StatisticsHistory::GetInstance() { return KelNew<StatisticsHistory>(_FILE_AND_LINE_); }

// GetInstance allocates a separate history on each call, so each pointer it returns needs its own
// call here.
void StatisticsHistory::DestroyInstance(StatisticsHistory *history) { KelDelete(history, _FILE_AND_LINE_); }

StatisticsHistory::StatisticsHistory() : timeToTrack(DEFAULT_TIME_TO_TRACK) {}

StatisticsHistory::~StatisticsHistory() { Clear(); }

// Compares instead of subtracting, because a difference of 64-bit IDs does not fit the int result.
int StatisticsHistory::TrackedObjectComp(const uint64_t &key, TrackedObject *const &data) {
    const uint64_t other = data->trackedObjectData.objectId;
    return key < other ? -1 : (key > other ? 1 : 0);
}

bool StatisticsHistory::AddObject(TrackedObjectData data) {
    if (objects.HasData(data.objectId)) return false;
    TrackedObject *object = KelNew<TrackedObject>(_FILE_AND_LINE_);
    if (object == nullptr) return false;
    object->trackedObjectData = data;
    // An index of -1 means the insert failed. The list has not taken the object then, so it is
    // freed here.
    if (objects.Insert(data.objectId, object, false, _FILE_AND_LINE_) == static_cast<unsigned int>(-1)) {
        KelDelete(object, _FILE_AND_LINE_);
        return false;
    }
    return true;
}

bool StatisticsHistory::RemoveObject(uint64_t objectId, void **userData) {
    const unsigned int index = GetObjectIndex(objectId);
    if (index == NO_OBJECT) return false;
    // Read before the removal, which deletes the object holding the pointer. For an unknown ID the
    // caller's variable is left untouched.
    if (userData != nullptr) *userData = objects[index]->trackedObjectData.userData;
    RemoveObjectAtIndex(index);
    return true;
}

void StatisticsHistory::RemoveObjectAtIndex(unsigned int index) {
    if (index >= objects.Size()) return;
    // The pointer is fetched first, since after the removal this index no longer refers to the
    // object. Indices a caller obtained earlier should be looked up again.
    TrackedObject *object = objects[index];
    objects.RemoveAtIndex(index);
    KelDelete(object, _FILE_AND_LINE_);
}

void StatisticsHistory::Clear() {
    // Deleting an object also deletes its series through ~TrackedObject. The list is emptied
    // afterwards so that it keeps no dangling pointers.
    for (unsigned int i = 0; i < objects.Size(); ++i) KelDelete(objects[i], _FILE_AND_LINE_);
    objects.Clear(false, _FILE_AND_LINE_);
}

TrackedObject *StatisticsHistory::GetObjectAtIndex(unsigned int index) const {
    return index < objects.Size() ? objects[index] : nullptr;
}

unsigned int StatisticsHistory::GetObjectIndex(uint64_t objectId) const {
    bool exists = false;
    const unsigned int index = objects.GetIndexFromKey(objectId, &exists);
    // The flag decides; the index returned for a missing key is not used.
    return exists ? index : NO_OBJECT;
}

bool StatisticsHistory::AddValueByObjectID(uint64_t objectId, const KelString &key, double val, Time curTime,
                                           bool combineEqualTimes) {
    const unsigned int index = GetObjectIndex(objectId);
    if (index == NO_OBJECT) return false;
    AddValueByIndex(index, key, val, curTime, combineEqualTimes);
    return true;
}

void StatisticsHistory::AddValueByIndex(unsigned int index, const KelString &key, double val, Time curTime,
                                        bool combineEqualTimes) {
    if (index >= objects.Size()) return;
    HistorySeriesMap &series = objects[index]->dataQueues;
    // Peek yields a pointer to the stored pointer, or null when the key is absent, hence the
    // second dereference.
    TimeAndValueQueue **found = series.Peek(key);
    TimeAndValueQueue *queue = found != nullptr ? *found : nullptr;
    if (queue == nullptr) {
        queue = KelNew<TimeAndValueQueue>(_FILE_AND_LINE_);
        if (queue == nullptr) return;
        queue->key = key;
        // The window is copied at creation, so a later SetDefaultTimeToTrack does not affect this
        // series.
        queue->timeToTrackValues = timeToTrack;
        // The map owns the series only once the push succeeds; until then it must be freed here.
        if (!series.Push(key, queue, _FILE_AND_LINE_)) {
            KelDelete(queue, _FILE_AND_LINE_);
            return;
        }
    }

    TimeAndValue sample{curTime, val};
    // Only the last sample is compared. If it is (100, 5) and 3 arrives at time 100, the old
    // sample is taken out along with its 5, its square 25 and its count of 1; the new sample 8
    // then adds 8, 64 and 1.
    if (combineEqualTimes && !queue->values.IsEmpty() && queue->values.PeekTail().time == curTime) {
        const TimeAndValue previous = queue->values.PopTail();
        queue->recentSum -= previous.val;
        queue->longTermSum -= previous.val;
        queue->recentSumOfSquares -= previous.val * previous.val;
        queue->longTermCount -= 1;
        sample.val = previous.val + val;
    }
    // The sums are raised only after the sample is queued, so a failed push does not count a value
    // that is not there.
    if (!queue->values.Push(sample, _FILE_AND_LINE_)) return;
    queue->recentSum += sample.val;
    queue->longTermSum += sample.val;
    queue->recentSumOfSquares += sample.val * sample.val;
    queue->longTermCount += 1;
    if (sample.val < queue->longTermLowest) queue->longTermLowest = sample.val;
    if (sample.val > queue->longTermHighest) queue->longTermHighest = sample.val;
}

// The out pointer is written only on HISTORY_OK. Culling may remove every sample, so an empty
// series is still a successful result.
HistoryResult StatisticsHistory::GetHistoryForKey(uint64_t objectId, const KelString &key,
                                                  TimeAndValueQueue **values, Time curTime) {
    if (values == nullptr) return HISTORY_NULL_ARGUMENT;
    const unsigned int index = GetObjectIndex(objectId);
    if (index == NO_OBJECT) return HISTORY_NO_OBJECT;
    TimeAndValueQueue **found = objects[index]->dataQueues.Peek(key);
    if (found == nullptr) return HISTORY_NO_KEY;
    *values = *found;
    (*found)->CullExpiredValues(curTime);
    return HISTORY_OK;
}

namespace {

// Both directions of a statistic share one value; Ascending supplies the direction separately. A
// new sort operation needs a case here and, if ascending, one there too.
double SortStatistic(const TimeAndValueQueue &series, SHSortOperation sortType) {
    switch (sortType) {
    case ORDER_RECENT_SUM_ASC:
    case ORDER_RECENT_SUM_DESC:
        return series.GetRecentSum();
    case ORDER_LONG_TERM_SUM_ASC:
    case ORDER_LONG_TERM_SUM_DESC:
        return series.GetLongTermSum();
    case ORDER_RECENT_SUM_OF_SQUARES_ASC:
    case ORDER_RECENT_SUM_OF_SQUARES_DESC:
        return series.GetRecentSumOfSquares();
    case ORDER_RECENT_AVERAGE_ASC:
    case ORDER_RECENT_AVERAGE_DESC:
        return series.GetRecentAverage();
    case ORDER_LONG_TERM_AVERAGE_ASC:
    case ORDER_LONG_TERM_AVERAGE_DESC:
        return series.GetLongTermAverage();
    case ORDER_RECENT_HIGHEST_ASC:
    case ORDER_RECENT_HIGHEST_DESC:
        return series.GetRecentHighest();
    case ORDER_RECENT_LOWEST_ASC:
    case ORDER_RECENT_LOWEST_DESC:
        return series.GetRecentLowest();
    case ORDER_LONG_TERM_HIGHEST_ASC:
    case ORDER_LONG_TERM_HIGHEST_DESC:
        return series.GetLongTermHighest();
    default:
        return series.GetLongTermLowest();
    }
}

bool Ascending(SHSortOperation sortType) {
    switch (sortType) {
    case ORDER_RECENT_SUM_ASC:
    case ORDER_LONG_TERM_SUM_ASC:
    case ORDER_RECENT_SUM_OF_SQUARES_ASC:
    case ORDER_RECENT_AVERAGE_ASC:
    case ORDER_LONG_TERM_AVERAGE_ASC:
    case ORDER_RECENT_HIGHEST_ASC:
    case ORDER_RECENT_LOWEST_ASC:
    case ORDER_LONG_TERM_HIGHEST_ASC:
    case ORDER_LONG_TERM_LOWEST_ASC:
        return true;
    default:
        return false;
    }
}

// Reads sortValue, so that must be set before a series is inserted. Ties fall back to the key,
// which is unique within an object, so the order does not depend on how the map lists its series.
int AscendingOrder(TimeAndValueQueue *const &a, TimeAndValueQueue *const &b) {
    if (a->sortValue < b->sortValue) return -1;
    if (a->sortValue > b->sortValue) return 1;
    if (a->key < b->key) return -1;
    if (a->key > b->key) return 1;
    return 0;
}

// Swapping the arguments reverses the tie-break as well: series with equal values come out in
// descending key order.
int DescendingOrder(TimeAndValueQueue *const &a, TimeAndValueQueue *const &b) { return AscendingOrder(b, a); }

typedef DataStructures::OrderedList<TimeAndValueQueue *, TimeAndValueQueue *, AscendingOrder> SortedSeries;

} // namespace

bool StatisticsHistory::GetHistorySorted(uint64_t objectId, SHSortOperation sortType,
                                         DataStructures::List<TimeAndValueQueue *> &values) {
    const unsigned int index = GetObjectIndex(objectId);
    if (index == NO_OBJECT) return false;
    DataStructures::List<TimeAndValueQueue *> series;
    DataStructures::List<KelString> keys;
    objects[index]->dataQueues.GetAsList(series, keys, _FILE_AND_LINE_);
    // Taken once so that all series are culled against the same moment.
    const Time now = GetTime();
    const SortedSeries::Comparison order = Ascending(sortType) ? AscendingOrder : DescendingOrder;
    SortedSeries sorted;
    for (unsigned int i = 0; i < series.Size(); ++i) {
        // Culling must come before SortStatistic, or expired samples would influence the recent
        // statistics.
        series[i]->CullExpiredValues(now);
        series[i]->sortValue = SortStatistic(*series[i], sortType);
        sorted.Insert(series[i], series[i], false, _FILE_AND_LINE_, order);
    }
    for (unsigned int i = 0; i < sorted.Size(); ++i) values.Insert(sorted[i], _FILE_AND_LINE_);
    return true;
}

void StatisticsHistory::MergeAllObjectsOnKey(const KelString &key, TimeAndValueQueue *tav,
                                             SHDataCategory dataCategory) {
    if (tav == nullptr) return;
    // Clearing keeps the key and window, so these remain as the caller set them if no object has
    // the key.
    tav->Clear();
    const Time now = GetTime();
    for (unsigned int i = 0; i < objects.Size(); ++i) {
        TimeAndValueQueue **found = objects[i]->dataQueues.Peek(key);
        if (found == nullptr) continue;
        (*found)->CullExpiredValues(now);
        // tav is both the left input and the output, so the result accumulates object by object,
        // and its key and window come from the series merged last.
        TimeAndValueQueue::MergeSets(tav, dataCategory, *found, dataCategory, tav);
    }
}

void StatisticsHistory::GetUniqueKeyList(DataStructures::List<KelString> &keys) const {
    keys.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < objects.Size(); ++i) {
        DataStructures::List<TimeAndValueQueue *> series;
        DataStructures::List<KelString> objectKeys;
        objects[i]->dataQueues.GetAsList(series, objectKeys, _FILE_AND_LINE_);
        // Each key is searched for in the result list and added only if absent, so the cost grows
        // with the number of distinct keys.
        for (unsigned int k = 0; k < objectKeys.Size(); ++k)
            if (keys.GetIndexOf(objectKeys[k]) == static_cast<unsigned int>(-1))
                keys.Insert(objectKeys[k], _FILE_AND_LINE_);
    }
}

} // namespace Kelvor
