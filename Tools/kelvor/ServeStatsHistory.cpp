// kelvor serve --stats SECONDS: beside serve's own statistics block, each
// connection's 30-second average and peak of ping and of bytes sent, kept by
// a StatisticsHistoryPlugin, printed at the same interval.
#include "Printing.h"
#include "ServeRole.h"

#include "GetTime.h"
#include "StatisticsHistoryPlugin.h"

#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// The plugin samples on every Receive, which serve calls many times a
// second; ten samples a second describe a 30-second window as well and keep
// the history small with many connections.
class SampledHistory : public StatisticsHistoryPlugin {
  public:
    void Update() override {
        if (ElapsedMS(GetTimeMS(), lastSample) < SAMPLE_INTERVAL_MS) return;
        lastSample = GetTimeMS();
        StatisticsHistoryPlugin::Update();
    }

  private:
    static constexpr TimeMS SAMPLE_INTERVAL_MS = 100;
    TimeMS lastSample = 0;
};

class ServeStatsHistory : public ServeRole {
  public:
    bool Wanted(Options &options, std::string *) override {
        long long seconds = 0;
        if (!options.Has("stats") || !options.Number("stats", 1, 86400, 0, &seconds)) return false;
        intervalMS = static_cast<TimeMS>(seconds) * 1000;
        return true;
    }
    bool Attach(KelPeerInterface *peer, std::string *) override {
        served = peer;
        peer->AttachPlugin(&plugin);
        return true;
    }
    void Started(KelPeerInterface *) override { last = GetTimeMS(); }
    void Update() override {
        if (ElapsedMS(GetTimeMS(), last) < intervalMS) return;
        last = GetTimeMS();
        for (unsigned int i = 0; i < plugin.history.GetObjectCount(); ++i)
            PrintHistory(plugin.history.GetObjectAtIndex(i)->trackedObjectData.objectId);
    }
    void Stop(KelPeerInterface *peer) override { peer->DetachPlugin(&plugin); }

  private:
    // The series culled to its window, or null.
    const TimeAndValueQueue *Series(uint64_t id, const char *key) {
        TimeAndValueQueue *series = nullptr;
        if (plugin.history.GetHistoryForKey(id, KelString::NonVariadic(key), &series, GetTime()) != HISTORY_OK)
            return nullptr;
        return series->values.IsEmpty() ? nullptr : series;
    }
    void PrintHistory(uint64_t id) {
        const TimeAndValueQueue *ping = Series(id, "KV_lastPing");
        const TimeAndValueQueue *sent = Series(id, "KV_ACTUAL_BYTES_SENT");
        if (ping == nullptr || sent == nullptr) return;
        const unsigned long long seconds = static_cast<unsigned long long>(plugin.history.GetDefaultTimeToTrack() / 1000);
        Line("history for %s over %llu s: ping average %.1f ms, peak %.0f ms; sent average %.0f bytes/s, peak %.0f bytes/s",
             AddressText(served->GetSystemAddressFromGuid(KelvorGUID(id))).c_str(), seconds, ping->GetRecentAverage(),
             ping->GetRecentHighest(), sent->GetRecentAverage(), sent->GetRecentHighest());
    }

    KelPeerInterface *served = nullptr;
    SampledHistory plugin;
    TimeMS intervalMS = 0;
    TimeMS last = 0;
};

const ServeRoleRegistration registration({"[--stats SECONDS]",
                                          "with the statistics, each connection's average and peak of ping\n"
                                          "and bytes sent over the last 30 seconds",
                                          {"stats"},
                                          {},
                                          [] { return std::unique_ptr<ServeRole>(new ServeStatsHistory); }});

} // namespace

} // namespace KelvorTool
