// The line packets both console transports hand out: a record and a separate
// data block holding the text and a zero byte, both from the allocation hooks.
#pragma once

#include "KelvorTypes.h"

#include <cstddef>

namespace Kelvor {

// A line from user holding length bytes of text (then a zero byte beyond
// length); null when memory ran out.
Packet *MakeLinePacket(const SystemAddress &user, const unsigned char *text, size_t length);
// Frees a packet of MakeLinePacket; its bytes are overwritten first, since a
// line may hold a password.
void FreeLinePacket(Packet *packet);

} // namespace Kelvor
