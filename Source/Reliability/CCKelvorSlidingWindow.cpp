#include "CCKelvorSlidingWindow.h"

#include <cmath>

namespace Kelvor {

namespace {

const uint32_t HALF_SEQUENCE_RANGE = 0x7FFFFF;

uint32_t Distance(DatagramSequenceNumberType from, DatagramSequenceNumberType to) {
    return static_cast<uint32_t>(to - from);
}

} // namespace

CCKelvorSlidingWindow::CCKelvorSlidingWindow() { Init(0, 0); }

void CCKelvorSlidingWindow::Init(TimeUS now, uint32_t maxDatagramPayload) {
    (void)now;
    maxDatagramSize = maxDatagramPayload;
    cwnd = maxDatagramSize;
    ssThresh = 0;
    oldestUnackedArrival = 0;
    nextDatagramNumber = 0;
    periodEndNumber = 0;
    backedOffThisPeriod = false;
    expectedDatagramNumber = 0;
    continuousSend = false;
    lastRttSample = UNSET_TIME_US;
    smoothedRtt = UNSET_TIME_US;
    rttDeviation = UNSET_TIME_US;
    refusedInARow = 0;
    lastRefusedNumber = 0;
    lossEstimate = 0;
    uncountedLosses = 0;
    timeoutCountedThisUpdate = false;
    learnedTolerance = 0;
    learnedLossFloor = 0;
    observingLoss = false;
    ssThreshBeforeLoss = 0;
    lossReactionRecorded = false;
    observationStart = 0;
    observationDatagramsLeft = 0;
    observationLosses = 0;
}

void CCKelvorSlidingWindow::SetSequenceOrigin(DatagramSequenceNumberType origin) {
    nextDatagramNumber = origin;
    periodEndNumber = origin;
    expectedDatagramNumber = origin;
}

void CCKelvorSlidingWindow::Update(TimeUS, bool) { timeoutCountedThisUpdate = false; }

uint64_t CCKelvorSlidingWindow::GetTransmissionBandwidth(TimeUS, TimeUS, uint64_t unacknowledgedBytes,
                                                         bool isContinuousSend) {
    continuousSend = isContinuousSend;
    const double outstanding = static_cast<double>(unacknowledgedBytes);
    if (outstanding > cwnd) return 0;
    return static_cast<uint64_t>(cwnd - outstanding);
}

uint64_t CCKelvorSlidingWindow::GetRetransmissionBandwidth(TimeUS, TimeUS, uint64_t unacknowledgedBytes, bool) {
    return unacknowledgedBytes;
}

bool CCKelvorSlidingWindow::ShouldSendACKs(TimeUS now, TimeUS) const {
    if (GetSenderRTOForACK() == 0) return true;
    return now >= oldestUnackedArrival + ackDelay;
}

bool CCKelvorSlidingWindow::OnGotPacket(DatagramSequenceNumberType datagramNumber, bool, TimeUS now, uint32_t,
                                        uint32_t *skippedMessageCount) {
    if (oldestUnackedArrival == 0) oldestUnackedArrival = now;
    *skippedMessageCount = 0;
    if (datagramNumber == expectedDatagramNumber) {
        refusedInARow = 0;
        expectedDatagramNumber = datagramNumber + 1;
        return true;
    }
    if (GreaterThan(datagramNumber, expectedDatagramNumber)) {
        uint32_t skipped = Distance(expectedDatagramNumber, datagramNumber);
        if (skipped > MAXIMUM_DATAGRAM_JUMP) return RefuseOrResynchronise(datagramNumber);
        if (skipped > SKIPPED_DATAGRAM_CAP) skipped = SKIPPED_DATAGRAM_CAP;
        refusedInARow = 0;
        *skippedMessageCount = skipped;
        expectedDatagramNumber = datagramNumber + 1;
        return true;
    }
    // A late or repeated datagram.
    refusedInARow = 0;
    return true;
}

// A refused jump is counted; once RESYNC_AFTER_REFUSALS refusals in a row
// each lie a little after the previous one, the sender is taken to have
// moved there and the expected number follows without reporting the gap.
bool CCKelvorSlidingWindow::RefuseOrResynchronise(DatagramSequenceNumberType datagramNumber) {
    const bool agrees = refusedInARow > 0 && GreaterThan(datagramNumber, lastRefusedNumber) &&
                        Distance(lastRefusedNumber, datagramNumber) <= RESYNC_AGREEMENT_SPAN;
    refusedInARow = agrees ? refusedInARow + 1 : 1;
    lastRefusedNumber = datagramNumber;
    if (refusedInARow < RESYNC_AFTER_REFUSALS) return false;
    refusedInARow = 0;
    expectedDatagramNumber = datagramNumber + 1;
    return true;
}

void CCKelvorSlidingWindow::NoteDatagramSent() {
    const double weight = 1.0 / LOSS_ESTIMATE_DATAGRAMS;
    lossEstimate *= 1.0 - weight;
    if (uncountedLosses > 0) {
        lossEstimate += weight;
        --uncountedLosses;
    }
    if (observingLoss && --observationDatagramsLeft == 0) EndLossObservation();
}

void CCKelvorSlidingWindow::RecordLossReaction() {
    if (lossReactionRecorded) return;
    ssThreshBeforeLoss = ssThresh;
    lossReactionRecorded = true;
}

void CCKelvorSlidingWindow::BeginLossObservation() {
    // A cut during an observation leaves it running: cuts come once per
    // round of the window, and restarting would never let one end.
    if (!adaptiveLossTolerance || observingLoss) return;
    observingLoss = true;
    observationStart = nextDatagramNumber;
    observationDatagramsLeft = LOSS_OBSERVATION_DATAGRAMS;
    observationLosses = 0;
}

void CCKelvorSlidingWindow::EndLossObservation() {
    observingLoss = false;
    const double observed = static_cast<double>(observationLosses) / LOSS_OBSERVATION_DATAGRAMS;
    // Two observations in a row average out much of a single one's noise.
    learnedLossFloor = learnedLossFloor == 0 ? observed : (learnedLossFloor + observed) / 2;
    const double deviation = std::sqrt(learnedLossFloor / LOSS_OBSERVATION_DATAGRAMS);
    learnedTolerance = learnedLossFloor == 0 ? 0 : 2 * learnedLossFloor + 3 * deviation;
    if (learnedTolerance > ADAPTIVE_TOLERANCE_CEILING) learnedTolerance = ADAPTIVE_TOLERANCE_CEILING;
    // The cuts that the observation saw were for loss now known to be the
    // path's: the threshold they lowered goes back to where it was, so the
    // window regains its size in slow start, not a segment per round.
    if (LossWithinTolerance()) ssThresh = ssThreshBeforeLoss;
    lossReactionRecorded = false;
}

void CCKelvorSlidingWindow::NoteLoss() {
    if (uncountedLosses < LOSS_ESTIMATE_DATAGRAMS) ++uncountedLosses;
}

// Loss within the tolerance is taken for the path's own, not congestion.
bool CCKelvorSlidingWindow::LossWithinTolerance() const {
    // While the loss at a small window is being measured, the one cut that
    // began the measurement stands; cutting again would measure nothing.
    if (observingLoss) return true;
    const double tolerance = GetEffectiveLossTolerance();
    return tolerance > 0 && lossEstimate + uncountedLosses / LOSS_ESTIMATE_DATAGRAMS <= tolerance;
}

void CCKelvorSlidingWindow::OnResend(TimeUS, TimeUS, bool reportedMissing) {
    if (!reportedMissing && !timeoutCountedThisUpdate) {
        NoteLoss();
        timeoutCountedThisUpdate = true;
    }
    if (LossWithinTolerance()) return;
    if (continuousSend && !backedOffThisPeriod && cwnd > maxDatagramSize * 2.0) {
        RecordLossReaction();
        ssThresh = cwnd / 2;
        if (ssThresh < maxDatagramSize) ssThresh = maxDatagramSize;
        cwnd = maxDatagramSize;
        periodEndNumber = nextDatagramNumber;
        backedOffThisPeriod = true;
        BeginLossObservation();
    }
}

void CCKelvorSlidingWindow::OnNAK(TimeUS, DatagramSequenceNumberType nakSequenceNumber) {
    NoteLoss();
    // Only datagrams sent after the cut tell the loss at the small window;
    // reports of earlier ones still arrive for a round trip.
    if (observingLoss && !LessThan(nakSequenceNumber, observationStart)) ++observationLosses;
    if (LossWithinTolerance()) return;
    if (continuousSend && !backedOffThisPeriod) {
        RecordLossReaction();
        ssThresh = cwnd / 2;
    }
}

void CCKelvorSlidingWindow::OnAck(TimeUS, TimeUS rtt, bool, double, double, double, bool isContinuousSend,
                                  DatagramSequenceNumberType sequenceNumber) {
    const double sample = static_cast<double>(rtt);
    lastRttSample = sample;
    if (smoothedRtt == UNSET_TIME_US) {
        smoothedRtt = sample;
        rttDeviation = sample;
    } else {
        const double difference = sample - smoothedRtt;
        smoothedRtt += RTT_GAIN * difference;
        rttDeviation += RTT_GAIN * (std::fabs(difference) - rttDeviation);
    }

    continuousSend = isContinuousSend;
    if (!isContinuousSend) return;

    const bool newPeriod = GreaterThan(sequenceNumber, periodEndNumber);
    if (newPeriod) {
        backedOffThisPeriod = false;
        periodEndNumber = nextDatagramNumber;
    }
    const double segment = maxDatagramSize;
    if (IsInSlowStart()) {
        cwnd += segment;
        if (cwnd > ssThresh && ssThresh != 0) cwnd = ssThresh + segment * segment / cwnd;
    } else if (newPeriod) {
        cwnd += segment * segment / cwnd;
    }
    ClampWindow();
}

void CCKelvorSlidingWindow::SetWindowCeilingDatagrams(uint32_t datagrams) {
    windowCeilingDatagrams = datagrams < 1                          ? 1
                             : datagrams > MAXIMUM_WINDOW_DATAGRAMS ? MAXIMUM_WINDOW_DATAGRAMS
                                                                    : datagrams;
    ClampWindow();
}

void CCKelvorSlidingWindow::ClampWindow() {
    const double ceiling = static_cast<double>(GetWindowCeiling());
    if (cwnd > ceiling) cwnd = ceiling;
}

void CCKelvorSlidingWindow::OnSendAckGetBAndAS(TimeUS, bool *hasBAndAS, double *, double *) { *hasBAndAS = false; }

void CCKelvorSlidingWindow::OnSendAck(TimeUS, uint32_t) { oldestUnackedArrival = 0; }

TimeUS CCKelvorSlidingWindow::GetRTOForRetransmission(unsigned char) const {
    if (smoothedRtt == UNSET_TIME_US) return MAXIMUM_RTO;
    const double estimate = 2.0 * smoothedRtt + 4.0 * rttDeviation;
    if (!(estimate < static_cast<double>(MAXIMUM_RTO))) return MAXIMUM_RTO; // also keeps the cast defined
    const TimeUS rto = (estimate > 0 ? static_cast<TimeUS>(estimate) : 0) + resendMargin;
    return rto > MAXIMUM_RTO ? MAXIMUM_RTO : rto;
}

TimeUS CCKelvorSlidingWindow::GetSenderRTOForACK() const {
    if (lastRttSample == UNSET_TIME_US) return 0;
    const double rto = lastRttSample + static_cast<double>(SYN);
    return rto < 1.8e19 ? static_cast<TimeUS>(rto) : static_cast<TimeUS>(-1);
}

bool CCKelvorSlidingWindow::GreaterThan(DatagramSequenceNumberType a, DatagramSequenceNumberType b) {
    return a != b && Distance(a, b) > HALF_SEQUENCE_RANGE;
}

bool CCKelvorSlidingWindow::LessThan(DatagramSequenceNumberType a, DatagramSequenceNumberType b) {
    return a != b && Distance(a, b) < HALF_SEQUENCE_RANGE;
}

} // namespace Kelvor
