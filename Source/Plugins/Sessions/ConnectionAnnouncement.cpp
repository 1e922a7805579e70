/*
 * Turns the body of a connection announcement into a list of entries; ConnectionGraph2 and
 * FullyConnectedMesh2 both call it before acting on the message.
 */
#include "ConnectionAnnouncement.h"

#include "BitStream.h"

namespace Kelvor {

bool ReadAnnouncedConnections(BitStream &message, DataStructures::List<AnnouncedConnection> &entries) {
    entries.Clear(true, _FILE_AND_LINE_);
    uint32_t count = 0;
    if (!message.Read(count)) return false;
    // The count is the sender's word; the bits that follow are the limit.
    if (count > message.GetNumberOfUnreadBits() / ANNOUNCED_CONNECTION_BITS) return false;
    // An entry takes (7 + 8 + 2) * 8 = 136 bits. With 300 bits left, 300 / 136 = 2, so a count of
    // 3 has already been turned down before this allocation.
    if (!entries.Preallocate(count, _FILE_AND_LINE_)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        AnnouncedConnection entry;
        if (!message.Read(entry.systemAddress) || !message.Read(entry.guid) || !message.Read(entry.ping)) {
            entries.Clear(true, _FILE_AND_LINE_);
            return false;
        }
        entries.Push(entry, _FILE_AND_LINE_);
    }
    return true;
}

} // namespace Kelvor
