// The sliding-window congestion controller, as tables of event sequences and
// the window, threshold and timeouts they must leave behind.
#include "CCKelvorSlidingWindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Kelvor;

namespace {

typedef CCKelvorSlidingWindow CC;

// Init takes the segment size in bytes and starts the window at one such segment. The controller
// is returned by value, so each scenario or case that calls this works on state of its own.
CC Fresh(uint32_t segment) {
    CC cc;
    cc.Init(0, segment);
    return cc;
}

// One event of a scenario and what the window looks like after it.
struct Step {
    // SEND only advances the datagram numbering, which decides where a congestion period ends.
    // BUDGET exists to switch the remembered continuous-send state on or off between other events.
    enum Op { SEND, BUDGET, ACK, RESEND, NAK } op;
    uint32_t arg; // SEND: datagrams sent; BUDGET: continuousSend; ACK: datagram number (continuous unless > 0xFFFFFF)
    double cwnd;
    double ssThresh;
};

// One past the largest 24-bit datagram number, so a single arg can carry both the number and the
// flag. NOT_CONTINUOUS + 1 is datagram 1 acknowledged while not continuously sending; a plain 1 is
// the same datagram while continuously sending.
const uint32_t NOT_CONTINUOUS = 0x1000000;

// Plays the steps in order on one controller, so state builds up from step to step, and checks
// window and threshold after each one. The caller passes the controller in and can go on using it
// afterwards, as the loss tolerance test does.
void RunSteps(CC &cc, const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
        case Step::SEND:
            for (uint32_t k = 0; k < s.arg; ++k) cc.GetAndIncrementNextDatagramSequenceNumber();
            break;
        // The returned budget is ignored here. The call matters because the controller remembers
        // the flag, and a later RESEND or NAK has an effect only while it is set.
        case Step::BUDGET: cc.GetTransmissionBandwidth(0, 0, 0, s.arg != 0); break;
        case Step::ACK: {
            const bool continuous = s.arg < NOT_CONTINUOUS;
            // The round trip is a fixed 50 ms because these scenarios look only at window and
            // threshold, not at timeouts.
            cc.OnAck(0, 50000, false, 0, 0, 0, continuous, continuous ? s.arg : s.arg - NOT_CONTINUOUS);
            break;
        }
        // The last argument tells a resend after a timeout (false) from one that answers a NAK
        // (true). The loss estimate treats the two differently.
        case Step::RESEND: cc.OnResend(0, 0, false); break;
        case Step::NAK: cc.OnNAK(0, 0); break;
        }
        // The tolerance is for growth past the threshold, which divides by the window and gives
        // fractions such as 166.67.
        EXPECT_NEAR(cc.GetCwnd(), s.cwnd, 0.01);
        EXPECT_NEAR(cc.GetSsThresh(), s.ssThresh, 0.01);
    }
}

TEST(SlidingWindow, FreshControllerIsInSlowStartWithOneSegment) {
    CC cc = Fresh(1464);
    EXPECT_EQ(cc.GetCwnd(), 1464);
    EXPECT_TRUE(cc.IsInSlowStart());
    EXPECT_EQ(cc.GetTransmissionBandwidth(0, 0, 0, false), 1464u);
    // More bytes in flight than the window holds must give zero, not an unsigned difference that
    // wraps to a huge budget. The next line is the ordinary case: 1464 - 1000 = 464.
    EXPECT_EQ(cc.GetTransmissionBandwidth(0, 0, 2000, false), 0u);
    EXPECT_EQ(cc.GetTransmissionBandwidth(0, 0, 1000, false), 464u);
    // Retransmissions are not held back by the window: the whole amount passed in comes back,
    // although it is far above 1464.
    EXPECT_EQ(cc.GetRetransmissionBandwidth(0, 0, 12345, false), 12345u);
    EXPECT_EQ(cc.GetRTT(), 0);
    EXPECT_EQ(cc.GetBytesPerSecondLimitByCongestionControl(), 0u);
}

TEST(SlidingWindow, WindowScenarios) {
    const double S = 1000;
    struct Scenario {
        const char *name;
        uint32_t segment;
        std::vector<Step> steps;
    };
    // At a window of 5000 the acknowledgement first adds a segment, giving 6000. That is past the
    // threshold, so the window becomes the threshold plus S * S / 6000, about 5166.67.
    const double cut = 5000 + S * S / 6000; // the first acknowledgement past the threshold
    // In the long scenario the window is 10000 when the first resend comes, so the threshold
    // becomes 5000 and the window 1000. With 20 datagrams sent, the period ends at number 20: the
    // second resend and the acknowledgements of 14 and 20 change nothing. Datagram 21 opens a new
    // period and adds 1000000 / 5166.67, about 193.5 bytes. The expected values depend on the
    // order of the steps, so inserting or moving one changes those after it.
    const std::vector<Scenario> scenarios = {
        {"slow start adds one segment per acknowledged datagram",
         1464,
         {{Step::ACK, 0, 2928, 0}, {Step::ACK, 1, 4392, 0}, {Step::ACK, 2, 5856, 0}}},
        {"acknowledgements while not continuously sending leave the window alone",
         1000,
         {{Step::ACK, NOT_CONTINUOUS + 0, S, 0}, {Step::ACK, NOT_CONTINUOUS + 1, S, 0}}},
        {"a resend with a window above two segments cuts it to one, once per period",
         1000,
         {{Step::SEND, 20, S, 0},
          {Step::ACK, 0, 2 * S, 0}, {Step::ACK, 1, 3 * S, 0}, {Step::ACK, 2, 4 * S, 0}, {Step::ACK, 3, 5 * S, 0},
          {Step::ACK, 4, 6 * S, 0}, {Step::ACK, 5, 7 * S, 0}, {Step::ACK, 6, 8 * S, 0}, {Step::ACK, 7, 9 * S, 0},
          {Step::ACK, 8, 10 * S, 0},
          {Step::RESEND, 0, S, 5000},
          {Step::RESEND, 0, S, 5000},
          // Slow start again up to the threshold, then just past it.
          {Step::ACK, 9, 2 * S, 5000}, {Step::ACK, 10, 3 * S, 5000}, {Step::ACK, 11, 4 * S, 5000},
          {Step::ACK, 12, 5 * S, 5000}, {Step::ACK, 13, cut, 5000},
          // Congestion avoidance: nothing within the period (it ends at 20)...
          {Step::ACK, 14, cut, 5000}, {Step::ACK, 20, cut, 5000},
          // ...about one segment per new period.
          {Step::SEND, 5, cut, 5000}, {Step::ACK, 21, cut + S * S / cut, 5000}}},
        {"a resend with a window of two segments changes nothing",
         1000,
         {{Step::BUDGET, 1, S, 0}, {Step::ACK, 0, 2 * S, 0}, {Step::RESEND, 0, 2 * S, 0}}},
        {"a resend while not continuously sending changes nothing",
         1000,
         {{Step::ACK, 0, 2 * S, 0}, {Step::ACK, 1, 3 * S, 0}, {Step::BUDGET, 0, 3 * S, 0},
          {Step::RESEND, 0, 3 * S, 0}}},
        {"a NAK halves the threshold but not the window, which then grows slowly",
         1000,
         {{Step::ACK, 0, 2 * S, 0}, {Step::ACK, 1, 3 * S, 0}, {Step::ACK, 2, 4 * S, 0},
          {Step::NAK, 0, 4 * S, 2000},
          {Step::SEND, 10, 4 * S, 2000},
          {Step::ACK, 3, 4 * S + S * S / (4 * S), 2000}}},
        {"a NAK while not continuously sending changes nothing",
         1000,
         {{Step::ACK, 0, 2 * S, 0}, {Step::BUDGET, 0, 2 * S, 0}, {Step::NAK, 0, 2 * S, 0}}},
        {"a NAK right after a cut in the same period changes nothing",
         1000,
         {{Step::SEND, 10, S, 0}, {Step::ACK, 0, 2 * S, 0}, {Step::ACK, 1, 3 * S, 0}, {Step::RESEND, 0, S, 1500},
          {Step::NAK, 0, S, 1500}}},
    };
    for (const Scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        CC cc = Fresh(sc.segment);
        RunSteps(cc, sc.steps);
    }
}

// A long lossless transfer must neither grow the window without bound nor
// overflow the send budget.
TEST(SlidingWindow, WindowHasACeilingAndTheBudgetIs64Bit) {
    CC cc = Fresh(1464);
    // Every datagram is acknowledged in slow start, so without a ceiling the window would reach
    // 100001 segments, about 146 MB. It must stop exactly on the ceiling, hence the comparison
    // without a tolerance.
    for (uint32_t n = 0; n < 100000; ++n) {
        cc.GetAndIncrementNextDatagramSequenceNumber();
        cc.OnAck(0, 20000, false, 0, 0, 0, true, n);
    }
    EXPECT_EQ(cc.GetCwnd(), 1464.0 * CC::MAXIMUM_WINDOW_DATAGRAMS);
    EXPECT_EQ(cc.GetTransmissionBandwidth(0, 0, 0, true), 1464ull * CC::MAXIMUM_WINDOW_DATAGRAMS);
    // Five billion bytes in flight do not fit in 32 bits. They exceed the window, so the budget is
    // zero.
    EXPECT_EQ(cc.GetTransmissionBandwidth(0, 0, 5000000000ull, true), 0u);
    EXPECT_GT(cc.GetTransmissionBandwidth(0, 0, 1000, true), 0u);
}

TEST(SlidingWindow, ALowerCeilingHoldsTheWindowAndShrinksItAtOnce) {
    CC cc = Fresh(1000);
    // Set before Init on purpose: Init resets the window but must leave this setting alone.
    cc.SetWindowCeilingDatagrams(64);
    cc.Init(0, 1000);
    EXPECT_EQ(cc.GetWindowCeilingDatagrams(), 64u) << "kept across Init";
    // The window starts at one segment and gains one per acknowledgement, so 63 of them reach 64
    // segments. The rest of the loop shows that it stays there.
    for (uint32_t n = 0; n < 1000; ++n) {
        cc.GetAndIncrementNextDatagramSequenceNumber();
        cc.OnAck(0, 20000, false, 0, 0, 0, true, n);
    }
    EXPECT_EQ(cc.GetCwnd(), 64000.0);
    EXPECT_EQ(cc.GetTransmissionBandwidth(0, 0, 0, true), 64000u);
    // Lowering the ceiling cuts a larger window in the setter itself, without waiting for another
    // acknowledgement.
    cc.SetWindowCeilingDatagrams(16);
    EXPECT_EQ(cc.GetCwnd(), 16000.0);
    // Values out of range are clamped, not refused: zero becomes one datagram, and 100000 becomes
    // the built-in maximum.
    cc.SetWindowCeilingDatagrams(0);
    EXPECT_EQ(cc.GetWindowCeilingDatagrams(), 1u);
    cc.SetWindowCeilingDatagrams(100000);
    EXPECT_EQ(cc.GetWindowCeilingDatagrams(), CC::MAXIMUM_WINDOW_DATAGRAMS);
}

TEST(SlidingWindow, RetransmissionTimeoutFromRoundTrips) {
    struct Case {
        const char *name;
        std::vector<TimeUS> samples;
        double smoothed, deviation;
        TimeUS rto;
    };
    // The timeout is 2 x smoothed + 4 x deviation + 30 ms, at most 2 s. The first sample sets both
    // averages; later ones move each by a twentieth of the difference. For 100 ms then 50 ms,
    // smoothed is 100000 - 0.05 x 50000 = 97500. The deviation moves towards the 50000 gap and
    // also gives 97500, so the timeout is 195000 + 390000 + 30000 = 615000. Three samples of 10 ms
    // shrink the deviation from 10000 to 9500 and then 9025.
    const Case cases[] = {
        {"no sample yet", {}, CC::UNSET_TIME_US, CC::UNSET_TIME_US, 2000000},
        {"first sample", {100000}, 100000, 100000, 630000},
        {"second sample", {100000, 50000}, 97500, 97500, 615000},
        {"steady samples shrink the deviation", {10000, 10000, 10000}, 10000, 9025, 86100},
        {"capped at two seconds", {1000000}, 1000000, 1000000, 2000000},
        {"no lower bound beyond the allowance", {0}, 0, 0, 30000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CC cc = Fresh(1464);
        uint32_t n = 0;
        // The continuous flag is false, yet the samples must still count: it holds back window
        // growth, not the timing of round trips.
        for (TimeUS rtt : c.samples) cc.OnAck(0, rtt, false, 0, 0, 0, false, n++);
        EXPECT_NEAR(cc.GetSmoothedRtt(), c.smoothed, 1e-6);
        EXPECT_NEAR(cc.GetRttDeviation(), c.deviation, 1e-6);
        EXPECT_EQ(cc.GetRTOForRetransmission(1), c.rto);
        EXPECT_EQ(cc.GetRTOForRetransmission(9), c.rto) << "no backoff with the send count";
        if (!c.samples.empty()) {
            // The latest raw sample, not the smoothed value. The sender's allowance for an
            // acknowledgement is built on it too.
            EXPECT_EQ(cc.GetRTT(), static_cast<double>(c.samples.back()));
            EXPECT_EQ(cc.GetSenderRTOForACK(), c.samples.back() + CC::SYN);
        } else {
            EXPECT_EQ(cc.GetSenderRTOForACK(), 0u);
        }
    }
}

TEST(SlidingWindow, AcknowledgementsAreDueEveryUpdateUntilTheFirstSampleThenAfterTenMs) {
    CC cc = Fresh(1464);
    uint32_t skipped = 0;
    const TimeUS arrival = 5000000;
    ASSERT_TRUE(cc.OnGotPacket(0, false, arrival, 100, &skipped));
    for (TimeUS t : {arrival, arrival + 1, arrival + 9000}) EXPECT_TRUE(cc.ShouldSendACKs(t, 0));

    // This first round-trip sample turns the delay on. The same arrival + 9000 that was due a
    // moment ago no longer is.
    cc.OnAck(arrival, 30000, false, 0, 0, 0, false, 0);
    EXPECT_FALSE(cc.ShouldSendACKs(arrival + 9000, 0));
    EXPECT_TRUE(cc.ShouldSendACKs(arrival + 10000, 0));

    // Sending the ACK clears the oldest arrival; the next datagram sets it again.
    cc.OnSendAck(arrival + 10000, 20);
    ASSERT_TRUE(cc.OnGotPacket(1, false, arrival + 20000, 100, &skipped));
    // A second datagram must not push the deadline back. It stays 10 ms after the oldest
    // unacknowledged arrival, at arrival + 30000, not 10 ms after this one.
    ASSERT_TRUE(cc.OnGotPacket(2, false, arrival + 25000, 100, &skipped));
    EXPECT_FALSE(cc.ShouldSendACKs(arrival + 29999, 0));
    EXPECT_TRUE(cc.ShouldSendACKs(arrival + 30000, 0));

    bool hasBAndAS = true;
    // Arbitrary marks: the call must clear the flag and leave both numbers untouched.
    double B = 7, AS = 8;
    cc.OnSendAckGetBAndAS(0, &hasBAndAS, &B, &AS);
    EXPECT_FALSE(hasBAndAS);
    EXPECT_EQ(B, 7);
    EXPECT_EQ(AS, 8);
}

TEST(SlidingWindow, ShorterAckDelayAcknowledgesSoonerAndSurvivesInit) {
    CCKelvorSlidingWindow cc;
    cc.SetAckDelay(1000);
    cc.Init(0, 1400);
    EXPECT_EQ(cc.GetAckDelay(), 1000u);
    uint32_t skipped = 0;
    const TimeUS arrival = 5000000;
    // Without a sample, acknowledgements are due at every update and the shorter delay could not
    // be seen, so one is supplied before the datagram arrives.
    cc.OnAck(arrival, 30000, false, 0, 0, 0, false, 0);
    ASSERT_TRUE(cc.OnGotPacket(0, false, arrival, 100, &skipped));
    EXPECT_FALSE(cc.ShouldSendACKs(arrival + 999, 0));
    EXPECT_TRUE(cc.ShouldSendACKs(arrival + 1000, 0));
    // The margin for the other side's delay stays the default.
    EXPECT_EQ(cc.GetSenderRTOForACK(), 30000u + CCKelvorSlidingWindow::SYN);
}

TEST(SlidingWindow, ResendMarginReplacesTheAllowanceAndSurvivesInit) {
    CC cc;
    cc.SetResendMargin(2000);
    cc.Init(0, 1464);
    EXPECT_EQ(cc.GetResendMargin(), 2000u);
    // The margin plays no part until there is a sample; until then the timeout is the maximum.
    EXPECT_EQ(cc.GetRTOForRetransmission(1), CC::MAXIMUM_RTO) << "no sample yet";
    cc.OnAck(0, 100000, false, 0, 0, 0, false, 0);
    EXPECT_EQ(cc.GetRTOForRetransmission(1), 602000u); // 2 x 100 ms + 4 x 100 ms + 2 ms
    // Zero is taken as it stands and does not bring back the default allowance: 200000 + 400000 +
    // 0.
    cc.SetResendMargin(0);
    EXPECT_EQ(cc.GetRTOForRetransmission(1), 600000u);
}

// With a tolerance, scattered losses leave the window alone and a burst of
// them still backs it off as without one. Losses are the datagrams the
// receiver reports missing, and timed-out resends once per update.
TEST(SlidingWindow, LossToleranceIgnoresScatteredLossButNotABurst) {
    const double S = 1000;
    // A 5 % tolerance, in slow start with a window of five segments.
    auto tolerantWithFiveSegments = [S](CC &cc) {
        cc.SetLossTolerance(0.05);
        cc.Init(0, 1000);
        EXPECT_EQ(cc.GetLossTolerance(), 0.05) << "kept across Init";
        RunSteps(cc, {{Step::SEND, 20, S, 0}, {Step::ACK, 0, 2 * S, 0}, {Step::ACK, 1, 3 * S, 0},
                      {Step::ACK, 2, 4 * S, 0}, {Step::ACK, 3, 5 * S, 0}});
    };
    CC cc;
    tolerantWithFiveSegments(cc);
    auto sendDatagrams = [&cc](int count) {
        for (int i = 0; i < count; ++i) cc.GetAndIncrementNextDatagramSequenceNumber();
    };
    // One datagram in every 50 reported missing and resent: about 2 %.
    for (int round = 0; round < 100; ++round) {
        // Each round sends 50 datagrams and reports one missing, so the estimate settles near 1 /
        // 50 = 0.02. The resend passes true because the NAK has already counted that loss;
        // counting it twice would give about 0.04 and fail the check.
        cc.Update(0, true);
        sendDatagrams(49);
        cc.OnNAK(0, 0);
        cc.OnResend(0, 0, true);
        sendDatagrams(1);
    }
    EXPECT_NEAR(cc.GetLossEstimate(), 0.02, 0.005);
    EXPECT_EQ(cc.GetCwnd(), 5 * S);
    EXPECT_EQ(cc.GetSsThresh(), 0) << "no NAK ended slow start either";

    // A lost acknowledgement: 40 messages time out in one update. One loss.
    const double before = cc.GetLossEstimate();
    cc.Update(0, true);
    for (int i = 0; i < 40; ++i) cc.OnResend(0, 0, false);
    sendDatagrams(40);
    // The bound leaves room for about one more loss, not for forty.
    EXPECT_LT(cc.GetLossEstimate(), before + 2.0 / CC::LOSS_ESTIMATE_DATAGRAMS);
    EXPECT_EQ(cc.GetCwnd(), 5 * S);

    // Timeouts in update after update are losses one after another: past
    // the tolerance, the usual cut.
    int updates = 0;
    // The limit of 100 ends the loop if the cut never comes. The second resend in each update adds
    // no loss, as timeouts count once per update.
    while (cc.GetCwnd() == 5 * S && updates < 100) {
        cc.Update(0, true);
        cc.OnResend(0, 0, false);
        cc.OnResend(0, 0, false);
        sendDatagrams(1);
        ++updates;
    }
    // The lower bound shows that a few timeouts in a row are still tolerated. The cut then works
    // as it does without a tolerance: one segment, and a threshold of half of 5000.
    EXPECT_GT(updates, 10);
    EXPECT_LT(updates, 100);
    EXPECT_EQ(cc.GetCwnd(), S);
    EXPECT_EQ(cc.GetSsThresh(), 2500);

    // So are datagrams reported missing one after another, however few
    // updates they come in.
    CC reported;
    tolerantWithFiveSegments(reported);
    reported.Update(0, true);
    int missing = 0;
    // There is a single Update before this loop, so only the per-datagram counting of NAKs can
    // carry the estimate past the tolerance. A NAK by itself lowers the threshold and not the
    // window, so each turn also resends to bring on the cut.
    while (reported.GetCwnd() == 5 * S && missing < 100) {
        reported.OnNAK(0, 0);
        reported.OnResend(0, 0, true);
        ++missing;
    }
    EXPECT_GT(missing, 10);
    EXPECT_LT(missing, 100);
    EXPECT_EQ(reported.GetCwnd(), S);
}

// The skipped count is compared only for accepted datagrams, while the expected number is checked
// after every arrival, since a refusal must normally leave it where it was.
struct Arrival {
    uint32_t number;
    bool accepted;
    uint32_t skipped;
    uint32_t expectedAfter;
};

void RunArrivals(uint32_t origin, const std::vector<Arrival> &arrivals) {
    CC cc = Fresh(1464);
    cc.SetSequenceOrigin(origin);
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival &a = arrivals[i];
        SCOPED_TRACE("arrival " + std::to_string(i) + " of datagram " + std::to_string(a.number));
        // A value that no case expects, so an accepted datagram for which the count is never
        // written fails the comparison.
        uint32_t skipped = 12345;
        EXPECT_EQ(cc.OnGotPacket(a.number, false, 1000, 100, &skipped), a.accepted);
        if (a.accepted) {
            EXPECT_EQ(skipped, a.skipped);
        }
        EXPECT_EQ(static_cast<uint32_t>(cc.GetExpectedDatagramNumber()), a.expectedAfter);
    }
}

TEST(SlidingWindow, SkippedAndOutOfWindowDatagramNumbers) {
    struct Case {
        const char *name;
        uint32_t origin;
        std::vector<Arrival> arrivals;
    };
    // From 16, datagram 2016 skips 2000 numbers but reports 1000, the most that is ever reported
    // here; expected still moves to 2017. A jump of 50000 is accepted and one of 60000 refused. A
    // third refused number close after the two before it is accepted with nothing skipped, and
    // need not be consecutive: 100000, 100001, 100003. In the last case 0x00F000 looks smaller
    // than 0xFFFF00 but lies 61696 ahead across the wrap, so it is refused at first.
    const Case cases[] = {
        {"gaps are counted, late datagrams accepted, huge jumps refused",
         10,
         {{10, true, 0, 11}, {15, true, 4, 16}, {12, true, 0, 16}, {16 + 60000, false, 0, 16},
          {16 + 2000, true, 1000, 2017}, {2017 + 50000, true, 1000, 52018}}},
        {"expected 10, datagram 15: five skipped", 10, {{15, true, 5, 16}}},
        {"numbers wrap at 2^24", 0xFFFFFE, {{0xFFFFFE, true, 0, 0xFFFFFF}, {1, true, 2, 2}, {0xFFFFFF, true, 0, 2}}},
        {"three refusals that agree resynchronise",
         0,
         {{100000, false, 0, 0}, {100001, false, 0, 0}, {100003, true, 0, 100004}, {100004, true, 0, 100005}}},
        {"refusals far apart do not agree",
         0,
         {{100000, false, 0, 0}, {300000, false, 0, 0}, {500000, false, 0, 0}, {500001, false, 0, 0}}},
        {"refusals going backwards do not agree",
         0,
         {{100005, false, 0, 0}, {100001, false, 0, 0}, {100000, false, 0, 0}}},
        {"an accepted datagram between refusals starts the count again",
         0,
         {{100000, false, 0, 0}, {100001, false, 0, 0}, {0, true, 0, 1}, {100002, false, 0, 1},
          {100003, false, 0, 1}, {100004, true, 0, 100005}}},
        {"resynchronisation across the wrap",
         0xFFFF00,
         {{0x00F000, false, 0, 0xFFFF00}, {0x00F001, false, 0, 0xFFFF00}, {0x00F002, true, 0, 0x00F003}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunArrivals(c.origin, c.arrivals);
    }
}

TEST(SlidingWindow, WrapAwareComparisonsAndNumbering) {
    // Numbers are compared around the 24-bit circle: 0 follows 0xFFFFFF, so it counts as greater.
    // Equal numbers are neither greater nor less.
    EXPECT_TRUE(CC::GreaterThan(0, 0xFFFFFF));
    EXPECT_TRUE(CC::LessThan(0xFFFFFF, 0));
    EXPECT_FALSE(CC::GreaterThan(5, 5));
    EXPECT_FALSE(CC::LessThan(5, 5));
    EXPECT_TRUE(CC::GreaterThan(6, 5));
    EXPECT_TRUE(CC::LessThan(5, 6));
    EXPECT_FALSE(CC::GreaterThan(5, 6));

    CC cc = Fresh(1464);
    cc.SetSequenceOrigin(0xFFFFFE);
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 4; ++i) numbers.push_back(cc.GetAndIncrementNextDatagramSequenceNumber());
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0xFFFFFE, 0xFFFFFF, 0, 1}));
    // Reading the next number does not use it up. After 0xFFFFFE, 0xFFFFFF, 0 and 1 have been
    // handed out, 2 is next.
    EXPECT_EQ(static_cast<uint32_t>(cc.GetNextDatagramSequenceNumber()), 2u);
}

TEST(SlidingWindow, InitStartsAgain) {
    CC cc = Fresh(1000);
    cc.GetAndIncrementNextDatagramSequenceNumber();
    // Leaves a window of 2000 and a 1 ms sample behind, so that Init has something to clear. If
    // the sample survived, the timeout below would be 2000 + 4000 + 30000 = 36000 and not the
    // maximum.
    cc.OnAck(0, 1000, false, 0, 0, 0, true, 0);
    cc.Init(0, 1200);
    EXPECT_EQ(cc.GetCwnd(), 1200);
    EXPECT_EQ(cc.GetMTU(), 1200u);
    EXPECT_EQ(cc.GetSsThresh(), 0);
    EXPECT_EQ(static_cast<uint32_t>(cc.GetNextDatagramSequenceNumber()), 0u);
    EXPECT_EQ(cc.GetRTOForRetransmission(0), CC::MAXIMUM_RTO);
    cc.SetMTU(576);
    EXPECT_EQ(cc.GetCwnd(), 1200) << "SetMTU leaves the window";
}

// The adaptive tolerance tells the path's loss, which goes on at the
// window a cut leaves, from loss that comes with a large window. A sender
// that always has data: every datagram is acknowledged, or reported
// missing and resent when lost(window, i) says so.
TEST(SlidingWindow, AdaptiveLossToleranceLearnsFlatLossOnly) {
    const double S = 1000;
    struct Case {
        const char *name;
        bool adaptive;
        // Gets the current window in bytes and the index of the datagram, so a case can make loss
        // depend on either one.
        std::function<bool(double cwnd, int i)> lost;
        bool windowReachesCeiling;
        bool toleranceLearned;
    };
    // The flat cases lose one datagram in 50 at any window. The last loses one in ten, but only
    // above 40 segments, so its loss stops after a cut and must not be learned as belonging to the
    // path.
    const Case cases[] = {
        {"flat 2 %, adaptive", true, [](double, int i) { return i % 50 == 49; }, true, true},
        {"flat 2 %, no tolerance", false, [](double, int i) { return i % 50 == 49; }, false, false},
        {"loss only above 40 segments, adaptive", true,
         [S](double cwnd, int i) { return cwnd > 40 * S && i % 10 == 0; }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CC cc;
        cc.SetAdaptiveLossTolerance(c.adaptive);
        cc.Init(0, 1000);
        EXPECT_EQ(cc.IsLossToleranceAdaptive(), c.adaptive) << "kept across Init";
        double largestAfterLearning = 0;
        for (int i = 0; i < 20000; ++i) {
            cc.Update(0, true);
            // Called for its flag, as in RunSteps: it marks the sender as continuously sending,
            // without which losses would not touch the window.
            cc.GetTransmissionBandwidth(0, 0, 0, true);
            const DatagramSequenceNumberType n = cc.GetAndIncrementNextDatagramSequenceNumber();
            if (c.lost(cc.GetCwnd(), i)) {
                cc.OnNAK(0, n);
                cc.OnResend(0, 0, true);
            } else {
                cc.OnAck(0, 1000, false, 0, 0, 0, true, n);
            }
            // The first half of the run is left out, as the window may climb high before the
            // controller has settled.
            if (i >= 10000) largestAfterLearning = std::max(largestAfterLearning, cc.GetCwnd());
        }
        // Compared as booleans, so the other cases must also end away from the ceiling. The window
        // is set exactly to the ceiling, which makes the equality of doubles sound.
        EXPECT_EQ(cc.GetCwnd() == static_cast<double>(cc.GetWindowCeiling()), c.windowReachesCeiling)
            << "window " << cc.GetCwnd();
        if (c.toleranceLearned) {
            EXPECT_NEAR(cc.GetLearnedLossFloor(), 0.02, 0.01);
            // The tolerance in use must sit above the learned loss of about 0.02. Otherwise
            // ordinary variation around that rate would keep cutting the window.
            EXPECT_GT(cc.GetEffectiveLossTolerance(), 0.03);
            EXPECT_LE(cc.GetEffectiveLossTolerance(), CC::ADAPTIVE_TOLERANCE_CEILING);
        } else {
            EXPECT_EQ(cc.GetEffectiveLossTolerance(), 0);
        }
        if (!c.windowReachesCeiling) {
            // Loss in the last case starts above 40 segments, so 45 leaves a few segments of
            // growth before a loss arrives and cuts the window.
            EXPECT_LT(largestAfterLearning, 45 * S) << "every loss still backs off";
        }
    }
}

} // namespace
