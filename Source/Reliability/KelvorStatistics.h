/// \file
/// The statistics record of one connection: byte counters over the last
/// second and over the connection's lifetime, send-queue sizes, the limits that
/// currently hold sending back, and the packet-loss estimate. The reliability
/// layer keeps one current and copies it out on request
/// (KelPeerInterface::GetStatistics; StatisticsToString renders it as text).
#pragma once

#include "KelvorTime.h"

#include <cstdint>

namespace Kelvor {

/// Indexes the two counter arrays of KelvorStatistics. All counters are bytes.
enum TrafficMetric {
    USER_MESSAGE_BYTES_PUSHED = 0,             ///< messages handed to the layer's Send
    USER_MESSAGE_BYTES_SENT = 1,               ///< message bytes put into a datagram for the first time
    USER_MESSAGE_BYTES_RESENT = 2,             ///< message bytes put into a datagram again
    USER_MESSAGE_BYTES_RECEIVED_PROCESSED = 3, ///< received message bytes handed towards the application
    USER_MESSAGE_BYTES_RECEIVED_IGNORED = 4,   ///< received message bytes dropped (duplicates and the like)
    ACTUAL_BYTES_SENT = 5,                     ///< whole datagrams sent, headers included
    ACTUAL_BYTES_RECEIVED = 6,                 ///< whole datagrams received, headers included
    TRAFFIC_METRIC_COUNT = 7                   ///< the number of counters
};

/// One connection's statistics at the moment they were read.
struct KelvorStatistics {
    uint64_t lastSecondValues[TRAFFIC_METRIC_COUNT]; ///< each counter over the last second
    uint64_t lifetimeTotals[TRAFFIC_METRIC_COUNT];   ///< each counter since the connection began
    TimeUS countersStartTime;                        ///< when the counters began (GetTimeUS)
    bool congestionLimited;                          ///< the congestion window holds sending back now
    uint64_t congestionLimitBytesPerSecond;          ///< what the congestion window lets through
    bool bandwidthCapLimited;                        ///< the per-connection bandwidth cap holds sending back now
    uint64_t bandwidthCapBytesPerSecond;             ///< that cap (0: none)
    uint32_t queuedMessagesByPriority[4];            ///< messages waiting to be sent, per PacketPriority
    double queuedBytesByPriority[4];                 ///< their bytes, per PacketPriority
    uint32_t unackedMessages;                        ///< reliable messages sent and not yet acknowledged
    uint64_t unackedBytes;                           ///< their bytes
    float lossRateLastSecond; ///< resent / (sent + resent) over the last second, 0 when idle
    float lossRateLifetime;   ///< the same over the connection's lifetime

    /// Sums the counters and the send-queue sizes of another connection into
    /// this record; every other field keeps this record's value.
    KelvorStatistics &operator+=(const KelvorStatistics &other) {
        for (int i = 0; i < 4; ++i) {
            queuedMessagesByPriority[i] += other.queuedMessagesByPriority[i];
            queuedBytesByPriority[i] += other.queuedBytesByPriority[i];
        }
        for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) {
            lastSecondValues[i] += other.lastSecondValues[i];
            lifetimeTotals[i] += other.lifetimeTotals[i];
        }
        return *this;
    }
};

// The record's layout is part of the interface with applications built
// against the library, on both the 64-bit and the 32-bit target.
static_assert(sizeof(KelvorStatistics) == 224, "KelvorStatistics keeps its 224-byte layout");

} // namespace Kelvor
