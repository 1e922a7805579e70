/*
 * Samples traffic figures per connection into a history keyed by GUID value. The connection
 * callbacks add and remove tracked objects, and Update fills them: it fetches the peer's
 * statistics, skips systems that have no object, culls old samples and then appends one value per
 * key. The key table, its copies in keys and the values array in Update are matched by index
 * alone, so all three must change together.
 */
#include "StatisticsHistoryPlugin.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "KelvorStatistics.h"

namespace Kelvor {

const char *const StatisticsHistoryPlugin::TRACKED_STATISTIC_KEYS[TRACKED_STATISTIC_COUNT] = {
    "KV_ACTUAL_BYTES_SENT",
    "KV_USER_MESSAGE_BYTES_RESENT",
    "KV_ACTUAL_BYTES_RECEIVED",
    "KV_USER_MESSAGE_BYTES_PUSHED",
    "KV_USER_MESSAGE_BYTES_RECEIVED_PROCESSED",
    "KV_lastPing",
    "KV_bytesInResendBuffer",
    "KV_packetlossLastSecond"};

StatisticsHistoryPlugin *StatisticsHistoryPlugin::GetInstance() {
    return KelNew<StatisticsHistoryPlugin>(_FILE_AND_LINE_);
}

// Pairs with GetInstance: the plugin comes from KelNew and so has to go back through KelDelete.
void StatisticsHistoryPlugin::DestroyInstance(StatisticsHistoryPlugin *plugin) { KelDelete(plugin, _FILE_AND_LINE_); }

StatisticsHistoryPlugin::StatisticsHistoryPlugin()
    : addNewConnections(true), removeLostConnections(true), newConnectionsObjectType(0) {
    for (unsigned int i = 0; i < TRACKED_STATISTIC_COUNT; ++i) keys[i] = TRACKED_STATISTIC_KEYS[i];
}

StatisticsHistoryPlugin::~StatisticsHistoryPlugin() = default;

// Only stores the settings for later callbacks; systems already connected are neither added,
// retyped nor removed.
void StatisticsHistoryPlugin::SetTrackConnections(bool addNew, int newConnectionsType, bool removeLost) {
    addNewConnections = addNew;
    newConnectionsObjectType = newConnectionsType;
    removeLostConnections = removeLost;
}

void StatisticsHistoryPlugin::Update() {
    if (peerInterface == nullptr) return;
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    DataStructures::List<KelvorStatistics> statistics;
    peerInterface->GetStatisticsList(addresses, guids, statistics);
    // One timestamp serves the whole pass, so samples of different systems and keys line up.
    const Time now = GetTime();
    // Entry i of both lists describes the same system; stopping at the shorter list keeps both
    // reads in range.
    for (unsigned int i = 0; i < guids.Size() && i < statistics.Size(); ++i) {
        const unsigned int index = history.GetObjectIndex(guids[i].value);
        // Happens, for example, when the system connected while addNewConnections was false.
        if (index == StatisticsHistory::NO_OBJECT) continue;
        // Adding never culls: without this the series would keep a sample of
        // every Receive for as long as the connection lasts.
        HistorySeriesMap &series = history.GetObjectAtIndex(index)->dataQueues;
        for (unsigned int k = 0; k < TRACKED_STATISTIC_COUNT; ++k) {
            TimeAndValueQueue **found = series.Peek(keys[k]);
            // A null result means there is no series under that key, hence nothing to cull.
            if (found != nullptr) (*found)->CullExpiredValues(now);
        }
        const KelvorStatistics &s = statistics[i];
        // Order must follow TRACKED_STATISTIC_KEYS: index 5, for instance, pairs GetLastPing with
        // "KV_lastPing".
        const double values[TRACKED_STATISTIC_COUNT] = {
            static_cast<double>(s.lastSecondValues[ACTUAL_BYTES_SENT]),
            static_cast<double>(s.lastSecondValues[USER_MESSAGE_BYTES_RESENT]),
            static_cast<double>(s.lastSecondValues[ACTUAL_BYTES_RECEIVED]),
            static_cast<double>(s.lastSecondValues[USER_MESSAGE_BYTES_PUSHED]),
            static_cast<double>(s.lastSecondValues[USER_MESSAGE_BYTES_RECEIVED_PROCESSED]),
            static_cast<double>(peerInterface->GetLastPing(guids[i])),
            static_cast<double>(s.unackedBytes),
            static_cast<double>(s.lossRateLastSecond)};
        for (unsigned int k = 0; k < TRACKED_STATISTIC_COUNT; ++k)
            history.AddValueByIndex(index, keys[k], values[k], now, false);
    }
}

void StatisticsHistoryPlugin::OnNewConnection(const SystemAddress &, KelvorGUID guid, bool) {
    if (addNewConnections) history.AddObject(TrackedObjectData(guid.value, newConnectionsObjectType, nullptr));
}

void StatisticsHistoryPlugin::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    // With removal off, the object and its samples stay in the history after the connection
    // closes.
    if (removeLostConnections) history.RemoveObject(guid.value, nullptr);
}

} // namespace Kelvor
