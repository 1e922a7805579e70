// The congestion controller of one connection: a window of bytes that may be
// unacknowledged (slow start, then congestion avoidance, cut on loss), the
// round-trip estimate and the retransmission timeout derived from it, the
// numbering of outgoing data datagrams, the count of incoming datagram
// numbers that were skipped (reported as missing in NAKs), and when
// acknowledgements are due. All times are microseconds, all sizes bytes.
#pragma once

#include "KelvorTime.h"
#include "uint24_t.h"

#include <cstdint>

namespace Kelvor {

typedef uint24_t DatagramSequenceNumberType;

class CCKelvorSlidingWindow {
  public:
    // Marks a round-trip value that has not been measured yet.
    static constexpr double UNSET_TIME_US = -1.0;
    // Acknowledgement delay, and the margin the sender adds to the round trip
    // for its ACK timeout.
    static constexpr TimeUS SYN = 10000;
    static constexpr TimeUS MAXIMUM_RTO = 2000000;
    static constexpr TimeUS RTO_VARIANCE_ALLOWANCE = 30000;
    static constexpr double RTT_GAIN = 0.05;
    // At most this many skipped numbers are reported for one jump.
    static constexpr uint32_t SKIPPED_DATAGRAM_CAP = 1000;
    // A larger jump is refused as implausible...
    static constexpr uint32_t MAXIMUM_DATAGRAM_JUMP = 50000;
    // ...unless this many consecutive refused datagrams agree on the new
    // position (each a little after the one before): then the sender really
    // moved on, say after a long outage, and the receiver follows.
    static constexpr unsigned int RESYNC_AFTER_REFUSALS = 3;
    static constexpr uint32_t RESYNC_AGREEMENT_SPAN = 1000;
    // The window never grows past this many datagrams: the sender remembers
    // only about 512 datagrams for acknowledgement and keeps at most 512
    // reliable messages in flight, so a larger window buys nothing and would
    // let the budget grow without bound on a long lossless transfer.
    static constexpr uint32_t MAXIMUM_WINDOW_DATAGRAMS = 512;

    CCKelvorSlidingWindow();

    void Init(TimeUS now, uint32_t maxDatagramPayload);
    // Called once per update of the connection, before its resends.
    void Update(TimeUS now, bool haveWork);

    // Byte budget for new data in one update: the window minus what is
    // unacknowledged, 0 when that is already more than the window. Stores
    // continuousSend for the window decisions of OnAck, OnResend and OnNAK.
    uint64_t GetTransmissionBandwidth(TimeUS now, TimeUS timeSinceLastTick, uint64_t unacknowledgedBytes,
                                      bool isContinuousSend);
    // Resends are limited only by what is outstanding.
    uint64_t GetRetransmissionBandwidth(TimeUS now, TimeUS timeSinceLastTick, uint64_t unacknowledgedBytes,
                                        bool isContinuousSend);

    // Before the first round-trip sample: always. Afterwards once the ack
    // delay has passed since the oldest unacknowledged data datagram arrived.
    bool ShouldSendACKs(TimeUS now, TimeUS estimatedTimeToNextTick) const;

    DatagramSequenceNumberType GetNextDatagramSequenceNumber() const { return nextDatagramNumber; }
    DatagramSequenceNumberType GetAndIncrementNextDatagramSequenceNumber() {
        NoteDatagramSent();
        return nextDatagramNumber++;
    }

    // An incoming data datagram. False refuses it (an implausible jump);
    // otherwise *skippedMessageCount numbers just before it were skipped.
    bool OnGotPacket(DatagramSequenceNumberType datagramNumber, bool isContinuousSend, TimeUS now,
                     uint32_t sizeInBytes, uint32_t *skippedMessageCount);
    void OnGotPacketPair(DatagramSequenceNumberType, uint32_t, TimeUS) {}
    // A message sent again; reportedMissing when a NAK named its datagram
    // (already counted as lost by OnNAK), not when its timeout ran out.
    void OnResend(TimeUS now, TimeUS nextActionTime, bool reportedMissing);
    // One datagram the receiver reported missing.
    void OnNAK(TimeUS now, DatagramSequenceNumberType nakSequenceNumber);
    // One acknowledged datagram that carried messages needing acknowledgement.
    void OnAck(TimeUS now, TimeUS rtt, bool hasBAndAS, double B, double AS, double totalUserDataBytesAcked,
               bool isContinuousSend, DatagramSequenceNumberType sequenceNumber);
    void OnDuplicateAck(TimeUS, DatagramSequenceNumberType) {}
    // ACKs never carry an arrival rate.
    void OnSendAckGetBAndAS(TimeUS now, bool *hasBAndAS, double *B, double *AS);
    void OnSendAck(TimeUS now, uint32_t numBytes);
    void OnSendNACK(TimeUS, uint32_t) {}
    void OnSendBytes(TimeUS, uint32_t) {}

    // No exponential backoff: the timeout depends on the round trip only.
    TimeUS GetRTOForRetransmission(unsigned char timesSent) const;
    TimeUS GetSenderRTOForACK() const;
    // When ShouldSendACKs turns true for the datagrams received so far (0
    // when it already is).
    TimeUS GetAckDueTime() const {
        return GetSenderRTOForACK() == 0 ? 0 : oldestUnackedArrival + ackDelay;
    }

    // The acknowledgement delay of this side (SYN unless changed); kept
    // across Init. The sender's margin for the other side's delay stays SYN.
    void SetAckDelay(TimeUS delayUS) { ackDelay = delayUS; }
    TimeUS GetAckDelay() const { return ackDelay; }
    // The margin added to the round-trip estimate for the resend timeout
    // (RTO_VARIANCE_ALLOWANCE unless changed); kept across Init.
    void SetResendMargin(TimeUS marginUS) { resendMargin = marginUS; }
    TimeUS GetResendMargin() const { return resendMargin; }
    // The share of recent datagrams (0 to 1) that may be lost before a
    // resend backs the window off. 0, the default, backs off on any resend;
    // above it, scattered random loss below the share leaves the window
    // alone while a burst of loss, as congestion brings, still backs it off.
    // Kept across Init.
    void SetLossTolerance(double share) { lossTolerance = share; }
    double GetLossTolerance() const { return lossTolerance; }
    // Instead of a fixed share, learn how much loss is the path's own: after
    // each back-off the window is small, so loss that goes on at the same
    // rate then (counted over LOSS_OBSERVATION_DATAGRAMS datagrams sent
    // after the cut) does not come from this connection's own queue. The
    // tolerance becomes twice that floor plus three standard deviations of
    // its estimate, at most ADAPTIVE_TOLERANCE_CEILING; loss that rises with
    // the window beyond it (congestion) backs off as ever, and a path that
    // loses nothing at a small window keeps the tolerance at 0, the default
    // behaviour. Off by default; kept across Init, the learned floor is not.
    void SetAdaptiveLossTolerance(bool adaptive) { adaptiveLossTolerance = adaptive; }
    bool IsLossToleranceAdaptive() const { return adaptiveLossTolerance; }
    // The share the window tolerates now: the fixed one, or the learned one.
    double GetEffectiveLossTolerance() const { return adaptiveLossTolerance ? learnedTolerance : lossTolerance; }
    // The path's loss floor learned so far (0 until an observation ended).
    double GetLearnedLossFloor() const { return learnedLossFloor; }
    static constexpr uint32_t LOSS_OBSERVATION_DATAGRAMS = 1024;
    static constexpr double ADAPTIVE_TOLERANCE_CEILING = 0.25;
    // The estimate the tolerance is compared with: losses per datagram over
    // about the last LOSS_ESTIMATE_DATAGRAMS datagrams sent. A loss is a
    // datagram the receiver reported missing, or an update whose resends
    // include timed-out messages. Those count once per update: a lost
    // acknowledgement times out every datagram it covered together, and
    // counting each would make the estimate jump by the number of datagrams
    // an acknowledgement happens to cover.
    double GetLossEstimate() const { return lossEstimate; }
    static constexpr double LOSS_ESTIMATE_DATAGRAMS = 1024;

    // The most datagrams the window may hold (1 to MAXIMUM_WINDOW_DATAGRAMS,
    // the default); a window already larger shrinks to it at once. Kept
    // across Init.
    void SetWindowCeilingDatagrams(uint32_t datagrams);
    uint32_t GetWindowCeilingDatagrams() const { return windowCeilingDatagrams; }

    void SetMTU(uint32_t bytes) { maxDatagramSize = bytes; }
    uint32_t GetMTU() const { return maxDatagramSize; }
    double GetLocalReceiveRate(TimeUS) const { return 0; }
    double GetRTT() const { return lastRttSample == UNSET_TIME_US ? 0 : lastRttSample; }
    uint64_t GetBytesPerSecondLimitByCongestionControl() const { return 0; }

    bool IsInSlowStart() const { return cwnd <= ssThresh || ssThresh == 0; }
    bool GetIsInSlowStart() const { return IsInSlowStart(); }

    // Order on the circle of 24-bit numbers: GreaterThan(a, b) when a is
    // later than b, LessThan(a, b) when a is earlier.
    static bool GreaterThan(DatagramSequenceNumberType a, DatagramSequenceNumberType b);
    static bool LessThan(DatagramSequenceNumberType a, DatagramSequenceNumberType b);

    // Both ends start numbering datagrams at origin instead of 0 (tests of the
    // 24-bit wrap; the two ends must agree).
    void SetSequenceOrigin(DatagramSequenceNumberType origin);

    // State, for statistics and tests.
    double GetCwnd() const { return cwnd; }
    double GetSsThresh() const { return ssThresh; }
    double GetSmoothedRtt() const { return smoothedRtt; }
    double GetRttDeviation() const { return rttDeviation; }
    DatagramSequenceNumberType GetExpectedDatagramNumber() const { return expectedDatagramNumber; }
    // Losses noted (NAKed datagrams, timed-out updates) and not yet in the
    // estimate, which takes one per datagram sent.
    uint32_t GetUncountedLosses() const { return uncountedLosses; }
    uint64_t GetWindowCeiling() const { return static_cast<uint64_t>(maxDatagramSize) * windowCeilingDatagrams; }

  private:
    void ClampWindow();
    // Ages the loss estimate by one datagram, counting one loss not yet
    // counted as the datagram's.
    void NoteDatagramSent();
    void NoteLoss();
    bool LossWithinTolerance() const;
    // The window was just cut: watch the loss at the small window.
    void RecordLossReaction();
    void BeginLossObservation();
    void EndLossObservation();
    bool RefuseOrResynchronise(DatagramSequenceNumberType datagramNumber);

    uint32_t maxDatagramSize;
    TimeUS ackDelay = SYN;
    TimeUS resendMargin = RTO_VARIANCE_ALLOWANCE;
    double lossTolerance = 0;
    bool adaptiveLossTolerance = false;
    double learnedTolerance;
    double learnedLossFloor;
    bool observingLoss; // datagrams sent since the last cut are being watched
    // The threshold before the first reaction to loss since the last
    // observation, restored when that loss proves to be the path's.
    double ssThreshBeforeLoss;
    bool lossReactionRecorded;
    DatagramSequenceNumberType observationStart;
    uint32_t observationDatagramsLeft;
    uint32_t observationLosses;
    uint32_t windowCeilingDatagrams = MAXIMUM_WINDOW_DATAGRAMS;
    double lossEstimate;
    // Losses since the last datagram was numbered, not yet in the estimate.
    uint32_t uncountedLosses;
    // This update's timed-out resends have been counted.
    bool timeoutCountedThisUpdate;
    double cwnd;
    double ssThresh; // 0: not set
    TimeUS oldestUnackedArrival; // 0: none
    DatagramSequenceNumberType nextDatagramNumber;
    DatagramSequenceNumberType periodEndNumber;
    bool backedOffThisPeriod;
    DatagramSequenceNumberType expectedDatagramNumber;
    bool continuousSend;
    double lastRttSample;
    double smoothedRtt;
    double rttDeviation;
    // Consecutive refused datagrams and the last of them.
    unsigned int refusedInARow;
    DatagramSequenceNumberType lastRefusedNumber;
};

} // namespace Kelvor
