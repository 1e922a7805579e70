// Send priorities and delivery modes, passed to every send and forwarded as
// one byte by plugins.
#pragma once

// PRIORITY_IMMEDIATE is queued like the others but wakes the update thread at
// once; HIGH, MEDIUM and LOW are the scheduled levels. With the peer's own
// threads a scheduled message waits for the update thread's next tick: the
// thread runs a cycle every update interval (SetUpdateInterval, 10 ms by
// default), on a steady beat that other wake-ups do not shift, so a message
// sent at a random moment waits half an interval on average and a whole one
// at most. It leaves earlier when something else wakes the thread first (a
// datagram arriving, an immediate send). A round trip of two scheduled
// messages, each side answering at once, therefore takes one or two
// intervals, depending on how the two threads' ticks fall against each
// other; each side's acknowledgement follows after its acknowledgement delay
// (SetAckDelay, 10 ms by default). In polling mode a message leaves with the application's
// next cycle, whatever its priority.
enum PacketPriority {
    PRIORITY_IMMEDIATE = 0,
    PRIORITY_HIGH = 1,
    PRIORITY_MEDIUM = 2,
    PRIORITY_LOW = 3,
    PRIORITY_COUNT = 4
};

// Modes 2, 3, 4, 6 and 7 are reliable; modes above 4 report receipts
// (ID_SND_RECEIPT_ACKED / ID_SND_RECEIPT_LOSS) to the sender.
enum PacketReliability {
    DELIVER_UNRELIABLE = 0,
    DELIVER_UNRELIABLE_SEQUENCED = 1,
    DELIVER_RELIABLE = 2,
    DELIVER_RELIABLE_ORDERED = 3,
    DELIVER_RELIABLE_SEQUENCED = 4,
    DELIVER_UNRELIABLE_RECEIPTED = 5,
    DELIVER_RELIABLE_RECEIPTED = 6,
    DELIVER_RELIABLE_ORDERED_RECEIPTED = 7,
    DELIVER_MODE_COUNT = 8
};
