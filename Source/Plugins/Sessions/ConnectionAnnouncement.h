// ID_REMOTE_NEW_INCOMING_CONNECTION, which the connection graph sends and the
// mesh acts on: a 32-bit count, then per connection the system's address,
// its GUID and the sender's ping to it.
#pragma once

#include "DS_List.h"
#include "KelvorTypes.h"

#include <cstdint>

namespace Kelvor {

class BitStream;

struct AnnouncedConnection {
    SystemAddress systemAddress;
    KelvorGUID guid;
    uint16_t ping; // the sender's average ping to that system; 65535 when unknown
};

// Bits one announced connection takes on the wire.
const unsigned int ANNOUNCED_CONNECTION_BITS = (7 + 8 + 2) * 8;

// Reads the connections after the identifier byte, all of them or none: a
// count larger than the message can hold, or an entry that does not read,
// makes the message malformed (false, entries empty). Nothing beyond what
// the message holds is allocated.
bool ReadAnnouncedConnections(BitStream &message, DataStructures::List<AnnouncedConnection> &entries);

} // namespace Kelvor
