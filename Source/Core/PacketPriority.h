// Send priorities and delivery modes, passed to every send and forwarded as
// one byte by plugins.
#pragma once

// PRIORITY_IMMEDIATE is queued like the others but wakes the update thread at
// once; HIGH, MEDIUM and LOW are the scheduled levels.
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
