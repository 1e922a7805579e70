// StatisticsHistoryPlugin: keeps a StatisticsHistory of every connected
// system's traffic. Each connection is a tracked object whose ID is the
// system's GUID value; on every Update (that is, every Receive of the peer)
// it records eight statistics of each tracked, connected system:
//
//   "KV_ACTUAL_BYTES_SENT", "KV_USER_MESSAGE_BYTES_RESENT",
//   "KV_ACTUAL_BYTES_RECEIVED", "KV_USER_MESSAGE_BYTES_PUSHED",
//   "KV_USER_MESSAGE_BYTES_RECEIVED_PROCESSED"   bytes over the last second
//   "KV_lastPing"                                the last ping, ms
//   "KV_bytesInResendBuffer"                     bytes sent, not yet acknowledged
//   "KV_packetlossLastSecond"                    0.0 to 1.0
//
// Before it appends, it culls those series to the history's window, so a
// plugin left running holds a window's worth of samples and no more.
// Query the history from the thread that calls Receive.
#pragma once

#include "KelvorExport.h"

#include "PluginInterface2.h"
#include "StatisticsHistory.h"

namespace Kelvor {

class KELVOR_API StatisticsHistoryPlugin : public PluginInterface2 {
  public:
    static constexpr unsigned int TRACKED_STATISTIC_COUNT = 8;
    // The keys, in the order they are recorded.
    static const char *const TRACKED_STATISTIC_KEYS[TRACKED_STATISTIC_COUNT];

    static StatisticsHistoryPlugin *GetInstance();
    static void DestroyInstance(StatisticsHistoryPlugin *plugin);

    StatisticsHistoryPlugin();
    ~StatisticsHistoryPlugin() override;

    // Whether new connections become tracked objects (of that object type)
    // and whether lost ones are removed; both true, type 0, by default.
    void SetTrackConnections(bool addNewConnections, int newConnectionsObjectType, bool removeLostConnections);

    void Update() override;
    void OnNewConnection(const SystemAddress &address, KelvorGUID guid, bool isIncoming) override;
    void OnClosedConnection(const SystemAddress &address, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

    StatisticsHistory history;

  private:
    bool addNewConnections;
    bool removeLostConnections;
    int newConnectionsObjectType;
    KelString keys[TRACKED_STATISTIC_COUNT];
};

} // namespace Kelvor
